#include "linear/homography_decomp.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/linalg.hpp"
#include "core/parallel.hpp"
#include "geometry/homography.hpp"
#include "core/mat3.hpp"
#include "linear/math.hpp"
#include "linear/zhang_intrinsics.hpp"

namespace lumetra_linear::scheimpflug_init {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2⁻⁵²
constexpr double kSqrt2 = 1.4142135623730951;

// Duplicate tolerances: tilts in radians, intrinsics in pixels.
constexpr double kSameTilt = 1e-12;
constexpr double kSameIntrinsic = 1e-9;

// Levenberg–Marquardt settings of one start (see the header).
constexpr std::size_t kMaxIterations = 24;
constexpr double kFiniteDiffStep = 1e-5;
constexpr double kFiniteDiffSpan = 2e-5;
constexpr double kInitialDamping = 1e-6;
constexpr double kMinDamping = 1e-12;
constexpr double kMaxDamping = 1e6;
constexpr double kDampingDecrease = 0.3;
constexpr double kDampingIncrease = 10.0;
constexpr double kMaxStep = 0.25;
constexpr double kSmallStep = 1e-8;

// The normalising size of a symmetric matrix given by its six distinct entries.
double symmetric_size(double m00, double m01, double m02, double m11, double m12, double m22) {
  return 2.0 * std::sqrt(m01 * m01 + m02 * m02 + m12 * m12) + std::sqrt(m00 * m00 + m11 * m11 + m22 * m22);
}

double cost_of(const ConicResidual& r) { return r.squaredNorm(); }

}  // namespace

bool is_duplicate_candidate(const CandidateSeed& a, const CandidateSeed& b) {
  return std::abs(a.sensor.tilt_x - b.sensor.tilt_x) < kSameTilt &&
         std::abs(a.sensor.tilt_y - b.sensor.tilt_y) < kSameTilt &&
         std::abs(a.intrinsics.fx - b.intrinsics.fx) < kSameIntrinsic &&
         std::abs(a.intrinsics.fy - b.intrinsics.fy) < kSameIntrinsic &&
         std::abs(a.intrinsics.cx - b.intrinsics.cx) < kSameIntrinsic &&
         std::abs(a.intrinsics.cy - b.intrinsics.cy) < kSameIntrinsic;
}

std::optional<Eigen::Matrix3d> normalize_symmetric_matrix(const Eigen::Matrix3d& m) {
  if (!m.allFinite()) return std::nullopt;
  const double n = symmetric_size(m(0, 0), m(0, 1), m(0, 2), m(1, 1), m(1, 2), m(2, 2));
  if (!std::isfinite(n) || n <= kEpsilon) return std::nullopt;
  return Eigen::Matrix3d(m / n);
}

std::optional<ConicResidual> conic_residual(const CandidateSeed& candidate, const Eigen::Matrix3d& target) {
  const lumetra_core::HomographySensor sensor = candidate.sensor.compile();
  const Eigen::Matrix3d a = candidate.intrinsics.k_matrix() * sensor.h;
  // Adjugate over determinant: only an exactly zero determinant is refused.
  const auto a_inv = lumetra_core::invert3(a);
  if (!a_inv) return std::nullopt;
  // ω_ij = Σ_k (A⁻¹)_ki·(A⁻¹)_kj.
  const Eigen::Matrix3d omega = a_inv->transpose() * (*a_inv);
  const double w00 = omega(0, 0), w01 = omega(0, 1), w02 = omega(0, 2);
  const double w11 = omega(1, 1), w12 = omega(1, 2), w22 = omega(2, 2);
  for (double w : {w00, w01, w02, w11, w12, w22}) {
    if (!std::isfinite(w)) return std::nullopt;
  }
  const double n = symmetric_size(w00, w01, w02, w11, w12, w22);
  if (!std::isfinite(n) || n <= kEpsilon) return std::nullopt;
  ConicResidual r;
  r << w00 / n - target(0, 0), kSqrt2 * (w01 / n - target(0, 1)), w11 / n - target(1, 1),
      kSqrt2 * (w02 / n - target(0, 2)), kSqrt2 * (w12 / n - target(1, 2)), w22 / n - target(2, 2);
  return r;
}

error::Result<Eigen::Matrix3d> target_conic_from_homographies(std::span<const Eigen::Matrix3d> homographies) {
  // Zhang's constraints on b = (B11, B12, B22, B13, B23, B33), two rows per view:
  // h₁ᵀBh₂ = 0 and h₁ᵀBh₁ − h₂ᵀBh₂ = 0, h₁ = a and h₂ = b the first two columns.
  const auto n = static_cast<Eigen::Index>(homographies.size());
  Eigen::MatrixXd v(2 * n, 6);
  for (Eigen::Index i = 0; i < n; ++i) {
    const Eigen::Matrix3d& h = homographies[static_cast<std::size_t>(i)];
    const double a1 = h(0, 0), a2 = h(1, 0), a3 = h(2, 0);
    const double b1 = h(0, 1), b2 = h(1, 1), b3 = h(2, 1);
    v.row(2 * i) << a1 * b1, a1 * b2 + a2 * b1, a2 * b2, a1 * b3 + a3 * b1, a2 * b3 + a3 * b2, a3 * b3;
    v.row(2 * i + 1) << a1 * a1 - b1 * b1, 2.0 * a1 * a2 - 2.0 * b1 * b2, a2 * a2 - b2 * b2,
        2.0 * a1 * a3 - 2.0 * b1 * b3, 2.0 * a2 * a3 - 2.0 * b2 * b3, a3 * a3 - b3 * b3;
  }
  const auto null = lumetra_core::linalg::null_space(v);
  if (!null) return std::unexpected(error::Error::singular());
  Eigen::VectorXd b = null->vector;
  // The null vector's sign is arbitrary; the conic of a real camera has B33 > 0.
  if (b[5] < 0.0) b = -b;
  Eigen::Matrix3d conic;
  conic << b[0], b[1], b[3],  //
      b[1], b[2], b[4],       //
      b[3], b[4], b[5];
  auto normalized = normalize_symmetric_matrix(conic);
  if (!normalized) {
    return std::unexpected(error::Error::numerical("Scheimpflug init absolute conic estimate is non-finite"));
  }
  return *normalized;
}

std::optional<CandidateSeed> map_tilt_params(const TiltParams& p, double scale, double max_abs_tilt) {
  CandidateSeed c;
  c.intrinsics.fx = std::exp(p[0]);
  c.intrinsics.fy = std::exp(p[1]);
  c.intrinsics.cx = scale * p[2];
  c.intrinsics.cy = scale * p[3];
  c.intrinsics.skew = 0.0;
  // std::clamp keeps a NaN as NaN, which the finiteness test below rejects.
  c.sensor.tilt_x = std::clamp(p[4], -max_abs_tilt, max_abs_tilt);
  c.sensor.tilt_y = std::clamp(p[5], -max_abs_tilt, max_abs_tilt);
  const auto& k = c.intrinsics;
  const bool valid = std::isfinite(k.fx) && k.fx > 0.0 && std::isfinite(k.fy) && k.fy > 0.0 &&
                     std::isfinite(k.cx) && std::isfinite(k.cy) && std::isfinite(c.sensor.tilt_x) &&
                     std::isfinite(c.sensor.tilt_y);
  if (!valid) return std::nullopt;
  return c;
}

std::optional<CandidateSeed> refine_tilt_start(const TiltParams& p_initial, double scale, double max_abs_tilt,
                                               const Eigen::Matrix3d& target,
                                               const std::function<void(const TiltFitStep&)>& observer) {
  // Residual of p, or empty when p maps to no camera or the camera has no conic.
  auto residual_at = [&](const TiltParams& p) -> std::optional<ConicResidual> {
    const auto c = map_tilt_params(p, scale, max_abs_tilt);
    if (!c) return std::nullopt;
    return conic_residual(*c, target);
  };

  TiltParams p = p_initial;
  auto r0 = residual_at(p);
  if (!r0) return std::nullopt;
  ConicResidual r = *r0;
  double lambda = kInitialDamping;
  std::optional<TiltParams> stopped_at;

  for (std::size_t iteration = 0; iteration < kMaxIterations; ++iteration) {
    // Central differences; the Jacobian is rebuilt every iteration, rejected or not.
    Eigen::Matrix<double, 6, 6> jac;
    for (int k = 0; k < 6; ++k) {
      TiltParams plus = p, minus = p;
      plus[k] += kFiniteDiffStep;
      minus[k] -= kFiniteDiffStep;
      const auto r_plus = residual_at(plus);
      if (!r_plus) return std::nullopt;
      const auto r_minus = residual_at(minus);
      if (!r_minus) return std::nullopt;
      jac.col(k) = (*r_plus - *r_minus) / kFiniteDiffSpan;
    }

    Eigen::Matrix<double, 6, 6> normal = jac.transpose() * jac;
    normal.diagonal().array() += lambda;
    const Eigen::Matrix<double, 6, 1> rhs = -(jac.transpose() * r);
    const auto solved = math::lu_solve(normal, rhs);
    if (!solved) return std::nullopt;
    TiltParams delta = *solved;
    const double delta_norm = delta.norm();
    if (delta_norm > kMaxStep) delta *= kMaxStep / delta_norm;

    const TiltParams p_trial = p + delta;
    const auto r_trial = residual_at(p_trial);
    if (!r_trial) return std::nullopt;

    TiltFitStep trace{iteration, lambda, delta, false, cost_of(r), cost_of(*r_trial)};
    if (cost_of(*r_trial) < cost_of(r)) {
      trace.accepted = true;
      if (observer) observer(trace);
      lambda = std::max(kDampingDecrease * lambda, kMinDamping);
      if (delta.norm() < kSmallStep) {
        stopped_at = p_trial;
        break;
      }
      p = p_trial;
      r = *r_trial;
    } else {
      if (observer) observer(trace);
      lambda = std::min(kDampingIncrease * lambda, kMaxDamping);
    }
  }
  return map_tilt_params(stopped_at ? *stopped_at : p, scale, max_abs_tilt);
}

error::Result<std::vector<CandidateSeed>> homography_tilt_candidates(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views, std::span<const double> tilt_x_seeds,
    std::span<const double> tilt_y_seeds, double max_abs_tilt) {
  std::vector<Eigen::Matrix3d> homographies;
  homographies.reserve(views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto planar = views[i].obs.planar_points();
    auto h = lumetra_geometry::dlt_homography(planar, views[i].obs.points_2d);
    if (!h) {
      return std::unexpected(error::Error::numerical(
          fmt::format("Scheimpflug init homography failed for view {}: {}", i, h.error().to_string())));
    }
    homographies.push_back(*h);
  }
  return homography_tilt_candidates(std::span<const Eigen::Matrix3d>(homographies), tilt_x_seeds, tilt_y_seeds,
                                    max_abs_tilt);
}

error::Result<std::vector<CandidateSeed>> homography_tilt_candidates(std::span<const Eigen::Matrix3d> homographies,
                                                                     std::span<const double> tilt_x_seeds,
                                                                     std::span<const double> tilt_y_seeds,
                                                                     double max_abs_tilt) {
  // Zhang's (tilt-blind) intrinsics give the starting focal lengths and principal point.
  auto k0 = PlanarIntrinsicsLinearInit::from_homographies(homographies);
  if (!k0) return std::unexpected(std::move(k0).error());
  if (homographies.size() < 3) return std::unexpected(error::Error::insufficient_data(3, homographies.size()));

  auto target = target_conic_from_homographies(homographies);
  if (!target) return std::unexpected(std::move(target).error());

  const double scale = std::max((std::abs(k0->fx) + std::abs(k0->fy)) / 2.0, 1.0);
  const double p0 = std::log(std::max(k0->fx, 1.0));
  const double p1 = std::log(std::max(k0->fy, 1.0));
  const double p2 = k0->cx / scale;
  const double p3 = k0->cy / scale;

  // `!(|a| <= max)` also turns away a NaN seed.
  auto in_range = [&](double seed) { return std::abs(seed) <= max_abs_tilt; };
  std::vector<TiltParams> starts;
  for (double tilt_x : tilt_x_seeds) {
    if (!in_range(tilt_x)) continue;
    for (double tilt_y : tilt_y_seeds) {
      if (!in_range(tilt_y)) continue;
      TiltParams p;
      p << p0, p1, p2, p3, tilt_x, tilt_y;
      starts.push_back(p);
    }
  }

  // The starts are independent: they run on the worker pool, and their results are then
  // taken in start order, so the list does not depend on the thread count.
  std::vector<std::optional<CandidateSeed>> fitted(starts.size());
  lumetra_core::parallel_for<lumetra_core::NoScratch>(
      starts.size(), true, 1, [&](lumetra_core::NoScratch&, std::size_t i) {
        fitted[i] = refine_tilt_start(starts[i], scale, max_abs_tilt, *target);
      });
  std::vector<CandidateSeed> candidates;
  for (const std::optional<CandidateSeed>& candidate : fitted) {
    if (!candidate) continue;
    const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                  [&](const CandidateSeed& c) { return is_duplicate_candidate(c, *candidate); });
    if (!seen) candidates.push_back(*candidate);
  }
  if (candidates.empty()) {
    return std::unexpected(error::Error::numerical("homography Scheimpflug decomposition produced no candidates"));
  }
  return candidates;
}

}  // namespace lumetra_linear::scheimpflug_init
