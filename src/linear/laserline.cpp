#include "linear/laserline.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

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

// A view needs this many points before any of them is judged off its line: with fewer,
// the median distance says nothing about the line.
constexpr std::size_t kMinJudgedPoints = 5;
// Candidate lines of a view: through pairs of its points half the view apart.
constexpr std::size_t kLineCandidates = 32;
// A point is off its line beyond this many median distances of the view's points (a
// Gaussian's median absolute value is 0.67 σ: 5.4 σ, which none of ten thousand clean
// points reaches) ...
constexpr double kOffLineMedians = 8.0;
// ... and beyond this many pixels at the view's distance: exact pixels lie on their line
// to rounding, and their median would call anything an outlier.
constexpr double kOffLinePixels = 2.0;
// Refits of a view's line until the points near it settle.
constexpr int kMaxLinePasses = 10;

using lumetra_core::linalg::Line3;
using lumetra_core::linalg::upper_median;

// The line through the pair of points (k, k + n/2) that the view's points lie closest
// to in the median (least median of distances, Rousseeuw 1984): it stays on the laser
// line while fewer than half the points are off it, wherever those lie.
std::optional<Line3> least_median_line(std::span<const Eigen::Vector3d> points) {
  const std::size_t half = points.size() / 2;
  const std::size_t step = std::max<std::size_t>(1, half / kLineCandidates);
  std::optional<Line3> best;
  double best_median = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < half; k += step) {
    const Eigen::Vector3d chord = points[k + half] - points[k];
    const double length = chord.norm();
    if (!(length > 0.0) || !std::isfinite(length)) continue;
    const Line3 line{points[k], chord / length};
    const double median = upper_median(line.distances(points));
    if (median < best_median) {
      best_median = median;
      best = line;
    }
  }
  return best;
}

// Which of one view's points lie on its line (see `points_on_view_lines`).
std::vector<bool> on_view_line(std::span<const Eigen::Vector3d> points, double focal_px) {
  std::vector<bool> on(points.size(), true);
  if (points.size() < kMinJudgedPoints || !(focal_px > 0.0) || !std::isfinite(focal_px)) return on;
  std::optional<Line3> line = least_median_line(points);
  if (!line) return on;
  std::vector<double> range;
  range.reserve(points.size());
  for (const Eigen::Vector3d& p : points) range.push_back(p.norm());
  const double floor = kOffLinePixels * upper_median(std::move(range)) / focal_px;
  for (int pass = 0; pass < kMaxLinePasses; ++pass) {
    const std::vector<double> distances = line->distances(points);
    const double limit = std::max(kOffLineMedians * upper_median(distances), floor);
    std::vector<bool> next(points.size());
    std::vector<Eigen::Vector3d> kept;
    for (std::size_t k = 0; k < points.size(); ++k) {
      next[k] = distances[k] <= limit;
      if (next[k]) kept.push_back(points[k]);
    }
    if (pass > 0 && next == on) break;
    on = std::move(next);
    if (kept.size() < 2) break;
    line = lumetra_core::linalg::principal_line(kept).first;
  }
  return on;
}

}  // namespace

std::vector<std::size_t> points_on_view_lines(std::span<const Eigen::Vector3d> points,
                                              std::span<const std::size_t> view_sizes, double focal_px) {
  std::vector<std::size_t> kept;
  kept.reserve(points.size());
  std::size_t first = 0;
  for (std::size_t size : view_sizes) {
    const std::vector<bool> on = on_view_line(points.subspan(first, size), focal_px);
    for (std::size_t k = 0; k < size; ++k) {
      if (on[k]) kept.push_back(first + k);
    }
    first += size;
  }
  return kept;
}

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
