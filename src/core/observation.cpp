/*
 * Builds views that pair 3D and 2D points by index, with optional weights. The three factories run
 * one shared check before moving their arguments into the view, so a failed check returns only the
 * first message found. Two of them wrap that message as an invalid-input error; the raw one hands
 * it back as bare text.
 */
#include "core/observation.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace lumetra_core {

namespace {

// The shared checks, as bare message texts; `weights_required` is the constructor's
// stricter rule that an empty list does not stand for "all 1.0".
std::optional<std::string> check(const std::vector<Point3>& p3, const std::vector<Point2>& p2,
                                 const std::vector<double>* weights, bool weights_required) {
  if (p3.size() != p2.size()) {
    return fmt::format("3D / 2D point counts must match: {} vs {}", p3.size(), p2.size());
  }
  // The point counts already agree here, so comparing the weights with the 3D list alone covers
  // both lists.
  if (weights == nullptr) return std::nullopt;
  // With four points and no weights, from_raw passes, while create_with_weights fails with "0 vs
  // 4".
  if ((weights_required || !weights->empty()) && weights->size() != p3.size()) {
    return fmt::format("weight count must match point count: {} vs {}", weights->size(), p3.size());
  }
  for (double w : *weights) {
    // NaN compares false with everything, so w < 0.0 alone would let it through; zero and positive
    // infinity are accepted.
    if (std::isnan(w) || w < 0.0) return std::string("weights must be non-negative");
  }
  return std::nullopt;
}

}  // namespace

error::Result<CorrespondenceView> CorrespondenceView::create(std::vector<Point3> points_3d,
                                                             std::vector<Point2> points_2d) {
  if (auto msg = check(points_3d, points_2d, nullptr, false)) {
    return std::unexpected(error::Error::invalid_input(*std::move(msg)));
  }
  return CorrespondenceView{std::move(points_3d), std::move(points_2d), {}};
}

error::Result<CorrespondenceView> CorrespondenceView::create_with_weights(
    std::vector<Point3> points_3d, std::vector<Point2> points_2d, std::vector<double> weights) {
  if (auto msg = check(points_3d, points_2d, &weights, true)) {
    return std::unexpected(error::Error::invalid_input(*std::move(msg)));
  }
  return CorrespondenceView{std::move(points_3d), std::move(points_2d), std::move(weights)};
}

std::expected<CorrespondenceView, std::string> CorrespondenceView::from_raw(
    CorrespondenceViewRaw raw) {
  if (auto msg = check(raw.points_3d, raw.points_2d, &raw.weights, false)) {
    return std::unexpected(*std::move(msg));
  }
  return CorrespondenceView{std::move(raw.points_3d), std::move(raw.points_2d),
                            std::move(raw.weights)};
}

// Drops z whatever its value and keeps the order, so entry i still pairs with points_2d[i].
std::vector<Point2> CorrespondenceView::planar_points() const {
  std::vector<Point2> out;
  out.reserve(points_3d.size());
  for (const auto& p : points_3d) out.emplace_back(p.x(), p.y());
  return out;
}

}  // namespace lumetra_core
