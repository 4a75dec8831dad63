// What one camera saw of the calibration target in one view.
//
// A CorrespondenceView pairs target points (target frame, metres) with the pixels at
// which they were observed, point i with pixel i, plus optional per-point weights.
// Invariants, held by every constructor and by the payload conversion:
//   * points_3d and points_2d have the same length (an empty view is valid);
//   * weights is empty (every point weighs 1.0) or has one entry per point;
//   * no weight is negative or NaN (0.0 and -0.0 are allowed).
// Point values are not examined here: payloads pass the finite-value walk first.
//
// `create` / `create_with_weights` are the checked constructors for code that builds
// views; `from_raw` is the payload path, which also accepts an empty weight list for a
// non-empty view and reports a bare message (no error variant, no prefix) because that
// text becomes the payload error as it stands.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/error.hpp"

namespace lumetra_core {

using Point3 = Eigen::Vector3d;
using Point2 = Eigen::Vector2d;

// The payload form of a CorrespondenceView, before its checks.
struct CorrespondenceViewRaw {
  std::vector<Point3> points_3d;
  std::vector<Point2> points_2d;
  std::vector<double> weights;
};

struct CorrespondenceView {
  std::vector<Point3> points_3d;
  std::vector<Point2> points_2d;
  std::vector<double> weights;

  // An unweighted view. Fails when the two point lists differ in length.
  static error::Result<CorrespondenceView> create(std::vector<Point3> points_3d,
                                                  std::vector<Point2> points_2d);
  // A weighted view: exactly one weight per point is required here (an empty list is
  // accepted only for a view without points).
  static error::Result<CorrespondenceView> create_with_weights(std::vector<Point3> points_3d,
                                                               std::vector<Point2> points_2d,
                                                               std::vector<double> weights);
  // Payload conversion: the same checks, but an empty weight list is always accepted.
  static std::expected<CorrespondenceView, std::string> from_raw(CorrespondenceViewRaw raw);

  std::size_t len() const { return points_3d.size(); }
  // Weight of point i: its entry when weights are given, else 1.0.
  double weight(std::size_t i) const { return i < weights.size() ? weights[i] : 1.0; }
  // (x, y) of every target point, z ignored: the source points of a homography from a
  // planar target lying in its z = 0 plane.
  std::vector<Point2> planar_points() const;

  bool operator==(const CorrespondenceView&) const = default;
};

}  // namespace lumetra_core
