// Factor adapters of the two laser residual families.
//
//   NllsLaserLineFactor<D, S>    LaserLineDistance   r = laser_line_distance_model_generic
//   NllsLaserPlaneFactor<D, S>   LaserPointToPlane   r = laser_point_to_plane_model_generic
//
// Both hold the block's laser chain, laser pixel and weight and return one value, the
// residual model of their kernel pair (laserline.hpp); a degenerate geometry gives the
// model's penalty value, a constant without gradient.
#pragma once

#include <array>
#include <span>

#include "optim/residuals/adapter.hpp"
#include "optim/ir.hpp"
#include "optim/residuals/kernel_view.hpp"
#include "optim/residuals/laserline.hpp"

namespace lumetra_optim::backend::nlls_backend {

namespace laser_detail {

// The data and evaluation shared by both laser families; `Model` supplies the
// residual model for a scalar type.
template <class Model, class D, class S>
class LaserFactor : public solver::SolverFactor {
 public:
  static constexpr std::size_t kResidualDim = 1;

  LaserFactor(const ir::LaserChain& chain, const Eigen::Vector2d& laser_pixel, double weight)
      : chain_(chain), laser_pixel_{laser_pixel[0], laser_pixel[1]}, weight_(weight) {}

  void evaluate(solver::BlockList<double> params, std::span<double> residual) const override {
    eval(params, residual);
  }
  void evaluate(solver::BlockList<Dual> params, std::span<Dual> residual) const override { eval(params, residual); }

 private:
  template <class T>
  void eval(solver::BlockList<T> params, std::span<T> residual) const {
    check_residual_size(residual, kResidualDim);
    residual[0] = Model::template evaluate<D, S, T>(chain_, params, laser_pixel_, weight_);
  }

  ir::LaserChain chain_;
  std::array<double, 2> laser_pixel_;
  double weight_;
};

struct LineModel {
  template <class D, class S, class T>
  static T evaluate(const ir::LaserChain& chain, solver::BlockList<T> params, const std::array<double, 2>& pixel,
                    double weight) {
    return factors::laserline::laser_line_distance_model_generic<D, S, T>(chain, params, pixel, weight);
  }
};

struct PlaneModel {
  template <class D, class S, class T>
  static T evaluate(const ir::LaserChain& chain, solver::BlockList<T> params, const std::array<double, 2>& pixel,
                    double weight) {
    return factors::laserline::laser_point_to_plane_model_generic<D, S, T>(chain, params, pixel, weight);
  }
};

}  // namespace laser_detail

template <class D, class S>
class NllsLaserLineFactor final : public laser_detail::LaserFactor<laser_detail::LineModel, D, S> {
 public:
  using laser_detail::LaserFactor<laser_detail::LineModel, D, S>::LaserFactor;
};

template <class D, class S>
class NllsLaserPlaneFactor final : public laser_detail::LaserFactor<laser_detail::PlaneModel, D, S> {
 public:
  using laser_detail::LaserFactor<laser_detail::PlaneModel, D, S>::LaserFactor;
};

template <>
struct AdapterFamily<ir::LaserLineDistance> {
  static constexpr bool kAvailable = true;
  template <class F = ir::LaserLineDistance>
  static FactorPtr make(const F& f) {
    return make_camera_adapter<NllsLaserLineFactor>(f.camera, f.chain, f.laser_pixel, f.weight);
  }
};

template <>
struct AdapterFamily<ir::LaserPointToPlane> {
  static constexpr bool kAvailable = true;
  template <class F = ir::LaserPointToPlane>
  static FactorPtr make(const F& f) {
    return make_camera_adapter<NllsLaserPlaneFactor>(f.camera, f.chain, f.laser_pixel, f.weight);
  }
};

}  // namespace lumetra_optim::backend::nlls_backend
