#include "optim/problems/misfit.hpp"

#include <algorithm>
#include <cmath>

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

// Sorts `points` along rows (by y, then x) or columns (by x, then y) and counts each
// point with the next where that one is a neighbour.
void MisfitAccumulator::add_pairs(std::vector<TargetResidual>& points, bool rows) {
  const int major = rows ? 1 : 0;
  const int minor = 1 - major;
  std::sort(points.begin(), points.end(), [&](const TargetResidual& a, const TargetResidual& b) {
    if (a.target[major] != b.target[major]) return a.target[major] < b.target[major];
    return a.target[minor] < b.target[minor];
  });
  std::vector<double> steps(points.size() - 1);
  for (std::size_t i = 0; i + 1 < points.size(); ++i) steps[i] = (points[i + 1].target - points[i].target).norm();
  std::vector<double> sorted = steps;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  const double limit = kNeighbourSteps * *middle;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    if (!(steps[i] <= limit)) continue;
    const Eigen::Vector2d a = std::sqrt(points[i].weight) * points[i].residual;
    const Eigen::Vector2d b = std::sqrt(points[i + 1].weight) * points[i + 1].residual;
    diff_ += (a - b).squaredNorm();
    shared_ += points[i].residual.dot(points[i + 1].residual);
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

}  // namespace lumetra_optim::problems
