/*
 * Runs one plain factor through the batch interface: the constructor takes ownership and rejects a
 * null factor, and both evaluations check their buffer sizes before calling it.
 */
#include "optim/solver/factor.hpp"

#include <array>
#include <vector>

namespace lumetra_optim::solver {

SingleFactorBatch::SingleFactorBatch(std::unique_ptr<const SolverFactor> factor, std::size_t residual_dim)
    : factor_(std::move(factor)), dim_(residual_dim) {
  if (!factor_) lumetra_core::fault("residual block without a factor");
}

void SingleFactorBatch::evaluate(BlockList<double> params, std::span<double> residuals) const {
  if (residuals.size() != dim_) lumetra_core::fault("batch of {} rows asked for {}", dim_, residuals.size());
  factor_->evaluate(params, residuals);
}

void SingleFactorBatch::linearize(BlockList<double> params, BlockList<autodiff::Dual> seeded, std::size_t columns,
                                  std::span<double> residuals, std::span<double> jacobian) const {
  using namespace autodiff;
  if (residuals.size() != dim_ || jacobian.size() != dim_ * columns) {
    lumetra_core::fault("batch of {} rows asked for {} values and {} derivatives", dim_, residuals.size(),
                        jacobian.size());
  }
  factor_->evaluate(params, residuals);
  // Up to eight rows of dual numbers live on the stack; only longer residuals pay for a heap
  // allocation.
  constexpr std::size_t kInline = 8;
  std::array<Dual, kInline> inline_rows;
  std::vector<Dual> heap_rows;
  std::span<Dual> rows;
  if (dim_ <= kInline) {
    rows = std::span<Dual>(inline_rows.data(), dim_);
    for (Dual& r : rows) r = Dual(0.0);
  } else {
    heap_rows.assign(dim_, Dual(0.0));
    rows = heap_rows;
  }
  factor_->evaluate(seeded, rows);
  for (std::size_t k = 0; k < dim_; ++k) {
    // The output is row-major: with three columns, row 2 starts at entry 6. The dual values are
    // dropped because the plain evaluation has already filled the residuals.
    double* row = jacobian.data() + k * columns;
    for (std::size_t c = 0; c < columns; ++c) row[c] = rows[k].d(static_cast<int>(c));
  }
}

}  // namespace lumetra_optim::solver
