#include "optim/problems/misfit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include <Eigen/Cholesky>

namespace lumetra_optim::problems {

namespace {

// A pair's partner counts as a neighbour within this many median steps.
constexpr double kNeighbourSteps = 1.5;

}  // namespace

void MisfitAccumulator::add_view(std::span<const TargetResidual> points) {
  std::vector<TargetResidual> kept;
  kept.reserve(points.size());
  for (const TargetResidual& p : points) {
    if (!(p.weight > 0.0)) continue;
    kept.push_back(p);
    squared_px_ += p.residual.squaredNorm();
    weighted_squares_ += p.weight * p.residual.squaredNorm();
    ++points_;
  }
  if (kept.size() < 2) return;
  add_pairs(kept, true);
  add_pairs(kept, false);
}

// Orders `points` along rows (by y, then x) or columns (by x, then y) and counts each
// point with the next where that one is a neighbour.
void MisfitAccumulator::add_pairs(std::vector<TargetResidual>& points, bool rows) {
  const int major = rows ? 1 : 0;
  const int minor = 1 - major;
  std::vector<std::uint32_t> order(points.size());
  std::iota(order.begin(), order.end(), 0u);
  const auto before = [&](std::uint32_t i, std::uint32_t j) {
    const Eigen::Vector2d& a = points[i].target;
    const Eigen::Vector2d& b = points[j].target;
    if (a[major] != b[major]) return a[major] < b[major];
    return a[minor] < b[minor];
  };
  // A detector lists a grid's corners row by row: that order needs no sort.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);
  std::vector<double> steps(2 * (points.size() - 1));
  const auto step_count = static_cast<std::ptrdiff_t>(points.size() - 1);
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    steps[i] = (points[order[i + 1]].target - points[order[i]].target).norm();
  }
  // The median step, found in a copy of the steps.
  const auto sorted = steps.begin() + step_count;
  std::copy(steps.begin(), sorted, sorted);
  const auto middle = sorted + step_count / 2;
  std::nth_element(sorted, middle, steps.end());
  const double limit = kNeighbourSteps * *middle;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    if (!(steps[i] <= limit)) continue;
    const TargetResidual& first = points[order[i]];
    const TargetResidual& second = points[order[i + 1]];
    const Eigen::Vector2d a = std::sqrt(first.weight) * first.residual;
    const Eigen::Vector2d b = std::sqrt(second.weight) * second.residual;
    diff_ += (a - b).squaredNorm();
    shared_ += first.residual.dot(second.residual);
    power_ += a.squaredNorm() + b.squaredNorm();
    ++pairs_;
  }
}

ResidualSmoothness MisfitAccumulator::result() const {
  ResidualSmoothness out;
  out.pairs = pairs_;
  out.points = points_;
  out.cost = 0.5 * weighted_squares_;
  out.misfit_px = pairs_ > 0 ? std::sqrt(std::max(shared_, 0.0) / static_cast<double>(pairs_)) : 0.0;
  out.ratio = power_ > 0.0 ? diff_ / power_ : 1.0;
  out.rms_px = points_ > 0 ? std::sqrt(squared_px_ / static_cast<double>(points_)) : 0.0;
  return out;
}

double PerspectiveMisfit::significance() const {
  const double noise = noise_gain();
  if (noise > 0.0) return gain / noise;
  return gain > 0.0 ? std::numeric_limits<double>::infinity() : 0.0;
}

double PerspectiveMisfit::excess_px() const {
  return weight > 0.0 ? std::sqrt(std::max(gain - noise_gain(), 0.0) / weight) : 0.0;
}

double PerspectiveMisfit::excess_share() const {
  return cost > 0.0 ? std::max(gain - noise_gain(), 0.0) / cost : 0.0;
}

PerspectiveMisfit PerspectiveAccumulator::result() const {
  // The first view of the largest gain is left out of kPerspectiveLeaveOut or more.
  std::size_t left_out = views_.size();
  if (views_.size() >= kPerspectiveLeaveOut) {
    left_out = 0;
    for (std::size_t v = 1; v < views_.size(); ++v) {
      if (views_[v].gain > views_[left_out].gain) left_out = v;
    }
  }
  PerspectiveMisfit out;
  double left = 0.0;  // Σ (cost − gain)
  std::size_t spare_rows = 0;  // Σ (rows − 8)
  for (std::size_t v = 0; v < views_.size(); ++v) {
    if (v == left_out) continue;
    const ViewPerspective& view = views_[v];
    out.gain += view.gain;
    out.cost += view.cost;
    out.weight += view.weight;
    left += view.cost - view.gain;
    spare_rows += view.rows - 8;
    ++out.views;
  }
  out.scatter = spare_rows > 0 ? left / static_cast<double>(spare_rows) : 0.0;
  return out;
}

void add_homography_rows(const Eigen::Matrix2d& d_pixel, const Eigen::Vector2d& n, const Eigen::Vector2d& residual,
                         double weight, Eigen::Matrix<double, 8, 8>& normal, Eigen::Matrix<double, 8, 1>& gradient) {
  // n' = ((1 + e1)·x + e2·y + e3, e4·x + (1 + e5)·y + e6) / (e7·x + e8·y + 1) at E = 0.
  const double x = n.x(), y = n.y();
  Eigen::Matrix<double, 2, 8> by_e;
  by_e << x, y, 1.0, 0.0, 0.0, 0.0, -x * x, -x * y,  //
      0.0, 0.0, 0.0, x, y, 1.0, -x * y, -y * y;
  const Eigen::Matrix<double, 2, 8> j = d_pixel * by_e;
  normal.noalias() += weight * j.transpose() * j;
  gradient.noalias() += weight * j.transpose() * residual;
}

std::optional<ViewPerspective> view_perspective_from(const Eigen::Matrix<double, 8, 8>& normal,
                                                     const Eigen::Matrix<double, 8, 1>& gradient, double cost,
                                                     double weight, std::size_t rows) {
  if (rows <= 8) return std::nullopt;
  const Eigen::LDLT<Eigen::Matrix<double, 8, 8>> solver(normal);
  if (solver.info() != Eigen::Success || !solver.isPositive()) return std::nullopt;
  // Points along one line, or too close to each other, leave a direction unfixed.
  const auto pivots = solver.vectorD();
  if (!(pivots.minCoeff() > 1e-12 * pivots.maxCoeff())) return std::nullopt;
  const Eigen::Matrix<double, 8, 1> step = solver.solve(gradient);
  const double gain = gradient.dot(step);
  if (!std::isfinite(gain) || gain < 0.0) return std::nullopt;
  return ViewPerspective{.gain = std::min(gain, cost), .cost = cost, .weight = weight, .rows = rows};
}

}  // namespace lumetra_optim::problems
