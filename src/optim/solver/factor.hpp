// Factors: the residual of one residual block, as the solver layer evaluates it.
//
// A factor writes only its residual. Here is a complete one, a weighted prior that
// pulls a 3-value block towards a point:
//
//   class PointPrior final : public TemplatedFactor<PointPrior, 3> {
//    public:
//     PointPrior(const std::array<double, 3>& point, double weight)
//         : point_(point), sqrt_weight_(std::sqrt(weight)) {}
//
//     // r = √w · (x − point), x the first (and only) block.
//     template <class T>
//     void residual(BlockList<T> params, std::span<T, 3> r) const {
//       const std::span<const T> x = params[0];
//       for (std::size_t i = 0; i < 3; ++i) r[i] = sqrt_weight_ * (x[i] - point_[i]);
//     }
//
//    private:
//     std::array<double, 3> point_;  // measurement data: constants in dual numbers
//     double sqrt_weight_;
//   };
//
// `TemplatedFactor<Derived, kDim>` supplies the rest: the two `evaluate` overrides of
// `SolverFactor`, which check that the residual buffer has kDim entries and call
// `Derived::residual<T>` with T = double (residual values) and T = Dual (Jacobian
// rows), so both evaluations run the same template and their values agree. The
// factor's dimension is its template argument (`kResidualDim`); a factor of the
// problem description takes it from its record (`ir::ReprojPoint::kResidualDim`).
// The parameter blocks arrive in the residual block's slot order, each as long as the
// block's stored values; reading past the list or a block is the factor's own
// business (the library's residual models read through checked views).
//
// The solver layer evaluates a factor twice per Jacobian evaluation: once in plain
// doubles for the residual values, once in dual numbers whose gradients it has seeded
// with the tangent coordinates of the free blocks, from which it reads the Jacobian
// rows. Both evaluations must perform the same operations so that their values agree.
//
// Batches. Residual blocks that read the same parameter blocks in the same slot order
// (the points of one view: same camera, same pose) can be handed to the solver layer as
// one `BatchFactor`, which evaluates them together: whatever they share (the pose's
// rotation and its derivatives) is computed once per batch instead of once per block.
// The problem description still has one residual block per observed point; which
// blocks form a batch is decided when a description is compiled. A plain factor is a
// batch of one (`SingleFactorBatch`).
//
// Factors hold their measurement data by value, keep no mutable state and are called
// concurrently from the worker threads; they report no errors (degenerate geometry is
// a residual value, a wrongly wired block list an internal fault).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "core/fault.hpp"
#include "optim/autodiff/dual.hpp"

namespace lumetra_optim::solver {

// The parameter blocks of one residual block, in slot order.
template <class T>
using BlockList = std::span<const std::span<const T>>;

class SolverFactor {
 public:
  virtual ~SolverFactor() = default;

  // `residual` has the residual block's dimension.
  virtual void evaluate(BlockList<double> params, std::span<double> residual) const = 0;
  virtual void evaluate(BlockList<autodiff::Dual> params, std::span<autodiff::Dual> residual) const = 0;
};

// The solver-facing half of a factor whose residual has kDim values and is written by
// `template <class T> void Derived::residual(BlockList<T>, std::span<T, kDim>) const`.
template <class Derived, std::size_t kDim>
class TemplatedFactor : public SolverFactor {
 public:
  static constexpr std::size_t kResidualDim = kDim;

  void evaluate(BlockList<double> params, std::span<double> residual) const final { eval(params, residual); }
  void evaluate(BlockList<autodiff::Dual> params,
                std::span<autodiff::Dual> residual) const final { eval(params, residual); }

 private:
  template <class T>
  void eval(BlockList<T> params, std::span<T> residual) const {
    if (residual.size() != kDim) {
      lumetra_core::fault("factor of dimension {} asked to fill a residual of length {}", kDim, residual.size());
    }
    static_cast<const Derived&>(*this).residual(params, std::span<T, kDim>(residual.data(), kDim));
  }
};

// A run of residual blocks of equal dimension that read the same parameter blocks in
// the same slot order, evaluated together. Its rows are the blocks' residual values,
// block after block.
class BatchFactor {
 public:
  virtual ~BatchFactor() = default;

  // Number of residual blocks and the dimension of each.
  virtual std::size_t size() const = 0;
  virtual std::size_t residual_dim() const = 0;
  std::size_t rows() const { return size() * residual_dim(); }

  // Residual values of every block (`rows()` of them).
  virtual void evaluate(BlockList<double> params, std::span<double> residuals) const = 0;
  // The residual values at `params` and their derivatives with respect to the `columns`
  // gradient entries the solver layer seeded into `seeded` (the same blocks as dual
  // numbers whose values are those of `params` up to rounding): `jacobian` is
  // rows() × columns, row-major.
  virtual void linearize(BlockList<double> params, BlockList<autodiff::Dual> seeded, std::size_t columns,
                         std::span<double> residuals, std::span<double> jacobian) const = 0;

  // Rough cost of one `linearize` and of one `evaluate`, in nanoseconds: the solver
  // layer keeps an evaluation on the calling thread when the whole of it is too small
  // to pay for waking the worker threads.
  virtual double linearize_cost_ns() const = 0;
  virtual double evaluate_cost_ns() const = 0;
};

// A batch made of the residual blocks at the front of a run, and how many it took;
// {null, 0} when the run's first block is not one a batch takes.
struct FactorBatch {
  std::unique_ptr<const BatchFactor> factor;
  std::size_t taken = 0;
};

// One factor as a batch of one: values from the plain evaluation, rows from the
// gradients of the dual one.
class SingleFactorBatch final : public BatchFactor {
 public:
  SingleFactorBatch(std::unique_ptr<const SolverFactor> factor, std::size_t residual_dim);

  std::size_t size() const override { return 1; }
  std::size_t residual_dim() const override { return dim_; }
  void evaluate(BlockList<double> params, std::span<double> residuals) const override;
  void linearize(BlockList<double> params, BlockList<autodiff::Dual> seeded, std::size_t columns,
                 std::span<double> residuals, std::span<double> jacobian) const override;
  double linearize_cost_ns() const override { return 3000.0 * static_cast<double>(dim_); }
  double evaluate_cost_ns() const override { return 300.0 * static_cast<double>(dim_); }


 private:
  std::unique_ptr<const SolverFactor> factor_;
  std::size_t dim_;
};

}  // namespace lumetra_optim::solver
