#include "linear/distortion_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/mat3.hpp"
#include "linear/math.hpp"

namespace lumetra_linear::distortion_fit {

namespace {
// Ideal points all within a normalised radius of 1e-3 of the principal point carry no
// radial information.
constexpr double kMinRadius2 = 1e-6;
constexpr double kRidgeScale = 1e-9;
}  // namespace

error::Result<lumetra_core::BrownConrady5> estimate_distortion_from_homographies(
    const lumetra_core::FxFyCxCySkew& intrinsics,
    std::span<const lumetra_core::View<MetaHomography>> views, const DistortionFitOptions& opts) {
  std::vector<ObservedHomography> borrowed;
  borrowed.reserve(views.size());
  for (const auto& v : views) borrowed.push_back({&v.obs, v.meta.h});
  return estimate_distortion_from_homographies(intrinsics, borrowed, opts);
}

error::Result<lumetra_core::BrownConrady5> estimate_distortion_from_homographies(
    const lumetra_core::FxFyCxCySkew& intrinsics, std::span<const ObservedHomography> views,
    const DistortionFitOptions& opts) {
  const bool fit_k3 = !opts.fix_k3;
  const bool fit_tangential = !opts.fix_tangential;
  const Eigen::Index m = 2 + (fit_k3 ? 1 : 0) + (fit_tangential ? 2 : 0);
  const std::size_t need = static_cast<std::size_t>((m + 1) / 2 + 2);

  std::size_t total = 0;
  for (const auto& v : views) total += v.obs->points_2d.size();
  if (total < need) return std::unexpected(error::Error::insufficient_data(need, total));

  Eigen::Matrix3d k;
  k << intrinsics.fx, intrinsics.skew, intrinsics.cx, 0.0, intrinsics.fy, intrinsics.cy, 0.0, 0.0,
      1.0;
  const auto k_inv_opt = lumetra_core::invert3(k);
  if (!k_inv_opt) return std::unexpected(error::Error::singular());
  const Eigen::Matrix3d& k_inv = *k_inv_opt;

  // The estimated unknowns, in column order: k1, k2, then k3, then p1, p2.
  std::array<Eigen::Index, 5> cols{};
  Eigen::Index next = 0;
  cols[next++] = 0;
  cols[next++] = 1;
  if (fit_k3) cols[next++] = 2;
  if (fit_tangential) {
    cols[next++] = 3;
    cols[next++] = 4;
  }

  // Two rows of the design system per used point; only N = AᵀA and v = Aᵀb enter the
  // solve, so they are summed row by row and A is never formed. Each point's rows hold
  // all five columns k1, k2, k3, p1, p2; only the entries of the estimated unknowns are
  // summed (the lower triangle, mirrored at the end), each entry its own sum of the
  // u row's product and then the v row's.
  using Row = std::array<double, 5>;
  std::array<double, 5 * 5> normal_lower{};
  Row rhs_sum{};
  std::size_t used = 0;
  double max_r2 = 0.0;
  for (const auto& view : views) {
    const auto& obs = *view.obs;
    const std::size_t count = std::min(obs.points_3d.size(), obs.points_2d.size());
    for (std::size_t i = 0; i < count; ++i) {
      const Eigen::Vector3d p = view.h * Eigen::Vector3d(obs.points_3d[i].x(), obs.points_3d[i].y(), 1.0);
      const Eigen::Vector3d ideal = k_inv * Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1.0);
      const double x = ideal.x() / ideal.z(), y = ideal.y() / ideal.z();
      const Eigen::Vector3d observed =
          k_inv * Eigen::Vector3d(obs.points_2d[i].x(), obs.points_2d[i].y(), 1.0);
      const double xd = observed.x() / observed.z(), yd = observed.y() / observed.z();
      if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(xd) || !std::isfinite(yd)) {
        continue;
      }
      const double r2 = x * x + y * y;
      const double r4 = r2 * r2;
      max_r2 = std::max(max_r2, r2);
      const Row rx{x * r2, x * r4, x * r4 * r2, 2.0 * x * y, r2 + 2.0 * x * x};
      const Row ry{y * r2, y * r4, y * r4 * r2, r2 + 2.0 * y * y, 2.0 * x * y};
      for (Eigen::Index a = 0; a < m; ++a) {
        const std::size_t ca = static_cast<std::size_t>(cols[static_cast<std::size_t>(a)]);
        for (Eigen::Index b = 0; b <= a; ++b) {
          const std::size_t cb = static_cast<std::size_t>(cols[static_cast<std::size_t>(b)]);
          double& entry = normal_lower[static_cast<std::size_t>(a * 5 + b)];
          entry += rx[ca] * rx[cb];
          entry += ry[ca] * ry[cb];
        }
        rhs_sum[static_cast<std::size_t>(a)] += (xd - x) * rx[ca];
        rhs_sum[static_cast<std::size_t>(a)] += (yd - y) * ry[ca];
      }
      ++used;
    }
  }
  // Points dropped for non-finite coordinates filled no rows: only the others count
  // against the minimum, so a fit is never solved from fewer equations than it needs.
  if (used < need) return std::unexpected(error::Error::insufficient_data(need, used));
  if (max_r2 < kMinRadius2) {
    return std::unexpected(
        error::Error::invalid_input("degenerate configuration for distortion estimation"));
  }

  Eigen::MatrixXd normal(m, m);
  Eigen::VectorXd rhs(m);
  for (Eigen::Index r = 0; r < m; ++r) {
    rhs(r) = rhs_sum[static_cast<std::size_t>(r)];
    for (Eigen::Index c = 0; c <= r; ++c) {
      normal(r, c) = normal(c, r) = normal_lower[static_cast<std::size_t>(r * 5 + c)];
    }
  }
  const double ridge = std::max(normal.diagonal().maxCoeff(), 1.0) * kRidgeScale;
  normal.diagonal().array() += ridge;
  const auto c = math::lu_solve(normal, rhs);
  if (!c) return std::unexpected(error::Error::numerical("distortion normal-equations solve failed"));

  lumetra_core::BrownConrady5 d;
  Eigen::Index i = 0;
  d.k1 = (*c)(i++);
  d.k2 = (*c)(i++);
  d.k3 = fit_k3 ? (*c)(i++) : 0.0;
  if (fit_tangential) {
    d.p1 = (*c)(i++);
    d.p2 = (*c)(i++);
  }
  d.iters = opts.iters;
  return d;
}

}  // namespace lumetra_linear::distortion_fit
