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
//      intrinsics) on doubles, for the values; its derivatives by hand where they are
//      one product (the pinhole projection, the intrinsics) and, for D and S, from one
//      run of the kernels on dual numbers of a compile-time size with a seed for x, y
//      and each value of D's and S's blocks (2 to 15 in all), so the kernels never
//      touch a gradient longer than that — or by hand, for a distortion kernel that
//      gives them (`distort_with_derivatives`: Brown–Conrady) on an untilted sensor,
//      whose values then stand in for the plain run (the same steps, each run once);
//   4. per point: the chain rule, ∂r/∂x = ∂r/∂p_c·∂p_c/∂x for the chain's columns, and
//      ∂r/∂(camera value)·(that value's seed) for the camera's.
// The values are those of the single-point adapter up to the rounding of composing the
// chain (step 1) instead of moving each point through it, and the same as the plain
// evaluation's (steps 1–3 on doubles) bit for bit; the derivatives are those of the
// same formulas.
//
// The residual of each point is r = √w·(observed − predicted), u first, as the adapter
// `NllsReprojFactor<D, S>` (adapter.hpp) computes it for one point.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "optim/autodiff/dual.hpp"
#include "optim/autodiff/param_view.hpp"
#include "optim/autodiff/se3.hpp"
#include "optim/ir.hpp"
#include "optim/residuals/kernel_camera.hpp"
#include "optim/residuals/pose_chain.hpp"
#include "optim/residuals/reprojection.hpp"
#include "optim/solver/factor.hpp"

namespace lumetra_optim::residuals {

// The measurement of one point of a batch.
struct ReprojMeasurement {
  std::array<double, 3> target_point;
  std::array<double, 2> pixel;
  double weight;
};

template <class D, class S>
class NllsReprojBatch final : public solver::BatchFactor {
  static_assert(DistortionKernel<D> && SensorKernel<S>);
  using Pinhole = PinholeKernel;

 public:
  // Values of the camera blocks: intrinsics, D's block, S's block.
  static constexpr std::size_t kDistortionValues = D::USES_BLOCK ? D::Model::kNumParams : 0;
  static constexpr std::size_t kSensorValues = S::USES_BLOCK ? 2 : 0;
  static constexpr std::size_t kCameraValues = 4 + kDistortionValues + kSensorValues;
  // Seeds of the per-point dual numbers of the kernels: x, y, then D's and S's values.
  static constexpr std::size_t kKernelValues = kDistortionValues + kSensorValues;
  static constexpr int kSeeds = 2 + static_cast<int>(kKernelValues);
  using Local = autodiff::DualN<kSeeds>;
  // D's derivatives by hand (the kernel offers them) when no sensor block follows it.
  static constexpr bool kHandDistortion =
      !S::USES_BLOCK && requires(const autodiff::ParamView<double>& view, std::array<double, 2 * kSeeds>& d) {
        { D::distort_with_derivatives(view, 0.0, 0.0, d) } -> std::same_as<Pair<double>>;
      };

  NllsReprojBatch(ir::ReprojChain chain, std::vector<ReprojMeasurement> points)
      : chain_(std::move(chain)), points_(std::move(points)) {}

  std::size_t size() const override { return points_.size(); }
  std::size_t residual_dim() const override { return 2; }
  double linearize_cost_ns() const override { return 2000.0 + 250.0 * static_cast<double>(points_.size()); }
  double evaluate_cost_ns() const override { return 500.0 + 25.0 * static_cast<double>(points_.size()); }

  void evaluate(solver::BlockList<double> params, std::span<double> residuals) const override {
    using namespace autodiff;
    check_rows(residuals.size());
    const CameraBlocks<double> camera = split_camera_blocks<D, S, double>(params);
    const RigidTransform<double> pose = reproj_chain_pose<double>(chain_, camera.chain);
    const std::array<double, 9> r = rotation_matrix(pose.rotation);
    const Vec3<double>& t = pose.translation;
    const auto to_sensor = S::sensor_map(camera.sensor);
    for (std::size_t i = 0; i < points_.size(); ++i) {
      const ReprojMeasurement& m = points_[i];
      const Vec3<double> p_c = transform(r, t, m.target_point);
      const std::array<double, 2> v = camera_residual_through<Pinhole, D>(p_c, camera, to_sensor, m.pixel, m.weight);
      residuals[2 * i] = v[0];
      residuals[2 * i + 1] = v[1];
    }
  }

  void linearize(solver::BlockList<double> params, solver::BlockList<autodiff::Dual> seeded, std::size_t columns,
                 std::span<double> residuals, std::span<double> jacobian) const override {
    using namespace autodiff;
    check_rows(residuals.size());
    if (jacobian.size() != residuals.size() * columns) {
      lumetra_core::fault("reprojection batch: {} derivatives for {} rows of {} columns", jacobian.size(),
                          residuals.size(), columns);
    }
    const CameraBlocks<double> plain = split_camera_blocks<D, S, double>(params);
    const CameraBlocks<Dual> camera = split_camera_blocks<D, S, Dual>(seeded);
    const ChainLinearization chain = linearize_chain(plain, camera, columns);
    const CameraSeeds seeds = seed_camera(camera, columns);
    const ParamView<Local> distortion_local = seeds.distortion_local();
    // S's map, of the plain values and of the local seeds, prepared once for all points.
    const auto to_sensor = S::sensor_map(plain.sensor);
    [[maybe_unused]] const auto to_sensor_local = S::sensor_map(seeds.sensor_local());

    std::array<double, 3 * Dual::kCapacity> point_derivatives;
    std::fill(jacobian.begin(), jacobian.end(), 0.0);
    for (std::size_t i = 0; i < points_.size(); ++i) {
      const ReprojMeasurement& m = points_[i];
      const Vec3<double> p_c = point_in_camera(chain, m.target_point, point_derivatives);
      const PointLinearization point =
          linearize_camera_half(plain, distortion_local, to_sensor, to_sensor_local, p_c, m);
      residuals[2 * i] = point.residual[0];
      residuals[2 * i + 1] = point.residual[1];
      apply_chain_rule(chain, point_derivatives, point, seeds, columns, jacobian.data() + 2 * i * columns);
    }
  }

 private:
  // Step 1 of the linearisation: the chain once, with its derivatives over the columns
  // it depends on (`active`). The values are those of the plain evaluation.
  struct ChainLinearization {
    std::array<double, 9> r;  // R, row-major
    autodiff::Vec3<double> t;
    std::array<int, autodiff::Dual::kCapacity> active;
    std::size_t na = 0;
    // ∂R_ik and ∂t_i over the active columns: [12][na], R row-major first.
    std::array<double, 12 * autodiff::Dual::kCapacity> derivatives;
  };

  ChainLinearization linearize_chain(const CameraBlocks<double>& plain, const CameraBlocks<autodiff::Dual>& camera,
                                     std::size_t columns) const {
    using namespace autodiff;
    ChainLinearization out;
    const RigidTransform<double> plain_pose = reproj_chain_pose<double>(chain_, plain.chain);
    out.r = rotation_matrix(plain_pose.rotation);
    out.t = plain_pose.translation;
    const RigidTransform<Dual> pose = reproj_chain_pose<Dual>(chain_, camera.chain);
    const std::array<Dual, 9> rot = rotation_matrix(pose.rotation);
    if (columns > static_cast<std::size_t>(Dual::kCapacity)) {
      lumetra_core::fault("reprojection batch: {} columns, more than a dual number carries", columns);
    }
    std::size_t na = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      bool any = false;
      for (std::size_t k = 0; k < 9 && !any; ++k) any = rot[k].d(static_cast<int>(c)) != 0.0;
      for (std::size_t k = 0; k < 3 && !any; ++k) any = pose.translation[k].d(static_cast<int>(c)) != 0.0;
      if (any) out.active[na++] = static_cast<int>(c);
    }
    for (std::size_t a = 0; a < na; ++a) {
      for (std::size_t k = 0; k < 9; ++k) out.derivatives[k * na + a] = rot[k].d(out.active[a]);
      for (std::size_t k = 0; k < 3; ++k) out.derivatives[(9 + k) * na + a] = pose.translation[k].d(out.active[a]);
    }
    out.na = na;
    return out;
  }

  // The camera values (intrinsics, D's, S's) and each one's column (a unit seed), none
  // (a fixed value) or, in general, its gradient. D's and S's values are also the
  // kernels' local seeds 2….
  struct CameraSeeds {
    std::array<const autodiff::Dual*, kCameraValues> dual;
    std::array<Local, (kKernelValues > 0 ? kKernelValues : 1)> kernel_local;
    std::array<int, kCameraValues> column;
    bool general = false;  // some value has a general gradient

    autodiff::ParamView<Local> distortion_local() const {
      if constexpr (kDistortionValues > 0) return autodiff::ParamView<Local>(kernel_local.data(), kDistortionValues);
      return {};
    }
    autodiff::ParamView<Local> sensor_local() const {
      if constexpr (kSensorValues > 0) {
        return autodiff::ParamView<Local>(kernel_local.data() + kDistortionValues, kSensorValues);
      }
      return {};
    }
  };

  static CameraSeeds seed_camera(const CameraBlocks<autodiff::Dual>& camera, std::size_t columns) {
    using namespace autodiff;
    CameraSeeds out;
    std::size_t e = 0;
    const auto take = [&](const ParamView<Dual>& view, std::size_t count, bool local) {
      for (std::size_t i = 0; i < count; ++i, ++e) {
        out.dual[e] = &view[i];
        if (local) out.kernel_local[e - 4] = Local::variable(view[i].value(), kSeeds, 2 + static_cast<int>(e - 4));
      }
    };
    take(camera.intrinsics, 4, false);
    if constexpr (kDistortionValues > 0) take(camera.distortion.require(D::kAbsentText), kDistortionValues, true);
    if constexpr (kSensorValues > 0) take(camera.sensor.require(S::kAbsentText), kSensorValues, true);
    for (std::size_t v = 0; v < kCameraValues; ++v) {
      out.column[v] = unit_seed_column(*out.dual[v], columns);
      if (out.column[v] == kGeneralSeed) out.general = true;
    }
    return out;
  }

  // Step 2: the point in the camera frame and its derivative over the chain's active
  // columns, [3][na] into `derivatives`.
  [[gnu::always_inline]] static autodiff::Vec3<double> point_in_camera(
      const ChainLinearization& chain, const std::array<double, 3>& target_point,
      std::array<double, 3 * autodiff::Dual::kCapacity>& derivatives) {
    const std::size_t na = chain.na;
    const double* d = chain.derivatives.data();
    for (std::size_t row = 0; row < 3; ++row) {
      const double* dr0 = d + (3 * row) * na;
      const double* dr1 = d + (3 * row + 1) * na;
      const double* dr2 = d + (3 * row + 2) * na;
      const double* dt = d + (9 + row) * na;
      double* out = derivatives.data() + row * na;
      for (std::size_t a = 0; a < na; ++a) {
        out[a] = ((dr0[a] * target_point[0] + dr1[a] * target_point[1]) + dr2[a] * target_point[2]) + dt[a];
      }
    }
    return transform(chain.r, chain.t, target_point);
  }

  // What step 3 gives for one point: its residual, and the derivatives of r_u and r_v
  // over p_c and over the camera values.
  struct PointLinearization {
    std::array<double, 2> residual;
    std::array<double, 3> gpu, gpv;
    std::array<double, kCameraValues> gu, gv;
  };

  // Step 3: the values as the plain evaluation computes them; the derivatives: the
  // projection (x, y) = (X, Y)/Z by hand (none through a clamped depth), D and S on the
  // local seeds, u = fx·xs + cx and v = fy·ys + cy by hand, r = √w·(observed − ·).
  template <class SensorMap, class LocalSensorMap>
  [[gnu::always_inline]] static PointLinearization linearize_camera_half(
      const CameraBlocks<double>& plain, const autodiff::ParamView<Local>& distortion_local,
      const SensorMap& to_sensor, [[maybe_unused]] const LocalSensorMap& to_sensor_local,
      const autodiff::Vec3<double>& p_c, const ReprojMeasurement& m) {
    PointLinearization out;
    const double fx = plain.intrinsics[0], fy = plain.intrinsics[1];
    const bool clamped = !(p_c[2] > 1e-12);
    const double z = clamped ? 1e-12 : p_c[2];
    const double x = p_c[0] / z, y = p_c[1] / z;
    // (xs, ys) and their derivatives over (x, y, D's and S's values): row xs, row ys.
    // (x, y) are the projection's, and the hand-derived distortion, like the dual
    // numbers' values, returns the kernel's own values: the steps of
    // `camera_residual`, each run once.
    double xs, ys;
    std::array<double, 2 * kSeeds> ds;
    if constexpr (kHandDistortion) {
      const auto [xd, yd] = D::distort_with_derivatives(plain.distortion, x, y, ds);
      const auto [xl, yl] = to_sensor(xd, yd);
      xs = xl;
      ys = yl;
    } else {
      const auto [xd, yd] = D::distort(distortion_local, Local::variable(x, kSeeds, 0), Local::variable(y, kSeeds, 1));
      const auto [xl, yl] = to_sensor_local(xd, yd);
      xs = xl.value();
      ys = yl.value();
      for (int k = 0; k < kSeeds; ++k) {
        ds[static_cast<std::size_t>(k)] = xl.d(k);
        ds[static_cast<std::size_t>(kSeeds + k)] = yl.d(k);
      }
    }
    out.residual = pixel_residual<double>(plain.intrinsics, xs, ys, m.pixel, m.weight);
    const double* dxs = ds.data();
    const double* dys = ds.data() + kSeeds;
    const double s = std::sqrt(m.weight);
    const double su = -s * fx, sv = -s * fy;
    // ∂r/∂p_c through ∂(x, y)/∂p_c = [1/z 0 −x/z; 0 1/z −y/z].
    const double iz = 1.0 / z;
    const double u_x = su * dxs[0], u_y = su * dxs[1], v_x = sv * dys[0], v_y = sv * dys[1];
    out.gpu = {u_x * iz, u_y * iz, clamped ? 0.0 : -(u_x * x + u_y * y) * iz};
    out.gpv = {v_x * iz, v_y * iz, clamped ? 0.0 : -(v_x * x + v_y * y) * iz};
    out.gu[0] = -s * xs;
    out.gu[1] = 0.0;
    out.gu[2] = -s;
    out.gu[3] = 0.0;
    out.gv[0] = 0.0;
    out.gv[1] = -s * ys;
    out.gv[2] = 0.0;
    out.gv[3] = -s;
    for (std::size_t e = 4; e < kCameraValues; ++e) {
      out.gu[e] = su * dxs[e - 2];
      out.gv[e] = sv * dys[e - 2];
    }
    return out;
  }

  // Step 4: the chain rule into the point's two rows of the unit's columns: ∂r/∂p_c·
  // ∂p_c/∂x for the chain's columns, ∂r/∂(camera value)·(that value's seed) for the
  // camera's.
  [[gnu::always_inline]] static void apply_chain_rule(
      const ChainLinearization& chain, const std::array<double, 3 * autodiff::Dual::kCapacity>& point_derivatives,
      const PointLinearization& point, const CameraSeeds& seeds, std::size_t columns, double* rows) {
    const std::size_t na = chain.na;
    const double* p0 = point_derivatives.data();
    const double* p1 = p0 + na;
    const double* p2 = p1 + na;
    for (std::size_t k = 0; k < 2; ++k) {
      double* row = rows + k * columns;
      const std::array<double, 3>& gp = k == 0 ? point.gpu : point.gpv;
      const std::array<double, kCameraValues>& gc = k == 0 ? point.gu : point.gv;
      for (std::size_t a = 0; a < na; ++a) row[chain.active[a]] += (gp[0] * p0[a] + gp[1] * p1[a]) + gp[2] * p2[a];
      for (std::size_t e = 0; e < kCameraValues; ++e) {
        if (seeds.column[e] >= 0) {
          row[seeds.column[e]] += gc[e];
        } else if (seeds.general && seeds.column[e] == kGeneralSeed) {
          for (std::size_t c = 0; c < columns; ++c) row[c] += gc[e] * seeds.dual[e]->d(static_cast<int>(c));
        }
      }
    }
  }

  static constexpr int kNoSeed = -1;
  static constexpr int kGeneralSeed = -2;

  // The column of a value seeded with a unit derivative, kNoSeed for a constant,
  // kGeneralSeed for any other gradient.
  static int unit_seed_column(const autodiff::Dual& x, std::size_t columns) {
    int found = kNoSeed;
    for (std::size_t c = 0; c < columns; ++c) {
      const double g = x.d(static_cast<int>(c));
      if (g == 0.0) continue;
      if (g != 1.0 || found != kNoSeed) return kGeneralSeed;
      found = static_cast<int>(c);
    }
    return found;
  }

  static autodiff::Vec3<double> transform(const std::array<double, 9>& r,
                                          const autodiff::Vec3<double>& t,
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

}  // namespace lumetra_optim::residuals
