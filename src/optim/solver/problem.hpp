// The solver layer: parameter blocks on manifolds, residual blocks with factors and
// robust losses, and the parallel evaluation of residuals and tangent-space Jacobians.
//
// A problem lives in two phases, and its type says which:
//   1. `ProblemBuilder` adds blocks with their starting values (`add_block`, which
//      returns the block's id) and declares their settings by that id
//      (`set_manifold`, `fix_entry`, `set_bounds`), and adds residual blocks
//      (`add_residual_block`, one factor) or runs of them (`add_batch`) over block ids;
//   2. `std::move(builder).compile()` turns it into a `CompiledProblem`: the layout of
//      the flat value vector and the Jacobian columns are fixed, and all that is left
//      to do is to evaluate (`evaluate_residuals`, `evaluate`, and the normal equations
//      in linear.hpp) and to move (`apply_step`) value vectors, and to read a block's
//      values back by its id (`block_values`).
// A block's id is its place in the block order. Its name only labels it, in faults and
// for the backend, which keys its value maps by name (backend.hpp).
//
// Values. All blocks' stored values live in one flat vector, block after block; a
// value vector is a plain Eigen::VectorXd, so a trial point is a copy.
//
// Columns. Each block owns a contiguous range of Jacobian columns, in block order:
// tangent_size() columns for a block with a manifold, one column per non-fixed entry
// (ascending) for a block without, none for a block whose entries are all fixed.
//
// Rows. Residual blocks stack in the order they were added. A batch is an evaluation
// unit: its blocks' rows are consecutive, and its residuals and Jacobian rows are
// computed together; a single residual block is a unit of one. Units that read the
// same blocks in the same slot order share one `Signature`, which holds what the
// evaluation needs to know about those blocks (their local columns, their Jacobian
// columns). Every evaluation writes each unit's values into its own rows, so the result
// does not depend on the number of threads or on the order in which the worker
// threads pick up the units.
//
// Derivatives. The Jacobian of a residual block with respect to a manifold block's
// tangent coordinates is d r(plus(x, δ)) / dδ at δ = 0. For each unit the derivative of
// plus at zero is computed (a dual evaluation of plus) and seeded into the dual values
// of the unit's blocks; the unit's batch carries it through its residuals (chain rule by
// forward mode). Local columns: each distinct block of a signature once, in order of
// first appearance, with its tangent columns; a block read by two slots shares its
// columns (and its seeds).
//
// Robust losses are applied per residual block: its values and Jacobian rows are
// scaled by √ρ′ of its own squared norm (loss.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/solver/factor.hpp"
#include "optim/solver/manifold.hpp"

namespace lumetra_optim::solver {

// The Jacobian: one row per residual value, one column per free tangent entry.
using Jacobian = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

struct EntryBounds {
  double lower;
  double upper;
};

// One parameter block as the solver sees it once compiled.
struct SolverBlock {
  std::string name;
  std::size_t offset = 0;  // first stored value in the flat value vector
  std::size_t size = 0;    // number of stored values
  std::shared_ptr<const SolverManifold> manifold;  // null: plain addition
  std::vector<std::size_t> fixed;                  // ascending
  std::map<std::size_t, EntryBounds> bounds;       // entry index → [lower, upper]
  int column_offset = 0;                           // first Jacobian column
  int tangent_size = 0;                            // number of Jacobian columns
  // For a block without manifold: the stored entry of each of its columns, ascending.
  std::vector<std::size_t> free_entries;
};

// The blocks one or more units read, in slot order, and their columns.
struct Signature {
  std::vector<std::uint32_t> blocks;      // block index per slot
  std::vector<int> slot_local_offset;     // local column of each slot's first tangent entry
  int num_local_columns = 0;              // gradient length of the dual evaluation
  std::size_t num_values = 0;             // stored values over all slots
  std::vector<int> local_to_global;       // Jacobian column of each local column
  std::vector<int> global_columns;        // the same columns, ascending
  std::vector<int> local_to_sorted;       // local column → position in global_columns
  // The distinct blocks with columns, in local column order.
  std::vector<std::uint32_t> distinct_blocks;
};

// One evaluation unit: a batch and where its rows go.
struct Unit {
  std::unique_ptr<const BatchFactor> batch;
  std::uint32_t signature = 0;
  std::size_t first_row = 0;
  ir::RobustLoss loss;
};

class CompiledProblem;

class ProblemBuilder {
 public:
  using BlockId = std::size_t;

  ProblemBuilder() = default;
  ProblemBuilder(const ProblemBuilder&) = delete;
  ProblemBuilder& operator=(const ProblemBuilder&) = delete;
  ProblemBuilder(ProblemBuilder&&) = default;
  ProblemBuilder& operator=(ProblemBuilder&&) = default;

  // Appends a block whose starting values are `initial` (its size is their number) and
  // returns its id, the next in the block order. Unless set below, it has no manifold,
  // no fixed entry and no bounds. An id the builder did not return is a fault.
  BlockId add_block(std::string name, const Eigen::VectorXd& initial);
  void set_manifold(BlockId block, std::shared_ptr<const SolverManifold> manifold);
  void fix_entry(BlockId block, std::size_t index);
  void set_bounds(BlockId block, std::size_t index, double lower, double upper);

  // One residual block of dimension `residual_dim` reading `blocks` in slot order.
  void add_residual_block(std::size_t residual_dim, std::span<const BlockId> blocks,
                          std::unique_ptr<const SolverFactor> factor, ir::RobustLoss loss);
  void add_residual_block(std::size_t residual_dim, std::initializer_list<BlockId> blocks,
                          std::unique_ptr<const SolverFactor> factor, ir::RobustLoss loss) {
    add_residual_block(residual_dim, std::span<const BlockId>(blocks.begin(), blocks.size()), std::move(factor),
                       loss);
  }
  // A run of residual blocks that all read `blocks` in slot order, each with `loss`.
  void add_batch(std::span<const BlockId> blocks, std::unique_ptr<const BatchFactor> batch, ir::RobustLoss loss);

  // The compiled problem; its starting values (`initial_values()`) are the blocks'
  // own, unchanged (not clamped into their bounds). A fixed or bounded index past a
  // block's end, or a manifold block with only some entries fixed, is a wiring fault of
  // the caller (InternalFault).
  CompiledProblem compile() &&;

 private:
  struct Declared {
    std::string name;
    std::size_t offset = 0;  // first starting value in initial_
    std::size_t size = 0;
    std::shared_ptr<const SolverManifold> manifold;
    std::vector<std::size_t> fixed;
    std::vector<std::pair<std::size_t, EntryBounds>> bounds;  // in registration order
  };
  struct PendingUnit {
    std::unique_ptr<const BatchFactor> batch;
    std::uint32_t block_list = 0;  // index into block_lists_
    ir::RobustLoss loss;
  };

  Declared& declared(BlockId block);
  std::uint32_t intern_block_list(std::span<const BlockId> blocks);

  // The phases of `compile`.
  void lay_out_blocks(CompiledProblem& out) const;
  std::vector<std::uint32_t> build_signatures(CompiledProblem& out) const;
  void place_units(CompiledProblem& out, std::span<const std::uint32_t> signature_of_list);

  std::vector<Declared> blocks_;  // by id
  std::vector<double> initial_;   // the blocks' starting values, block after block
  std::vector<std::vector<BlockId>> block_lists_;
  std::map<std::vector<BlockId>, std::uint32_t> block_list_ids_;
  std::vector<PendingUnit> units_;
};

class CompiledProblem {
 public:
  CompiledProblem(const CompiledProblem&) = delete;
  CompiledProblem& operator=(const CompiledProblem&) = delete;
  CompiledProblem(CompiledProblem&&) = default;
  CompiledProblem& operator=(CompiledProblem&&) = default;

  // The starting values, as the initial-value map gave them.
  const Eigen::VectorXd& initial_values() const { return initial_; }

  // ---- blocks --------------------------------------------------------------------------
  std::size_t num_blocks() const { return blocks_.size(); }
  // The block with this id (ProblemBuilder::add_block).
  const SolverBlock& block(std::size_t i) const { return blocks_.at(i); }
  // Sum of the blocks' column counts.
  int num_free_columns() const { return num_free_columns_; }
  // Number of stacked residual values (Jacobian rows).
  std::size_t num_residuals() const { return num_rows_; }
  std::size_t num_values() const { return num_values_; }

  // ---- units ----------------------------------------------------------------------------
  std::size_t num_units() const { return units_.size(); }
  const Unit& unit(std::size_t i) const { return units_[i]; }
  std::size_t num_signatures() const { return signatures_.size(); }
  const Signature& signature(std::size_t i) const { return signatures_[i]; }
  // Rough cost of evaluating every unit once: with derivatives, and values only (ns).
  double linearize_cost_ns() const { return linearize_cost_ns_; }
  double evaluate_cost_ns() const { return evaluate_cost_ns_; }

  // Per-thread buffers of the unit evaluations.
  struct Scratch {
    std::vector<std::span<const double>> plain_views;
    std::vector<std::span<const autodiff::Dual>> dual_views;
    std::vector<autodiff::Dual> dual_values;
    std::vector<double> lifted;
    std::vector<double> residuals;  // one unit's loss-corrected residual values
    std::vector<double> jacobian;   // its loss-corrected rows, rows × local columns
  };
  // One unit's residual values and Jacobian rows (local columns of its signature),
  // both scaled by its blocks' robust losses, into the scratch.
  void linearize_unit(std::size_t unit, const Eigen::VectorXd& values, Scratch& scratch) const;
  // One unit's loss-corrected residual values into `residuals` (its rows).
  void evaluate_unit(std::size_t unit, const Eigen::VectorXd& values, Scratch& scratch,
                     Eigen::VectorXd& residuals) const;

  // ---- evaluation (parallel over the units) --------------------------------------------
  // Stacked, loss-corrected residual vector at `values`.
  void evaluate_residuals(const Eigen::VectorXd& values, Eigen::VectorXd& residuals) const;
  // A Jacobian with the problem's pattern (every row's columns: its signature's columns)
  // and zero values; evaluate() writes into such a matrix. Built on request: the
  // Levenberg–Marquardt loop works on the normal equations and never forms it.
  Jacobian make_jacobian() const;
  // Residual vector and Jacobian (whose pattern must come from make_jacobian()).
  void evaluate(const Eigen::VectorXd& values, Eigen::VectorXd& residuals, Jacobian& jacobian) const;

  // ---- steps ----------------------------------------------------------------------------
  // New values after the tangent step `dx` (one entry per Jacobian column): each block
  // is moved by its manifold's plus, or by adding its columns' entries to its free
  // entries; then every bounded entry is clamped into [lower, upper] and every fixed
  // entry keeps its previous value.
  Eigen::VectorXd apply_step(const Eigen::VectorXd& values, const Eigen::VectorXd& dx) const;
  // Moves one block by its slice of a tangent step (same rules), in place.
  void apply_block_step(std::size_t block, const Eigen::VectorXd& values, const double* block_dx,
                        Eigen::VectorXd& out) const;

  // The stored values of one block in a value vector.
  Eigen::VectorXd block_values(std::size_t block, const Eigen::VectorXd& values) const;

  // Units in chunks of consecutive units with at least this many rows (the last may
  // have fewer): the parallel loops hand out chunks, and sums over the units (the
  // normal equations) are formed per chunk, so the cut depends on the problem alone.
  static constexpr std::size_t kRowsPerChunk = 256;
  // [first, end) unit of each chunk.
  const std::vector<std::pair<std::size_t, std::size_t>>& chunks() const { return chunks_; }

  // A value vector of another length is a programming error (a fault).
  void check_values(const Eigen::VectorXd& values) const;

 private:
  friend class ProblemBuilder;
  CompiledProblem() = default;

  void plain_views(const Signature& sig, const Eigen::VectorXd& values, Scratch& s) const;
  void seed_duals(const Signature& sig, const Eigen::VectorXd& values, Scratch& s) const;

  std::vector<SolverBlock> blocks_;
  std::vector<Signature> signatures_;
  std::vector<Unit> units_;
  std::vector<std::pair<std::size_t, std::size_t>> chunks_;
  Eigen::VectorXd initial_;
  std::size_t num_values_ = 0;
  std::size_t num_rows_ = 0;
  int num_free_columns_ = 0;
  double linearize_cost_ns_ = 0.0;
  double evaluate_cost_ns_ = 0.0;
};

// Whether a loop of this much work (in nanoseconds on one thread) goes to the worker
// pool: below it, waking the workers costs more than they save.
bool worth_parallel(double work_ns);

}  // namespace lumetra_optim::solver
