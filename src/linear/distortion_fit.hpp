// Brown–Conrady coefficients in closed form from fixed intrinsics and one plane-to-image
// homography per view.
//
// The homography predicts where each target point would be imaged without distortion;
// in normalised coordinates the observed point minus that ideal point (x, y) is linear
// in the coefficients:
//   xd − x = k1·x·r² + k2·x·r⁴ + k3·x·r⁶ + p1·2xy + p2·(r² + 2x²)
//   yd − y = k1·y·r² + k2·y·r⁴ + k3·y·r⁶ + p1·(r² + 2y²) + p2·2xy
// so the coefficients come from one small linear least-squares problem (normal
// equations with a tiny ridge that only keeps them solvable). Fixed k3 or tangential
// terms drop their columns and come out exactly 0.
#pragma once

#include <cstdint>
#include <span>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/view.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::distortion_fit {

// View metadata for the fit: the view's homography H, target plane (X, Y, 1) to
// homogeneous pixels.
struct MetaHomography {
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  bool operator==(const MetaHomography&) const = default;
};

struct DistortionFitOptions {
  std::uint32_t iters = 8;      // copied into the result: the undistortion's Newton cap
  bool fix_tangential = false;  // p1 = p2 = 0, not estimated
  bool fix_k3 = false;          // k3 = 0, not estimated
};

error::Result<lumetra_core::BrownConrady5> estimate_distortion_from_homographies(
    const lumetra_core::FxFyCxCySkew& intrinsics,
    std::span<const lumetra_core::View<MetaHomography>> views, const DistortionFitOptions& opts);

// The same fit over observations the caller keeps elsewhere: each entry borrows a view's
// observation and pairs it with that view's homography, so nothing is copied.
struct ObservedHomography {
  const lumetra_core::CorrespondenceView* obs = nullptr;
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
};
error::Result<lumetra_core::BrownConrady5> estimate_distortion_from_homographies(
    const lumetra_core::FxFyCxCySkew& intrinsics, std::span<const ObservedHomography> views,
    const DistortionFitOptions& opts);

}  // namespace lumetra_linear::distortion_fit

namespace lumetra_linear {
using distortion_fit::DistortionFitOptions;
using distortion_fit::estimate_distortion_from_homographies;
using distortion_fit::MetaHomography;
using distortion_fit::ObservedHomography;
}  // namespace lumetra_linear
