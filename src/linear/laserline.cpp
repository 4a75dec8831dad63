#include "linear/laserline.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <numeric>

#include <Eigen/Eigenvalues>

#include "core/linalg.hpp"

namespace lumetra_linear::laserline {

namespace {

// Collinearity threshold, on eigenvalues of the (unnormalised) scatter matrix, so in
// squared length units summed over the points.
constexpr double kCollinearTol = 1e-8;

// Key that orders doubles by the IEEE 754 total order (−NaN < −inf < … < −0 < +0 < … <
// +inf < +NaN) when compared as signed integers: negative values have every bit but the
// sign flipped so that a larger magnitude sorts lower.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

error::Result<LaserPlaneFit> LaserlinePlaneSolver::from_points_3d(std::span<const Eigen::Vector3d> points) {
  const std::size_t n = points.size();
  if (n < 3) return std::unexpected(error::Error::insufficient_data(3, n));

  const auto [centroid, scatter] = lumetra_core::linalg::point_scatter(points);

  // The iterative solver (not the closed-form `computeDirect`), which runs the
  // tridiagonal QR to machine precision.
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(scatter, Eigen::ComputeEigenvectors);
  const Eigen::Vector3d& values = eig.eigenvalues();

  // Column indices sorted by eigenvalue; stable, so equal eigenvalues keep column order.
  std::array<int, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return total_order_key(values[a]) < total_order_key(values[b]);
  });
  const double l0 = values[order[0]], l1 = values[order[1]], l2 = values[order[2]];

  // Spread points: collinear when the middle eigenvalue vanishes relative to the largest.
  // Points bunched into one spot (every eigenvalue tiny): the ratio means nothing, so
  // test the absolute sizes instead.
  const bool collinear = l2 > kCollinearTol ? l1 / l2 < kCollinearTol
                                            : (l1 < kCollinearTol && std::abs(l0) < kCollinearTol);
  if (collinear) {
    return std::unexpected(
        error::Error::invalid_input("collinear points: cannot fit plane to points along a single line"));
  }

  // The smallest-spread direction is the normal; its sign is whatever the solver gives.
  const Eigen::Vector3d eigvec = eig.eigenvectors().col(order[0]);
  const Eigen::Vector3d normal = eigvec / eigvec.norm();
  const double offset = normal.dot(centroid);
  const double distance = -offset;

  double sq = 0.0;
  for (const auto& p : points) {
    const double r = normal.dot(p) - offset;
    sq += r * r;
  }
  const double rmse = std::sqrt(sq / static_cast<double>(n));

  // Only non-finite points (a sensor inverse that divided by zero, say) get here with a
  // non-finite plane; never hand such a plane on as a fit.
  if (!normal.allFinite() || !std::isfinite(distance) || !std::isfinite(rmse)) {
    return std::unexpected(error::Error::numerical("laser plane fit is not finite"));
  }

  LaserPlaneFit fit;
  fit.normal = normal;
  fit.distance = distance;
  fit.rmse = rmse;
  fit.inliers.resize(n);
  std::iota(fit.inliers.begin(), fit.inliers.end(), std::size_t{0});
  return fit;
}

}  // namespace lumetra_linear::laserline
