// Factor adapters of the two laser residual families.
//
//   NllsLaserLineFactor<D, S>    LaserLineDistance   r = laser_line_distance_model_generic
//   NllsLaserPlaneFactor<D, S>   LaserPointToPlane   r = laser_point_to_plane_model_generic
//
// Both hold the block's laser chain, laser pixel and weight and return one value (their
// records' kResidualDim), the residual model of their kernel pair (laser.hpp); a
// degenerate geometry gives the model's penalty value, a constant without gradient.
// They are built exactly as the reprojection adapters are: `make_camera_adapter` visits
// the camera's distortion model in the model list and picks the tilted or the identity
// sensor, so all ten kernel pairs of each family exist without a switch of their own.
//
// What a laser residual model provides. One function template per family in namespace
// `lumetra_optim::residuals::laserline`:
//
//   template <class D, class S, class T>
//   T model(const ir::LaserChain& chain, autodiff::BlockList<T> blocks,
//           const std::array<double, 2>& laser_pixel, double weight);
//
//   * D is a `DistortionKernel`, S a `SensorKernel` (kernel_camera.hpp); T is double or
//     Dual, and one template serves both, performing the same operations in the same
//     grouping so that plain and dual values agree.
//   * `blocks` holds the residual block's parameter blocks in slot order: intrinsics
//     [fx, fy, cx, cy]; D's block when D::USES_BLOCK; S's block [tilt_x, tilt_y] when
//     S::USES_BLOCK (`split_camera_blocks` separates them); then the
//     chain's slots (`ir::LaserChain::slots()`). Reads go through `ParamView` /
//     `block_at`, so a miswired list is an internal fault.
//   * The laser pixel and the weight are factor data: constants without gradient; the
//     weight w enters as the factor √w.
//   * The result is the residual value. Degenerate geometry returns the penalty
//     constant as a constant (no gradient, not multiplied by √w); non-finite inputs
//     propagate. No error is reported and no state is kept: the adapters are called
//     concurrently from the solver's worker threads.
// A third laser family is one more such function, a model type below naming it, a
// factor record with its kResidualDim, and an `AdapterFamily` entry.
#pragma once

#include <array>
#include <span>

#include "optim/autodiff/param_view.hpp"
#include "optim/ir.hpp"
#include "optim/residuals/adapter.hpp"
#include "optim/residuals/laser.hpp"
#include "optim/solver/factor.hpp"

namespace lumetra_optim::residuals {

namespace laser_detail {

// The residual models as types, so that one adapter template serves both families.
struct LineDistance {
  template <class D, class S, class T>
  static T residual(const ir::LaserChain& chain, solver::BlockList<T> params, const std::array<double, 2>& pixel,
                    double weight) {
    return laser_line_distance_model_generic<D, S, T>(chain, params, pixel, weight);
  }
};

struct PointToPlane {
  template <class D, class S, class T>
  static T residual(const ir::LaserChain& chain, solver::BlockList<T> params, const std::array<double, 2>& pixel,
                    double weight) {
    return laser_point_to_plane_model_generic<D, S, T>(chain, params, pixel, weight);
  }
};

// The adapter of a laser record R (its chain, laser pixel and weight) over the residual
// model `Model`.
template <class R, class Model, class D, class S>
class LaserAdapter final : public solver::TemplatedFactor<LaserAdapter<R, Model, D, S>, R::kResidualDim> {
 public:
  explicit LaserAdapter(const R& f)
      : chain_(f.chain), laser_pixel_{f.laser_pixel[0], f.laser_pixel[1]}, weight_(f.weight) {}

  template <class T>
  [[gnu::always_inline]] void residual(solver::BlockList<T> params, std::span<T, 1> r) const {
    r[0] = Model::template residual<D, S, T>(chain_, params, laser_pixel_, weight_);
  }

 private:
  ir::LaserChain chain_;
  std::array<double, 2> laser_pixel_;
  double weight_;
};

}  // namespace laser_detail

// Distance of the laser pixel from the image of the laser line.
template <class D, class S>
using NllsLaserLineFactor = laser_detail::LaserAdapter<ir::LaserLineDistance, laser_detail::LineDistance, D, S>;

// Signed distance of the back-projected laser pixel from the laser plane.
template <class D, class S>
using NllsLaserPlaneFactor = laser_detail::LaserAdapter<ir::LaserPointToPlane, laser_detail::PointToPlane, D, S>;

template <>
struct AdapterFamily<ir::LaserLineDistance> {
  static constexpr bool kAvailable = true;
  template <class D, class S>
  using Adapter = NllsLaserLineFactor<D, S>;
};

template <>
struct AdapterFamily<ir::LaserPointToPlane> {
  static constexpr bool kAvailable = true;
  template <class D, class S>
  using Adapter = NllsLaserPlaneFactor<D, S>;
};

}  // namespace lumetra_optim::residuals
