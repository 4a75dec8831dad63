// Manifolds of parameter blocks, as the solver layer sees them.
//
// A block whose values live on a curved space (a rigid pose, a unit quaternion, a unit
// direction) is optimised in tangent coordinates: the solver works with `tangent_size()`
// free values per block and moves the stored (ambient) values with `plus`:
//
//   plus(x, δ)   the point reached from x along the tangent step δ (retraction);
//   minus(y, x)  the tangent step at x that leads to y (its local inverse).
//
// Invariants every implementation keeps (up to rounding):
//   plus(x, 0) = x                      (for x already on the manifold)
//   minus(x, x) = 0
//   minus(plus(x, δ), x) = δ            for δ within the injectivity radius
//   plus(x, minus(y, x)) = y
//
// Each operation exists for plain doubles and for dual numbers, written once as a
// template in the implementation and forwarded by the four virtual entries. The dual
// `plus` is what the solver layer differentiates: the Jacobian of a residual with
// respect to a block's tangent coordinates is the derivative of r(plus(x, δ)) at δ = 0,
// obtained by seeding δ with unit derivatives (`plus_jacobian` below).
//
// Implementations hold no mutable state: the solver calls them concurrently from its
// worker threads.
#pragma once

#include <cstddef>
#include <span>

#include <Eigen/Core>

#include "optim/autodiff/dual.hpp"

namespace lumetra_optim::solver {

class SolverManifold {
 public:
  virtual ~SolverManifold() = default;

  // Number of tangent coordinates (6 for a pose, 3 for a quaternion, 2 for a direction).
  virtual int tangent_size() const = 0;

  // out = plus(x, delta). `out` has the length of `x`; `delta` has tangent_size() entries.
  virtual void plus(std::span<const double> x, std::span<const double> delta,
                    std::span<double> out) const = 0;
  virtual void plus(std::span<const autodiff::Dual> x, std::span<const autodiff::Dual> delta,
                    std::span<autodiff::Dual> out) const = 0;

  // out = minus(y, x), the step at base point x; `out` has tangent_size() entries.
  virtual void minus(std::span<const double> y, std::span<const double> x,
                     std::span<double> out) const = 0;
  virtual void minus(std::span<const autodiff::Dual> y, std::span<const autodiff::Dual> x,
                     std::span<autodiff::Dual> out) const = 0;

  // Values and derivative of plus(x, δ) at δ = 0: `value` receives plus(x, 0) (length of
  // x) and `jacobian` (x.size() × tangent_size()) the derivative with respect to δ, both
  // from one dual evaluation with a unit seed per tangent coordinate.
  void plus_jacobian(std::span<const double> x, std::span<double> value,
                     Eigen::Ref<Eigen::MatrixXd> jacobian) const;

  // Derivative of minus(y, x) with respect to y at y = x (tangent_size() × x.size()).
  void minus_jacobian(std::span<const double> x, Eigen::Ref<Eigen::MatrixXd> jacobian) const;
};

}  // namespace lumetra_optim::solver
