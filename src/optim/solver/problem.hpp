// The solver layer: parameter blocks on manifolds, residual blocks with factors and
// robust losses, and the parallel evaluation of residuals and sparse Jacobians in
// tangent coordinates.
//
// Life of one solve:
//   1. register block settings by name (`declare_block`, `set_manifold`, `fix_entry`,
//      `set_bounds`) and residual blocks (`add_residual_block`);
//   2. `create_blocks` from the initial-value map: fixes the block order, the layout of
//      the flat value vector and the Jacobian columns, and returns the starting values;
//   3. `build_jacobian_structure` once;
//   4. any number of `evaluate_residuals` / `evaluate` / `apply_step` calls on value
//      vectors (the current point, trial points);
//   5. `params_from_blocks` turns a value vector back into a name → values map.
//
// Values. All blocks' stored values live in one flat vector, block after block; a
// value vector is a plain Eigen::VectorXd, so a trial point is a copy.
//
// Columns. Each block owns a contiguous range of Jacobian columns, in block order:
// tangent_size() columns for a block with a manifold, one column per non-fixed entry
// (ascending) for a block without, none for a block whose entries are all fixed.
//
// Rows. Residual blocks stack in registration order. The Jacobian is a row-major
// sparse matrix whose pattern is built once; row entries of a residual block are its
// blocks' columns in ascending order. Every evaluation writes each residual block's
// values into its own slots, so the result does not depend on the number of threads
// or on the order in which the worker threads pick up the blocks.
//
// Derivatives. The Jacobian of a residual block with respect to a manifold block's
// tangent coordinates is d r(plus(x, δ)) / dδ at δ = 0. The derivative of plus at zero
// is computed once per block and evaluation (by a dual evaluation of plus), then
// seeded into the dual parameters of every residual block that reads the block; the
// factor's dual evaluation carries it through the residual (chain rule by forward
// mode). Residual values come from the factor's plain evaluation.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "optim/error.hpp"
#include "optim/solver/factor.hpp"
#include "optim/ir.hpp"
#include "optim/solver/manifold.hpp"

namespace lumetra_optim::solver {

// Block name → stored values: the initial-value map and the solution map.
using ValueMap = std::map<std::string, Eigen::VectorXd>;

// The Jacobian: one row per residual value, one column per free tangent entry.
using Jacobian = Eigen::SparseMatrix<double, Eigen::RowMajor, int>;

struct EntryBounds {
  double lower;
  double upper;
};

// One parameter block as the solver sees it after `create_blocks`.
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

// One residual block.
struct SolverResidual {
  std::size_t dim = 0;
  std::vector<std::string> param_names;  // slot order
  std::unique_ptr<const SolverFactor> factor;
  ir::RobustLoss loss;

  // Filled by create_blocks / build_jacobian_structure.
  std::vector<std::size_t> blocks;   // block index per slot
  std::size_t row_offset = 0;        // first row in the stacked residual vector
  int num_local_columns = 0;         // gradient length of the dual evaluation
  std::vector<int> slot_local_offset;  // local column of each slot's first tangent entry
  std::vector<int> local_to_row_position;  // local column → position among the row's entries
  std::vector<int> global_columns;   // Jacobian columns this residual block reads, ascending
};

class SolverProblem {
 public:
  SolverProblem() = default;
  SolverProblem(const SolverProblem&) = delete;
  SolverProblem& operator=(const SolverProblem&) = delete;
  SolverProblem(SolverProblem&&) = default;
  SolverProblem& operator=(SolverProblem&&) = default;

  // ---- registration (by name; settings apply when the blocks are created) --------
  // Fixes the position of a block in the block order; every setter below declares
  // its block too. Blocks of the initial-value map never declared come last, in map
  // order.
  void declare_block(std::string_view name);
  void set_manifold(std::string_view name, std::shared_ptr<const SolverManifold> manifold);
  void fix_entry(std::string_view name, std::size_t index);
  void set_bounds(std::string_view name, std::size_t index, double lower, double upper);
  void add_residual_block(std::size_t residual_dim, std::vector<std::string> param_names,
                          std::unique_ptr<const SolverFactor> factor, ir::RobustLoss loss);

  // ---- blocks ----------------------------------------------------------------------
  // Creates one block per entry of the map with the settings registered under its
  // name and returns the starting values, unchanged (not clamped into their bounds).
  // A residual block that names a block missing from the map, a fixed or bounded index
  // past a block's end, or a manifold block with only some entries fixed are wiring
  // faults of the caller (InternalFault).
  Eigen::VectorXd create_blocks(const ValueMap& initial);

  std::size_t num_blocks() const { return blocks_.size(); }
  const SolverBlock& block(std::size_t i) const { return blocks_.at(i); }
  std::optional<std::size_t> block_index(std::string_view name) const;
  // Column offset and tangent size of a block, looked up by name (fault if unknown).
  int column_offset(std::string_view name) const;
  int tangent_size(std::string_view name) const;
  // Sum of the blocks' column counts.
  int num_free_columns() const { return num_free_columns_; }
  // Number of stacked residual values (Jacobian rows).
  std::size_t num_residuals() const { return num_rows_; }
  std::size_t num_values() const { return num_values_; }
  std::size_t num_residual_blocks() const { return residuals_.size(); }
  const SolverResidual& residual(std::size_t i) const { return residuals_.at(i); }

  // ---- Jacobian structure ------------------------------------------------------------
  // Builds the row-major pattern once; `num_free_columns` must equal the blocks' total.
  void build_jacobian_structure(int num_free_columns);
  bool has_jacobian_structure() const { return structure_built_; }
  // A Jacobian with the pattern and zero values; evaluate() writes into such a matrix.
  Jacobian make_jacobian() const;

  // ---- evaluation (parallel over residual blocks) --------------------------------------
  // Stacked, loss-corrected residual vector at `values`.
  void evaluate_residuals(const Eigen::VectorXd& values, Eigen::VectorXd& residuals) const;
  // Residual vector and Jacobian (whose pattern must come from make_jacobian()).
  void evaluate(const Eigen::VectorXd& values, Eigen::VectorXd& residuals,
                Jacobian& jacobian) const;

  // ---- steps ---------------------------------------------------------------------------
  // New values after the tangent step `dx` (one entry per Jacobian column): each block
  // is moved by its manifold's plus, or by adding its columns' entries to its free
  // entries; then every bounded entry is clamped into [lower, upper] and every fixed
  // entry keeps its previous value.
  Eigen::VectorXd apply_step(const Eigen::VectorXd& values, const Eigen::VectorXd& dx) const;
  // Moves one block by its slice of a tangent step (same rules), in place.
  void apply_block_step(std::size_t block, const Eigen::VectorXd& values,
                        const double* block_dx, Eigen::VectorXd& out) const;

  // Name → stored values of every block.
  ValueMap params_from_blocks(const Eigen::VectorXd& values) const;

 private:
  struct Settings {
    std::shared_ptr<const SolverManifold> manifold;
    std::vector<std::size_t> fixed;
    std::vector<std::pair<std::size_t, EntryBounds>> bounds;  // in registration order
  };
  Settings& settings_for(std::string_view name);

  // Value and tangent derivative of plus(x, δ) at δ = 0 for every manifold block with
  // columns, laid out per block in the buffers below.
  struct Lifted {
    std::vector<double> values;     // per manifold block: size entries
    std::vector<double> jacobians;  // per manifold block: size × tangent_size, row-major
  };
  void lift_blocks(const Eigen::VectorXd& values, Lifted& lifted) const;

  std::vector<std::string> declared_;
  std::unordered_map<std::string, Settings> settings_;
  std::vector<SolverResidual> residuals_;

  std::vector<SolverBlock> blocks_;
  std::unordered_map<std::string, std::size_t> block_by_name_;
  std::vector<std::size_t> lifted_blocks_;      // manifold blocks with columns
  std::vector<std::size_t> lifted_offset_;      // per block: offset into Lifted::values
  std::vector<std::size_t> lifted_jac_offset_;  // per block: offset into Lifted::jacobians
  std::size_t lifted_values_size_ = 0;
  std::size_t lifted_jacobians_size_ = 0;
  std::size_t num_values_ = 0;
  std::size_t num_rows_ = 0;
  int num_free_columns_ = 0;
  bool blocks_created_ = false;
  bool structure_built_ = false;
  Jacobian pattern_;
};

}  // namespace lumetra_optim::solver
