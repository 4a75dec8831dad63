// Plane-to-plane homography by the normalised direct linear transform (Hartley &
// Zisserman, "Multiple View Geometry", 2nd ed., Alg. 4.2).
//
// `dlt_homography` estimates H with dst ≃ H·src (homogeneous) from n ≥ 4 correspondences.
// Every calibration starts here: the planar target points of a view (x, y, z dropped)
// are the source and the observed pixels the destination. Each correspondence counts
// once; observation weights play no part.
//
// Degenerate data is reported, not repaired, and the checks run in a fixed order:
// counts, collinearity of the raw source then destination points (absolute thresholds,
// in the points' own units), the Hartley normalisation, then the singular values of the
// design matrix. On success H33 is scaled to 1 unless it is (numerically) zero.
#pragma once

#include <optional>
#include <span>

#include <Eigen/Core>

#include "core/linalg.hpp"
#include "geometry/error.hpp"

namespace lumetra_geometry::homography {

error::Result<Eigen::Matrix3d> dlt_homography(std::span<const Eigen::Vector2d> src,
                                              std::span<const Eigen::Vector2d> dst);

// What the DLT derives from its source points alone, for callers that fit one source
// (a view's target points) against many destinations: whether the points are collinear
// and their Hartley normalisation, beside the points themselves (borrowed: they must
// outlive the source). With such a source `dlt_homography` gives the very same result,
// checks and errors as with the bare points.
struct DltSource {
  std::span<const Eigen::Vector2d> points;
  bool collinear = true;  // only meaningful with 4 or more points
  std::optional<lumetra_core::linalg::NormalizedPoints> normalized;
};
DltSource prepare_dlt_source(std::span<const Eigen::Vector2d> src);

error::Result<Eigen::Matrix3d> dlt_homography(const DltSource& src, std::span<const Eigen::Vector2d> dst);

}  // namespace lumetra_geometry::homography

namespace lumetra_geometry {
using homography::dlt_homography;
using homography::DltSource;
using homography::prepare_dlt_source;
}  // namespace lumetra_geometry
