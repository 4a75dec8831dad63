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

#include <span>

#include <Eigen/Core>

#include "geometry/error.hpp"

namespace lumetra_geometry::homography {

error::Result<Eigen::Matrix3d> dlt_homography(std::span<const Eigen::Vector2d> src,
                                              std::span<const Eigen::Vector2d> dst);

}  // namespace lumetra_geometry::homography

namespace lumetra_geometry {
using homography::dlt_homography;
}  // namespace lumetra_geometry
