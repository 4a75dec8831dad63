// Factor adapters: the residual blocks of a problem description as solver factors.
//
// Each adapter holds a copy of one residual block's data and evaluates its residual
// model through the solver layer's factor interface, once in plain doubles and once
// in dual numbers, with the same template. The camera families are class templates
// over a distortion kernel D and a sensor kernel S, so the camera model is fixed by
// the adapter's type: the choice is made once, when the adapter is built
// (`make_camera_adapter`), and an evaluation never branches on the model.
//
//   NllsReprojFactor<D, S>       ReprojPoint        r ∈ R², u first (pinhole projection)
//   NllsLaserLineFactor<D, S>    LaserLineDistance  r ∈ R¹   (adapter_laser.hpp)
//   NllsLaserPlaneFactor<D, S>   LaserPointToPlane  r ∈ R¹   (adapter_laser.hpp)
//   NllsSe3TangentPriorFactor    Se3TangentPrior    r_i = w_i · x_i, i < 6
//
// The parameter blocks arrive in the residual block's slot order (camera slots, then
// the chain's). The adapters trust the description's validation for the number and
// length of the blocks; a list that does not fit is an internal fault raised by the
// residual models' checked reads, never an out-of-range access.
//
// `AdapterFamily<F>` maps a factor record F of the description to the function that
// builds its adapter; the factory (factor_factory.hpp) visits the factor kind and asks
// the family, so a new family slots in by specialising the trait.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "core/fault.hpp"
#include "optim/residuals/dual.hpp"
#include "optim/solver/factor.hpp"
#include "optim/ir.hpp"
#include "optim/residuals/kernel_camera.hpp"
#include "optim/residuals/kernel_view.hpp"
#include "optim/residuals/reprojection.hpp"

namespace lumetra_optim::backend::nlls_backend {

using FactorPtr = std::unique_ptr<const solver::SolverFactor>;

// The residual buffer must have the factor's dimension.
template <class T>
void check_residual_size(std::span<T> residual, std::size_t dim) {
  if (residual.size() != dim) {
    lumetra_core::fault("factor of dimension {} asked to fill a residual of length {}", dim, residual.size());
  }
}

// Weighted reprojection of one target point through the pinhole projection, D and S.
template <class D, class S>
class NllsReprojFactor final : public solver::SolverFactor {
  static_assert(factors::camera_kernels::DistortionKernel<D> && factors::camera_kernels::SensorKernel<S>);

 public:
  static constexpr std::size_t kResidualDim = 2;

  NllsReprojFactor(const ir::ReprojChain& chain, const Eigen::Vector3d& target_point, const Eigen::Vector2d& pixel,
                   double weight)
      : chain_(chain),
        target_point_{target_point[0], target_point[1], target_point[2]},
        pixel_{pixel[0], pixel[1]},
        weight_(weight) {}

  void evaluate(solver::BlockList<double> params, std::span<double> residual) const override {
    eval(params, residual);
  }
  void evaluate(solver::BlockList<Dual> params, std::span<Dual> residual) const override { eval(params, residual); }

  const ir::ReprojChain& chain() const { return chain_; }

 private:
  template <class T>
  void eval(solver::BlockList<T> params, std::span<T> residual) const {
    check_residual_size(residual, kResidualDim);
    const std::array<T, 2> r =
        factors::reprojection_model::reproj_residual_model_generic<factors::camera_kernels::PinholeKernel, D, S, T>(
            chain_, params, target_point_, pixel_, weight_);
    residual[0] = r[0];
    residual[1] = r[1];
  }

  ir::ReprojChain chain_;
  std::array<double, 3> target_point_;
  std::array<double, 2> pixel_;
  double weight_;
};

// Prior on a six-value robot-pose correction [ω, ρ]: r_i = w_i · x_i. In dual numbers
// each product scales the value and the whole gradient of x_i by the plain weight.
class NllsSe3TangentPriorFactor final : public solver::SolverFactor {
 public:
  static constexpr std::size_t kResidualDim = 6;

  explicit NllsSe3TangentPriorFactor(const std::array<double, 6>& weights) : weights_(weights) {}

  void evaluate(solver::BlockList<double> params, std::span<double> residual) const override {
    eval(params, residual);
  }
  void evaluate(solver::BlockList<Dual> params, std::span<Dual> residual) const override { eval(params, residual); }

  const std::array<double, 6>& weights() const { return weights_; }

 private:
  template <class T>
  void eval(solver::BlockList<T> params, std::span<T> residual) const {
    check_residual_size(residual, kResidualDim);
    const factors::ParamView<T> x(factors::block_at(params, 0));
    for (std::size_t i = 0; i < kResidualDim; ++i) residual[i] = weights_[i] * x[i];
  }

  std::array<double, 6> weights_;
};

// Builds Adapter<D, S>(args...) for the kernel pair the camera description names:
// the one place where a distortion kind and the tilt flag become types.
template <template <class, class> class Adapter, class... Args>
FactorPtr make_camera_adapter(const ir::CameraModelDesc& camera, const Args&... args) {
  using namespace factors::camera_kernels;
  const auto with_sensor = [&]<class D>() -> FactorPtr {
    if (camera.tilted_sensor) return std::make_unique<const Adapter<D, Scheimpflug2Kernel>>(args...);
    return std::make_unique<const Adapter<D, IdentitySensorKernel>>(args...);
  };
  switch (camera.distortion) {
    case ir::DistortionKind::None:
      return with_sensor.template operator()<NoDistortionKernel>();
    case ir::DistortionKind::BrownConrady5:
      return with_sensor.template operator()<BrownConrady5Kernel>();
    case ir::DistortionKind::Rational8:
      return with_sensor.template operator()<RationalKernel>();
    case ir::DistortionKind::ThinPrism9:
      return with_sensor.template operator()<ThinPrismKernel>();
    case ir::DistortionKind::Division1:
      return with_sensor.template operator()<DivisionKernel>();
  }
  lumetra_core::fault("no distortion kernel for distortion kind {}", static_cast<int>(camera.distortion));
}

// The adapter family of a factor record of the description. A specialisation states
// whether its adapters exist in this build (`kAvailable`) and builds one adapter from
// the record (`make`, a member template so that an unavailable family is never
// instantiated).
template <class F>
struct AdapterFamily {
  static constexpr bool kAvailable = false;
};

template <>
struct AdapterFamily<ir::ReprojPoint> {
  static constexpr bool kAvailable = true;
  template <class F = ir::ReprojPoint>
  static FactorPtr make(const F& f) {
    return make_camera_adapter<NllsReprojFactor>(f.camera, f.chain, f.target_point, f.pixel, f.weight);
  }
};

template <>
struct AdapterFamily<ir::Se3TangentPrior> {
  static constexpr bool kAvailable = true;
  template <class F = ir::Se3TangentPrior>
  static FactorPtr make(const F& f) {
    return std::make_unique<const NllsSe3TangentPriorFactor>(f.weights);
  }
};

}  // namespace lumetra_optim::backend::nlls_backend
