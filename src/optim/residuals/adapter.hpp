// Factor adapters: the residual blocks of a problem description as solver factors.
//
// Each adapter holds a copy of one residual block's data and evaluates its residual
// model through the solver layer's factor interface (a `TemplatedFactor`, which runs
// the adapter's one `residual` template in plain doubles and in dual numbers). The
// camera families are class templates over a distortion kernel D and a sensor kernel
// S, so the camera model is fixed by the adapter's type: the choice is made once, when
// the adapter is built (`make_camera_adapter`), and an evaluation never branches on
// the model.
//
//   NllsReprojFactor<D, S>       ReprojPoint        r ∈ R², u first (pinhole projection)
//   NllsLaserLineFactor<D, S>    LaserLineDistance  r ∈ R¹   (adapter_laser.hpp)
//   NllsLaserPlaneFactor<D, S>   LaserPointToPlane  r ∈ R¹   (adapter_laser.hpp)
//   NllsSe3TangentPriorFactor    Se3TangentPrior    r_i = w_i · x_i, i < 6
//
// Every adapter is built from its factor record and takes its residual dimension
// from it. Its `residual` only forwards to the residual model and is expanded into the
// base's two evaluations (always_inline): the adapter adds no call level around the
// model, and the compiler's inlining of the kernel chains that all adapters share in
// the factory's translation unit stays as it was before the base existed (measured
// with callgrind on bench/planar_problem; without it the chains cost about 1% more). The parameter blocks arrive in the residual block's slot order (camera
// slots, then the chain's). The adapters trust the description's validation for the
// number and length of the blocks; a list that does not fit is an internal fault
// raised by the residual models' checked reads, never an out-of-range access.
//
// `AdapterFamily<F>` maps a factor record F of the description to its adapter: a
// camera family names its adapter template (`Adapter<D, S>`), whose kernel pair
// `make_camera_adapter` picks from the record's camera; the prior names its adapter
// class. The factory (factor_factory.hpp) visits the factor kind and asks the family,
// so a new family slots in by specialising the trait.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "optim/autodiff/dual.hpp"
#include "optim/autodiff/param_view.hpp"
#include "optim/ir.hpp"
#include "optim/residuals/kernel_camera.hpp"
#include "optim/residuals/reprojection.hpp"
#include "optim/solver/factor.hpp"

namespace lumetra_optim::residuals {

using FactorPtr = std::unique_ptr<const solver::SolverFactor>;

// Weighted reprojection of one target point through the pinhole projection, D and S.
template <class D, class S>
class NllsReprojFactor final : public solver::TemplatedFactor<NllsReprojFactor<D, S>, ir::ReprojPoint::kResidualDim> {
  static_assert(DistortionKernel<D> && SensorKernel<S>);

 public:
  explicit NllsReprojFactor(const ir::ReprojPoint& f)
      : chain_(f.chain),
        target_point_{f.target_point[0], f.target_point[1], f.target_point[2]},
        pixel_{f.pixel[0], f.pixel[1]},
        weight_(f.weight) {}

  template <class T>
  [[gnu::always_inline]] void residual(solver::BlockList<T> params, std::span<T, 2> r) const {
    const std::array<T, 2> v =
        reproj_residual_model_generic<PinholeKernel, D, S, T>(
            chain_, params, target_point_, pixel_, weight_);
    r[0] = v[0];
    r[1] = v[1];
  }

  const ir::ReprojChain& chain() const { return chain_; }

 private:
  ir::ReprojChain chain_;
  std::array<double, 3> target_point_;
  std::array<double, 2> pixel_;
  double weight_;
};

// Prior on a six-value robot-pose correction [ω, ρ]: r_i = w_i · x_i. In dual numbers
// each product scales the value and the whole gradient of x_i by the plain weight.
class NllsSe3TangentPriorFactor final
    : public solver::TemplatedFactor<NllsSe3TangentPriorFactor, ir::Se3TangentPrior::kResidualDim> {
 public:
  explicit NllsSe3TangentPriorFactor(const ir::Se3TangentPrior& f) : weights_(f.weights) {}

  template <class T>
  [[gnu::always_inline]] void residual(solver::BlockList<T> params, std::span<T, 6> r) const {
    const autodiff::ParamView<T> x(autodiff::block_at(params, 0));
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = weights_[i] * x[i];
  }

  const std::array<double, 6>& weights() const { return weights_; }

 private:
  std::array<double, 6> weights_;
};

// Builds Adapter<D, S>(record) for the kernel pair the record's camera names: D is the
// kernel of the camera's distortion model (found through the model list), S the
// tilted or the identity sensor. The one place where a camera description becomes
// types.
template <template <class, class> class Adapter, class F>
FactorPtr make_camera_adapter(const F& record) {
  const ir::CameraModelDesc& camera = record.camera;
  return ir::visit_model(camera.distortion, [&]<class M>() -> FactorPtr {
    using D = KernelFor<M>;
    if (camera.tilted_sensor) return std::make_unique<const Adapter<D, Scheimpflug2Kernel>>(record);
    return std::make_unique<const Adapter<D, IdentitySensorKernel>>(record);
  });
}

// The adapter family of a factor record of the description. A specialisation states
// whether its adapters exist in this build (`kAvailable`) and names them: a camera
// family its template `Adapter<D, S>`, any other family its class `Adapter`. An
// unavailable family is never instantiated.
template <class F>
struct AdapterFamily {
  static constexpr bool kAvailable = false;
};

template <>
struct AdapterFamily<ir::ReprojPoint> {
  static constexpr bool kAvailable = true;
  template <class D, class S>
  using Adapter = NllsReprojFactor<D, S>;
};

template <>
struct AdapterFamily<ir::Se3TangentPrior> {
  static constexpr bool kAvailable = true;
  using Adapter = NllsSe3TangentPriorFactor;
};

// The adapter of one factor record, or null when its family has none in this build.
template <class F>
FactorPtr make_adapter(const F& record) {
  using Family = AdapterFamily<F>;
  if constexpr (!Family::kAvailable) {
    return nullptr;
  } else if constexpr (requires { record.camera; }) {
    return make_camera_adapter<Family::template Adapter>(record);
  } else {
    return std::make_unique<const typename Family::Adapter>(record);
  }
}

}  // namespace lumetra_optim::residuals
