/*
 * Turns declared parameter blocks and residual batches into a fixed layout of values, columns and
 * rows, then evaluates residuals and a sparse Jacobian on that layout and applies solver steps to
 * the values. Compilation fixes the block columns first, derives one signature per distinct block
 * list from them, and then places the units in rows and chunks. Evaluation walks the chunks, on
 * worker threads when the estimated work is large enough; a thread works in its own Scratch and
 * writes only the rows of its units. The Jacobian's pattern is built once by make_jacobian, and
 * evaluate then refills its values.
 */
#include "optim/solver/problem.hpp"

#include <algorithm>
#include <span>

#include "core/fault.hpp"
#include "core/parallel.hpp"
#include "optim/solver/loss.hpp"

namespace lumetra_optim::solver {

using lumetra_core::fault;

namespace {

// Below this much single-thread work (as the factors' cost models estimate it) a loop
// stays on the calling thread. bench/bench_pool's equal arithmetic tasks break even near
// 100 µs, but a solver's loops have a dozen or so tasks whose data is cold in a worker's
// cache, and a calibration runs many of them: at 100 µs the calls of 10–20 views (a
// planar camera, a rig, a hand-eye cell) took 5–25 % longer with every core than with
// one thread (bench/thread_ratio.py, bench/planar_intrinsics_opencv.py). From 1 ms no
// call measured there is slower with every core, and the larger ones keep their gain.
constexpr double kMinParallelWorkNs = 1'000'000.0;

// Scales each residual block's values (and, when given, its Jacobian rows) by √ρ′ of
// its own squared norm.
void apply_loss(const ir::RobustLoss& loss, std::size_t count, std::size_t dim, double* residuals,
                double* jacobian, std::size_t columns) {
  if (loss.kind == ir::RobustLoss::Kind::None) return;
  for (std::size_t b = 0; b < count; ++b) {
    double* r = residuals + b * dim;
    // The norm is that of one residual block, taken before any of its values is scaled. With Huber
    // at c = 1 and r = (3, 4): s = 25, ρ′ = 1/5, and both values are multiplied by √0.2 ≈ 0.447,
    // so the block adds 5 to the cost instead of 25.
    double sq = 0.0;
    for (std::size_t k = 0; k < dim; ++k) sq += r[k] * r[k];
    const double w = loss_row_scale(loss, sq);
    for (std::size_t k = 0; k < dim; ++k) r[k] *= w;
    if (jacobian != nullptr) {
      // Rows are stored one after the other with `columns` entries each, so block b owns
      // dim·columns consecutive values.
      double* rows = jacobian + b * dim * columns;
      for (std::size_t e = 0; e < dim * columns; ++e) rows[e] *= w;
    }
  }
}

}  // namespace

// One thread or not is the loop's own business (it runs serially on one thread).
bool worth_parallel(double work_ns) { return work_ns >= kMinParallelWorkNs; }

// ---- builder -----------------------------------------------------------------------------

ProblemBuilder::BlockId ProblemBuilder::add_block(std::string name, const Eigen::VectorXd& initial) {
  // An id is the block's position in declaration order, read before the block is appended.
  const BlockId id = blocks_.size();
  Declared& b = blocks_.emplace_back();
  b.name = std::move(name);
  // The offset has to be read before the values are appended below.
  b.offset = initial_.size();
  b.size = static_cast<std::size_t>(initial.size());
  initial_.insert(initial_.end(), initial.data(), initial.data() + initial.size());
  return id;
}

ProblemBuilder::Declared& ProblemBuilder::declared(BlockId block) {
  if (block >= blocks_.size()) fault("no solver block with id {}", block);
  return blocks_[block];
}

void ProblemBuilder::set_manifold(BlockId block, std::shared_ptr<const SolverManifold> manifold) {
  declared(block).manifold = std::move(manifold);
}

// The index is not checked here: lay_out_blocks rejects one out of range and merges repeated ones.
void ProblemBuilder::fix_entry(BlockId block, std::size_t index) { declared(block).fixed.push_back(index); }

void ProblemBuilder::set_bounds(BlockId block, std::size_t index, double lower, double upper) {
  declared(block).bounds.emplace_back(index, EntryBounds{lower, upper});
}

// Gives equal block lists one shared id, and through it one signature. Order counts: the lists (0,
// 1) and (1, 0) get different ids, since a factor reads its blocks by slot. Blocks must be
// declared before a residual reads them.
std::uint32_t ProblemBuilder::intern_block_list(std::span<const BlockId> blocks) {
  for (BlockId id : blocks) {
    if (id >= blocks_.size()) fault("residual block reads undeclared block id {}", id);
  }
  std::vector<BlockId> key(blocks.begin(), blocks.end());
  // The proposed id is the position the list takes in block_lists_ if it is new; for a known list
  // the stored id is returned and nothing is appended.
  auto [it, inserted] = block_list_ids_.try_emplace(std::move(key), static_cast<std::uint32_t>(block_lists_.size()));
  if (inserted) block_lists_.push_back(it->first);
  return it->second;
}

// Wraps a lone factor as a batch, so that everything after this point handles batches only.
void ProblemBuilder::add_residual_block(std::size_t residual_dim, std::span<const BlockId> blocks,
                                        std::unique_ptr<const SolverFactor> factor, ir::RobustLoss loss) {
  add_batch(blocks, std::make_unique<const SingleFactorBatch>(std::move(factor), residual_dim), loss);
}

// The loss belongs to the whole batch but is applied to its residual blocks one by one, each
// weighted by its own norm (apply_loss).
void ProblemBuilder::add_batch(std::span<const BlockId> blocks, std::unique_ptr<const BatchFactor> batch,
                               ir::RobustLoss loss) {
  if (!batch) fault("residual block without a factor");
  units_.push_back(PendingUnit{std::move(batch), intern_block_list(blocks), loss});
}

// Callable on an rvalue only, because the batches are moved out of the builder. The order of the
// three steps is fixed: signatures need the column offsets of the blocks, and units need the
// signature indices.
CompiledProblem ProblemBuilder::compile() && {
  CompiledProblem out;
  lay_out_blocks(out);
  const std::vector<std::uint32_t> signature_of_list = build_signatures(out);
  place_units(out, signature_of_list);
  out.initial_ = Eigen::Map<const Eigen::VectorXd>(initial_.data(), static_cast<Eigen::Index>(initial_.size()));
  // The builder is spent: its settings and pending units now live in `out`.
  *this = ProblemBuilder();
  return out;
}

// Each block's values follow the previous block's, and its columns the previous
// block's columns: its manifold's tangent, or its entries that are not fixed, or none
// when all are.
void ProblemBuilder::lay_out_blocks(CompiledProblem& out) const {
  // Example: a free pose followed by a 3-vector whose entry 1 is fixed. The value offsets are 0
  // and 7, the column offsets 0 and 6; the vector gets free_entries {0, 2}, and the total is 8
  // columns.
  int column = 0;
  out.blocks_.reserve(blocks_.size());
  for (const Declared& declared : blocks_) {
    SolverBlock& b = out.blocks_.emplace_back();
    b.name = declared.name;
    b.offset = declared.offset;
    b.size = declared.size;
    b.manifold = declared.manifold;
    b.fixed = declared.fixed;
    // Sorted and without repeats, the list can be searched by bisection, its last entry is the
    // largest index, and its length counts the distinct fixed entries.
    std::sort(b.fixed.begin(), b.fixed.end());
    b.fixed.erase(std::unique(b.fixed.begin(), b.fixed.end()), b.fixed.end());
    for (const auto& [index, bounds] : declared.bounds) {
      if (index >= b.size) fault("solver block {} bound index {} out of range", b.name, index);
      b.bounds[index] = bounds;  // a later setting of the same entry replaces the earlier
    }
    if (!b.fixed.empty() && b.fixed.back() >= b.size) {
      fault("solver block {} fixed index {} out of range", b.name, b.fixed.back());
    }
    // Comparing lengths is enough because the indices are distinct and already known to be in
    // range. A block of size zero counts as fixed too.
    const bool all_fixed = b.fixed.size() == b.size;
    // A tangent coordinate of a manifold moves several stored values together, so there is no
    // single column to drop for one fixed entry.
    if (b.manifold && !b.fixed.empty() && !all_fixed) {
      fault("solver block {} has a manifold and only some fixed entries", b.name);
    }
    b.column_offset = column;
    if (all_fixed) {
      b.tangent_size = 0;
    } else if (b.manifold) {
      b.tangent_size = b.manifold->tangent_size();
    } else {
      // Entries are collected in ascending order; the j-th free entry owns column column_offset +
      // j, which seed_duals and apply_block_step both rely on.
      for (std::size_t i = 0; i < b.size; ++i) {
        if (!std::binary_search(b.fixed.begin(), b.fixed.end(), i)) b.free_entries.push_back(i);
      }
      b.tangent_size = static_cast<int>(b.free_entries.size());
    }
    column += b.tangent_size;
  }
  out.num_values_ = initial_.size();
  out.num_free_columns_ = column;
}

// One signature per block list that some unit reads, in order of first use; returns
// the signature of each block list.
std::vector<std::uint32_t> ProblemBuilder::build_signatures(CompiledProblem& out) const {
  constexpr std::uint32_t kUnused = static_cast<std::uint32_t>(-1);
  std::vector<std::uint32_t> signature_of_list(block_lists_.size(), kUnused);
  for (const PendingUnit& u : units_) {
    if (signature_of_list[u.block_list] != kUnused) continue;
    Signature sig;
    for (BlockId id : block_lists_[u.block_list]) sig.blocks.push_back(static_cast<std::uint32_t>(id));
    sig.slot_local_offset.assign(sig.blocks.size(), 0);
    for (std::size_t s = 0; s < sig.blocks.size(); ++s) {
      const std::uint32_t bi = sig.blocks[s];
      const SolverBlock& b = out.blocks_[bi];
      // Counted before the test for a repeated block, because seed_duals writes a separate run of
      // dual values for every slot.
      sig.num_values += b.size;
      // A block read in two slots keeps one set of local columns, so the dual arithmetic sums both
      // contributions to its derivative. For the list (A, B, A) with 6 and 3 tangent columns the
      // slot offsets are 0, 6, 0 and there are 9 local columns, not 15.
      const auto first = std::find(sig.blocks.begin(), sig.blocks.begin() + static_cast<long>(s), bi);
      if (first != sig.blocks.begin() + static_cast<long>(s)) {
        sig.slot_local_offset[s] = sig.slot_local_offset[static_cast<std::size_t>(first - sig.blocks.begin())];
        continue;
      }
      sig.slot_local_offset[s] = static_cast<int>(sig.local_to_global.size());
      if (b.tangent_size > 0) sig.distinct_blocks.push_back(bi);
      for (int t = 0; t < b.tangent_size; ++t) sig.local_to_global.push_back(b.column_offset + t);
    }
    sig.num_local_columns = static_cast<int>(sig.local_to_global.size());
    // Besides the dual numbers themselves, this limit covers the fixed-size gradient array in
    // seed_duals.
    if (sig.num_local_columns > autodiff::Dual::kCapacity) {
      fault("residual block reads {} tangent columns, more than the {} a dual number carries",
            sig.num_local_columns, autodiff::Dual::kCapacity);
    }
    // Factors produce columns in slot order, while a sparse row stores them in ascending order. If
    // a list reads columns 6–8 first and then 0–5, local column 0 is global column 6 and lands at
    // place 6 of the row, and local column 3 lands at place 0. The columns are distinct, so the
    // lower bound finds exactly one place for each.
    sig.global_columns = sig.local_to_global;
    std::sort(sig.global_columns.begin(), sig.global_columns.end());
    sig.local_to_sorted.resize(sig.local_to_global.size());
    for (std::size_t lc = 0; lc < sig.local_to_global.size(); ++lc) {
      sig.local_to_sorted[lc] = static_cast<int>(
          std::lower_bound(sig.global_columns.begin(), sig.global_columns.end(), sig.local_to_global[lc]) -
          sig.global_columns.begin());
    }
    signature_of_list[u.block_list] = static_cast<std::uint32_t>(out.signatures_.size());
    out.signatures_.push_back(std::move(sig));
  }
  return signature_of_list;
}

// The units in the order they were added, each unit's rows after the previous unit's,
// cut into chunks of at least kRowsPerChunk rows.
void ProblemBuilder::place_units(CompiledProblem& out, std::span<const std::uint32_t> signature_of_list) {
  std::size_t row = 0;
  out.units_.reserve(units_.size());
  for (PendingUnit& u : units_) {
    Unit unit;
    unit.signature = signature_of_list[u.block_list];
    unit.first_row = row;
    unit.loss = u.loss;
    // The row count and cost estimates are read before the batch is moved into the unit below.
    row += u.batch->rows();
    out.linearize_cost_ns_ += u.batch->linearize_cost_ns();
    out.evaluate_cost_ns_ += u.batch->evaluate_cost_ns();
    unit.batch = std::move(u.batch);
    out.units_.push_back(std::move(unit));
  }
  out.num_rows_ = row;

  std::size_t first = 0, rows = 0;
  // A unit is never split, and only the last chunk can fall short of the limit. With a limit of
  // 100 rows, units of 60, 60 and 30 rows would give the half-open ranges [0, 2) and [2, 3).
  for (std::size_t i = 0; i < out.units_.size(); ++i) {
    rows += out.units_[i].batch->rows();
    if (rows >= CompiledProblem::kRowsPerChunk || i + 1 == out.units_.size()) {
      out.chunks_.emplace_back(first, i + 1);
      first = i + 1;
      rows = 0;
    }
  }
}

// ---- compiled problem: blocks ------------------------------------------------------------

void CompiledProblem::check_values(const Eigen::VectorXd& values) const {
  // The later steps address blocks by raw offset into this vector, so its length is checked once
  // up front.
  if (static_cast<std::size_t>(values.size()) != num_values_) {
    fault("value vector of length {}, expected {}", values.size(), num_values_);
  }
}

// ---- compiled problem: one unit ------------------------------------------------------------

void CompiledProblem::plain_views(const Signature& sig, const Eigen::VectorXd& values, Scratch& s) const {
  // The views point into `values`, which must stay alive and unchanged while the scratch is in
  // use.
  s.plain_views.clear();
  for (std::uint32_t bi : sig.blocks) {
    const SolverBlock& b = blocks_[bi];
    s.plain_views.emplace_back(values.data() + b.offset, b.size);
  }
}

// Lifts the unit's blocks to dual numbers whose derivatives run over the signature's local
// columns. Fixed values become constants, manifold blocks carry the derivative of plus at a zero
// step, and plain free entries get a unit seed.
void CompiledProblem::seed_duals(const Signature& sig, const Eigen::VectorXd& values, Scratch& s) const {
  using namespace autodiff;
  const int n = sig.num_local_columns;
  // Sized in full before the loop, since the views taken below point into this storage and a later
  // growth would invalidate them.
  s.dual_values.resize(sig.num_values);
  s.dual_views.clear();
  double gradient[Dual::kCapacity];
  std::size_t pos = 0;
  for (std::size_t slot = 0; slot < sig.blocks.size(); ++slot) {
    const SolverBlock& b = blocks_[sig.blocks[slot]];
    const int lo = sig.slot_local_offset[slot];
    const double* x = values.data() + b.offset;
    Dual* out = s.dual_values.data() + pos;
    if (b.tangent_size == 0) {
      for (std::size_t i = 0; i < b.size; ++i) out[i] = Dual(x[i]);
    } else if (b.manifold) {
      // Value and derivative of plus(x, δ) at δ = 0, one row per stored value.
      const std::size_t t = static_cast<std::size_t>(b.tangent_size);
      // One buffer holds the lifted values and then their derivative matrix: 7 + 7·6 = 49 doubles
      // for a pose.
      s.lifted.resize(b.size + b.size * t);
      double* lv = s.lifted.data();
      Eigen::Map<Eigen::MatrixXd> lj(s.lifted.data() + b.size, static_cast<Eigen::Index>(b.size), b.tangent_size);
      b.manifold->plus_jacobian(std::span<const double>(x, b.size), std::span<double>(lv, b.size), lj);
      // Clearing once per block is enough: the loop below overwrites only this block's own t
      // entries, so those of the other blocks stay zero.
      std::fill_n(gradient, n, 0.0);
      for (std::size_t i = 0; i < b.size; ++i) {
        for (std::size_t k = 0; k < t; ++k) gradient[static_cast<std::size_t>(lo) + k] = lj(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k));
        out[i] = Dual::with_gradient(lv[i], gradient, n);
      }
    } else {
      // Walks free_entries in step with i, which works because both ascend. With free entries {0,
      // 2} and lo = 6, value 0 is seeded in column 6, value 1 is a constant and value 2 is seeded
      // in column 7.
      std::size_t next_free = 0;
      for (std::size_t i = 0; i < b.size; ++i) {
        if (next_free < b.free_entries.size() && b.free_entries[next_free] == i) {
          out[i] = Dual::variable(x[i], n, lo + static_cast<int>(next_free));
          ++next_free;
        } else {
          out[i] = Dual(x[i]);
        }
      }
    }
    s.dual_views.emplace_back(out, b.size);
    pos += b.size;
  }
}

// Leaves the unit's corrected residuals and its dense Jacobian, in local column order, in the
// scratch. The next unit on the same thread overwrites them, so the caller copies them out first.
void CompiledProblem::linearize_unit(std::size_t unit, const Eigen::VectorXd& values, Scratch& s) const {
  const Unit& u = units_[unit];
  const Signature& sig = signatures_[u.signature];
  const std::size_t columns = static_cast<std::size_t>(sig.num_local_columns);
  const std::size_t rows = u.batch->rows();
  plain_views(sig, values, s);
  seed_duals(sig, values, s);
  s.residuals.resize(rows);
  s.jacobian.resize(rows * columns);
  u.batch->linearize(s.plain_views, s.dual_views, columns, s.residuals, s.jacobian);
  apply_loss(u.loss, u.batch->size(), u.batch->residual_dim(), s.residuals.data(), s.jacobian.data(), columns);
}

// Writes straight into the unit's rows of the shared vector, which must already have its full
// length. The loss correction is the one linearize_unit applies, so both paths measure the same
// cost.
void CompiledProblem::evaluate_unit(std::size_t unit, const Eigen::VectorXd& values, Scratch& s,
                                    Eigen::VectorXd& residuals) const {
  const Unit& u = units_[unit];
  plain_views(signatures_[u.signature], values, s);
  const std::size_t rows = u.batch->rows();
  double* out = residuals.data() + u.first_row;
  u.batch->evaluate(s.plain_views, std::span<double>(out, rows));
  apply_loss(u.loss, u.batch->size(), u.batch->residual_dim(), out, nullptr, 0);
}

// ---- compiled problem: evaluation ------------------------------------------------------------

void CompiledProblem::evaluate_residuals(const Eigen::VectorXd& values, Eigen::VectorXd& residuals) const {
  check_values(values);
  // Resized before the tasks start, because they write into it concurrently.
  residuals.resize(static_cast<Eigen::Index>(num_rows_));
  // Residual values alone are cheap: several chunks per task.
  lumetra_core::parallel_for<Scratch>(chunks_.size(), worth_parallel(evaluate_cost_ns_), 4,
                                      [&](Scratch& s, std::size_t c) {
                                        for (std::size_t u = chunks_[c].first; u < chunks_[c].second; ++u) {
                                          evaluate_unit(u, values, s, residuals);
                                        }
                                      });
}

// Builds the compressed row pattern directly. Every row of a unit lists all columns of its
// signature, including those whose derivative may turn out zero, so the pattern does not depend on
// the values.
Jacobian CompiledProblem::make_jacobian() const {
  std::size_t nnz = 0;
  for (const Unit& u : units_) nnz += u.batch->rows() * signatures_[u.signature].global_columns.size();
  Jacobian pattern(static_cast<Eigen::Index>(num_rows_), num_free_columns_);
  pattern.resizeNonZeros(static_cast<Eigen::Index>(nnz));
  int* outer = pattern.outerIndexPtr();
  int* inner = pattern.innerIndexPtr();
  std::size_t pos = 0;
  for (const Unit& u : units_) {
    const Signature& sig = signatures_[u.signature];
    for (std::size_t k = 0; k < u.batch->rows(); ++k) {
      // A row's start is the number of entries before it. Two rows of 3 columns followed by one
      // row of 2 give the starts 0, 3, 6 and the closing entry 8.
      outer[u.first_row + k] = static_cast<int>(pos);
      for (int c : sig.global_columns) inner[pos++] = c;
    }
  }
  outer[num_rows_] = static_cast<int>(pos);
  std::fill_n(pattern.valuePtr(), nnz, 0.0);
  return pattern;
}

void CompiledProblem::evaluate(const Eigen::VectorXd& values, Eigen::VectorXd& residuals, Jacobian& jacobian) const {
  check_values(values);
  if (jacobian.rows() != static_cast<Eigen::Index>(num_rows_) || jacobian.cols() != num_free_columns_ ||
      !jacobian.isCompressed()) {
    fault("Jacobian does not carry the problem's pattern");
  }
  // Shape and entry count are compared, not the column indices, so the matrix has to come from
  // this problem's make_jacobian.
  std::size_t nnz = 0;
  for (const Unit& u : units_) nnz += u.batch->rows() * signatures_[u.signature].global_columns.size();
  if (static_cast<std::size_t>(jacobian.nonZeros()) != nnz) fault("Jacobian does not carry the problem's pattern");
  residuals.resize(static_cast<Eigen::Index>(num_rows_));
  const int* outer = jacobian.outerIndexPtr();
  double* jac_values = jacobian.valuePtr();
  // Linearising costs more than evaluating, so a task takes a single chunk here. Units own
  // disjoint rows, hence the tasks write residuals and Jacobian values without locking.
  lumetra_core::parallel_for<Scratch>(chunks_.size(), worth_parallel(linearize_cost_ns_), 1,
                                      [&](Scratch& s, std::size_t c) {
                                        for (std::size_t ui = chunks_[c].first; ui < chunks_[c].second; ++ui) {
                                          linearize_unit(ui, values, s);
                                          const Unit& u = units_[ui];
                                          const Signature& sig = signatures_[u.signature];
                                          const std::size_t n = static_cast<std::size_t>(sig.num_local_columns);
                                          for (std::size_t k = 0; k < u.batch->rows(); ++k) {
                                            residuals[static_cast<Eigen::Index>(u.first_row + k)] = s.residuals[k];
                                            double* row = jac_values + outer[u.first_row + k];
                                            const double* local = s.jacobian.data() + k * n;
                                            // local_to_sorted is a permutation of the row's
                                            // places, so every stored value is overwritten and
                                            // none survives from an earlier linearisation.
                                            for (std::size_t lc = 0; lc < n; ++lc) row[sig.local_to_sorted[lc]] = local[lc];
                                          }
                                        }
                                      });
}

// ---- steps ---------------------------------------------------------------------------------------

void CompiledProblem::apply_block_step(std::size_t block, const Eigen::VectorXd& values, const double* block_dx,
                                       Eigen::VectorXd& out) const {
  const SolverBlock& b = blocks_.at(block);
  const auto first = static_cast<Eigen::Index>(b.offset);
  const auto size = static_cast<Eigen::Index>(b.size);
  const double* x = values.data() + b.offset;
  double* y = out.data() + b.offset;
  // Returns before block_dx is read: a block without columns has no entries in the step, and its
  // pointer may already be at the end.
  if (b.tangent_size == 0) {
    out.segment(first, size) = values.segment(first, size);
    return;
  }
  if (b.manifold) {
    b.manifold->plus(std::span<const double>(x, b.size),
                     std::span<const double>(block_dx, static_cast<std::size_t>(b.tangent_size)),
                     std::span<double>(y, b.size));
  } else {
    out.segment(first, size) = values.segment(first, size);
    for (std::size_t j = 0; j < b.free_entries.size(); ++j) y[b.free_entries[j]] += block_dx[j];
  }
  // Bounds act on stored values after the step, so the actual move can be shorter than the
  // requested one: from 0.9 with a step of 0.3 and an upper bound of 1, the entry ends at 1.
  for (const auto& [index, bounds] : b.bounds) {
    y[index] = std::min(std::max(y[index], bounds.lower), bounds.upper);
  }
  // Done last, so that a bound set on a fixed entry cannot move it.
  for (std::size_t index : b.fixed) y[index] = x[index];
}

Eigen::VectorXd CompiledProblem::apply_step(const Eigen::VectorXd& values, const Eigen::VectorXd& dx) const {
  if (static_cast<std::size_t>(values.size()) != num_values_ || dx.size() != num_free_columns_) {
    fault("step of length {} on {} values, expected {} and {}", dx.size(), values.size(), num_free_columns_,
          num_values_);
  }
  // Left uninitialised on purpose of the layout: the blocks' value ranges are contiguous and cover
  // the vector, so the loop fills every entry.
  Eigen::VectorXd out(values.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    apply_block_step(i, values, dx.data() + blocks_[i].column_offset, out);
  }
  return out;
}

// Returns a copy that stays valid after `values` changes.
Eigen::VectorXd CompiledProblem::block_values(std::size_t block, const Eigen::VectorXd& values) const {
  check_values(values);
  const SolverBlock& b = blocks_.at(block);
  return values.segment(static_cast<Eigen::Index>(b.offset), static_cast<Eigen::Index>(b.size));
}

}  // namespace lumetra_optim::solver
