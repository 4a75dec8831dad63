// The reprojection residuals of one view, evaluated together.
//
// The points of a view read the same blocks (the camera's, then the chain's) and differ
// only in their target point, observed pixel and weight. `NllsReprojBatch<D, S>`
// evaluates them as the solver layer's batch (solver/factor.hpp):
//
//   1. the chain, once: camera_se3_target = (R, t) of the chain's blocks
//      (`reproj_chain_pose`); in the linearisation with the solver's seeded dual
//      numbers, which gives ∂R/∂x and ∂t/∂x for the chain's columns x;
//   2. per point: p_c = R·p + t, and its derivative ∂p_c/∂x = Σ_k p_k·∂R_{:,k}/∂x + ∂t/∂x;
//   3. per point: the camera half of the residual (`camera_residual`: projection, D, S,
//      intrinsics) on dual numbers of a compile-time size — one seed per coordinate of
//      p_c and per value of the camera blocks, 7 to 18 in all — so the kernels never
//      touch a gradient longer than the camera has values;
//   4. per point: the chain rule, ∂r/∂x = ∂r/∂p_c·∂p_c/∂x for the chain's columns, and
//      ∂r/∂(camera value)·(that value's seed) for the camera's.
// The values are those of the single-point adapter up to the rounding of composing the
// chain (step 1) instead of moving each point through it; the derivatives are those of
// the same formulas. The plain evaluation takes steps 1–3 on doubles.
//
// The residual of each point is r = √w·(observed − predicted), u first, as the adapter
// `NllsReprojFactor<D, S>` (adapter.hpp) computes it for one point.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "optim/ir.hpp"
#include "optim/residuals/dual.hpp"
#include "optim/residuals/kernel_camera.hpp"
#include "optim/residuals/kernel_view.hpp"
#include "optim/residuals/pose_chain.hpp"
#include "optim/residuals/reprojection.hpp"
#include "optim/residuals/se3.hpp"
#include "optim/solver/factor.hpp"

namespace lumetra_optim::backend::nlls_backend {

// The measurement of one point of a batch.
struct ReprojMeasurement {
  std::array<double, 3> target_point;
  std::array<double, 2> pixel;
  double weight;
};

template <class D, class S>
class NllsReprojBatch final : public solver::BatchFactor {
  static_assert(factors::camera_kernels::DistortionKernel<D> && factors::camera_kernels::SensorKernel<S>);
  using Pinhole = factors::camera_kernels::PinholeKernel;

 public:
  // Values of the camera blocks: intrinsics, D's block, S's block.
  static constexpr std::size_t kDistortionValues = D::USES_BLOCK ? D::Model::kNumParams : 0;
  static constexpr std::size_t kSensorValues = S::USES_BLOCK ? 2 : 0;
  static constexpr std::size_t kCameraValues = 4 + kDistortionValues + kSensorValues;
  // Seeds of the per-point dual numbers: p_c, then the camera values.
  static constexpr int kSeeds = 3 + static_cast<int>(kCameraValues);
  using Local = DualN<kSeeds>;

  NllsReprojBatch(ir::ReprojChain chain, std::vector<ReprojMeasurement> points)
      : chain_(std::move(chain)), points_(std::move(points)) {}

  std::size_t size() const override { return points_.size(); }
  std::size_t residual_dim() const override { return 2; }
  double linearize_cost_ns() const override { return 2000.0 + 250.0 * static_cast<double>(points_.size()); }
  double evaluate_cost_ns() const override { return 500.0 + 25.0 * static_cast<double>(points_.size()); }

  const ir::ReprojChain& chain() const { return chain_; }
  std::span<const ReprojMeasurement> points() const { return points_; }

  void evaluate(solver::BlockList<double> params, std::span<double> residuals) const override {
    using namespace factors::reprojection_model;
    check_rows(residuals.size());
    const CameraBlocks<double> camera = split_camera_blocks<D, S, double>(params);
    const RigidTransform<double> pose = reproj_chain_pose<double>(chain_, camera.chain);
    const std::array<double, 9> r = rotation_matrix(pose.rotation);
    const Vec3<double>& t = pose.translation;
    for (std::size_t i = 0; i < points_.size(); ++i) {
      const ReprojMeasurement& m = points_[i];
      const Vec3<double> p_c = transform(r, t, m.target_point);
      const std::array<double, 2> v = camera_residual<Pinhole, D, S, double>(p_c, camera, m.pixel, m.weight);
      residuals[2 * i] = v[0];
      residuals[2 * i + 1] = v[1];
    }
  }

  void linearize(solver::BlockList<double> params, solver::BlockList<Dual> seeded, std::size_t columns,
                 std::span<double> residuals, std::span<double> jacobian) const override {
    using namespace factors::reprojection_model;
    (void)params;
    check_rows(residuals.size());
    if (jacobian.size() != residuals.size() * columns) {
      lumetra_core::fault("reprojection batch: {} derivatives for {} rows of {} columns", jacobian.size(),
                          residuals.size(), columns);
    }
    const CameraBlocks<Dual> camera = split_camera_blocks<D, S, Dual>(seeded);

    // 1. The chain once, with its derivatives; the columns it depends on.
    const RigidTransform<Dual> pose = reproj_chain_pose<Dual>(chain_, camera.chain);
    const std::array<Dual, 9> rot = rotation_matrix(pose.rotation);
    std::array<double, 9> r;
    Vec3<double> t;
    for (std::size_t k = 0; k < 9; ++k) r[k] = rot[k].value();
    for (std::size_t k = 0; k < 3; ++k) t[k] = pose.translation[k].value();
    if (columns > static_cast<std::size_t>(Dual::kCapacity)) {
      lumetra_core::fault("reprojection batch: {} columns, more than a dual number carries", columns);
    }
    std::array<int, Dual::kCapacity> active;
    std::size_t na = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      bool any = false;
      for (std::size_t k = 0; k < 9 && !any; ++k) any = rot[k].d(static_cast<int>(c)) != 0.0;
      for (std::size_t k = 0; k < 3 && !any; ++k) any = pose.translation[k].d(static_cast<int>(c)) != 0.0;
      if (any) active[na++] = static_cast<int>(c);
    }
    // ∂R_ik and ∂t_i over the active columns: [12][na], R row-major first.
    std::array<double, 12 * Dual::kCapacity> chain_derivatives;
    for (std::size_t a = 0; a < na; ++a) {
      for (std::size_t k = 0; k < 9; ++k) chain_derivatives[k * na + a] = rot[k].d(active[a]);
      for (std::size_t k = 0; k < 3; ++k) chain_derivatives[(9 + k) * na + a] = pose.translation[k].d(active[a]);
    }

    // The camera values as local seeds 3…, and each one's column (a unit seed), none (a
    // fixed value) or, in general, its gradient.
    std::array<Local, kCameraValues> camera_local;
    std::array<const Dual*, kCameraValues> camera_dual;
    {
      std::size_t e = 0;
      const auto take = [&](const factors::ParamView<Dual>& view, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++e) {
          camera_dual[e] = &view[i];
          camera_local[e] = Local::variable(view[i].value(), kSeeds, 3 + static_cast<int>(e));
        }
      };
      take(camera.intrinsics, 4);
      if constexpr (kDistortionValues > 0) take(camera.distortion.require(D::kAbsentText), kDistortionValues);
      if constexpr (kSensorValues > 0) take(camera.sensor.require(S::kAbsentText), kSensorValues);
    }
    std::array<int, kCameraValues> camera_column;
    bool general = false;
    for (std::size_t e = 0; e < kCameraValues; ++e) {
      camera_column[e] = unit_seed_column(*camera_dual[e], columns);
      if (camera_column[e] == kGeneralSeed) general = true;
    }
    const factors::ParamView<Local> intrinsics(camera_local.data(), 4);
    factors::reprojection_model::CameraBlocks<Local> local;
    local.intrinsics = intrinsics;
    if constexpr (kDistortionValues > 0) local.distortion = factors::ParamView<Local>(camera_local.data() + 4, kDistortionValues);
    if constexpr (kSensorValues > 0) {
      local.sensor = factors::ParamView<Local>(camera_local.data() + 4 + kDistortionValues, kSensorValues);
    }

    std::array<double, 3 * Dual::kCapacity> point_derivatives;
    std::fill(jacobian.begin(), jacobian.end(), 0.0);
    for (std::size_t i = 0; i < points_.size(); ++i) {
      const ReprojMeasurement& m = points_[i];
      // 2. The point in the camera frame and its derivative over the chain's columns.
      const Vec3<double> p_c = transform(r, t, m.target_point);
      const double* d = chain_derivatives.data();
      for (std::size_t row = 0; row < 3; ++row) {
        const double* dr0 = d + (3 * row) * na;
        const double* dr1 = d + (3 * row + 1) * na;
        const double* dr2 = d + (3 * row + 2) * na;
        const double* dt = d + (9 + row) * na;
        double* out = point_derivatives.data() + row * na;
        for (std::size_t a = 0; a < na; ++a) {
          out[a] = ((dr0[a] * m.target_point[0] + dr1[a] * m.target_point[1]) + dr2[a] * m.target_point[2]) + dt[a];
        }
      }
      // 3. The camera half on the local seeds.
      const Vec3<Local> p_local{Local::variable(p_c[0], kSeeds, 0), Local::variable(p_c[1], kSeeds, 1),
                                Local::variable(p_c[2], kSeeds, 2)};
      const std::array<Local, 2> v = camera_residual<Pinhole, D, S, Local>(p_local, local, m.pixel, m.weight);
      // 4. The chain rule into the unit's columns.
      for (std::size_t k = 0; k < 2; ++k) {
        residuals[2 * i + k] = v[k].value();
        double* row = jacobian.data() + (2 * i + k) * columns;
        const double g0 = v[k].d(0), g1 = v[k].d(1), g2 = v[k].d(2);
        const double* p0 = point_derivatives.data();
        const double* p1 = p0 + na;
        const double* p2 = p1 + na;
        for (std::size_t a = 0; a < na; ++a) row[active[a]] += (g0 * p0[a] + g1 * p1[a]) + g2 * p2[a];
        for (std::size_t e = 0; e < kCameraValues; ++e) {
          const double ge = v[k].d(3 + static_cast<int>(e));
          if (camera_column[e] >= 0) {
            row[camera_column[e]] += ge;
          } else if (general && camera_column[e] == kGeneralSeed) {
            for (std::size_t c = 0; c < columns; ++c) row[c] += ge * camera_dual[e]->d(static_cast<int>(c));
          }
        }
      }
    }
  }

 private:
  static constexpr int kNoSeed = -1;
  static constexpr int kGeneralSeed = -2;

  // The column of a value seeded with a unit derivative, kNoSeed for a constant,
  // kGeneralSeed for any other gradient.
  static int unit_seed_column(const Dual& x, std::size_t columns) {
    int found = kNoSeed;
    for (std::size_t c = 0; c < columns; ++c) {
      const double g = x.d(static_cast<int>(c));
      if (g == 0.0) continue;
      if (g != 1.0 || found != kNoSeed) return kGeneralSeed;
      found = static_cast<int>(c);
    }
    return found;
  }

  static factors::reprojection_model::Vec3<double> transform(const std::array<double, 9>& r,
                                                             const factors::reprojection_model::Vec3<double>& t,
                                                             const std::array<double, 3>& p) {
    return {((r[0] * p[0] + r[1] * p[1]) + r[2] * p[2]) + t[0], ((r[3] * p[0] + r[4] * p[1]) + r[5] * p[2]) + t[1],
            ((r[6] * p[0] + r[7] * p[1]) + r[8] * p[2]) + t[2]};
  }

  void check_rows(std::size_t rows) const {
    if (rows != 2 * points_.size()) {
      lumetra_core::fault("reprojection batch of {} points asked for {} values", points_.size(), rows);
    }
  }

  ir::ReprojChain chain_;
  std::vector<ReprojMeasurement> points_;
};

}  // namespace lumetra_optim::backend::nlls_backend
