// First camera model of every calibration: pinhole intrinsics with Brown–Conrady
// distortion from a planar dataset, with no prior knowledge.
//
// Zhang's closed form on the raw homographies gives K with zero distortion; then each
// pass undistorts the observed pixels with the current (K, d), re-estimates the
// homographies, fits the distortion against them, re-estimates the homographies with
// the new distortion and re-runs Zhang. A pass is committed only as a whole; a pass that
// fails (too few homographies, a failed fit, a non-finite estimate) ends the loop and
// the last committed estimate is the result.
//
// With a principal point given in the options, every closed-form step solves the focal
// lengths alone at that point (`focal_lengths_at`) instead of the full Zhang form: the
// start for views whose full closed form is ill-conditioned.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "geometry/error.hpp"
#include "geometry/homography.hpp"
#include "linear/distortion_fit.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::iterative_intrinsics {

struct IterativeIntrinsicsOptions {
  DistortionFitOptions distortion_fit{};
  std::size_t iterations = 2;  // alternation passes; 0 gives Zhang with zero distortion
  bool zero_skew = true;       // force skew to exactly 0 after every Zhang estimate
  // Held principal point (pixels): the focal lengths are then the only intrinsics the
  // closed form estimates, and the skew is 0.
  std::optional<Eigen::Vector2d> principal_point;
};

// The axis-aligned box that holds every observed pixel of a dataset.
struct PixelBounds {
  Eigen::Vector2d min;
  Eigen::Vector2d max;

  Eigen::Vector2d centre() const { return 0.5 * (min + max); }
  bool contains(double x, double y) const {
    return x >= min.x() && x <= max.x() && y >= min.y() && y <= max.y();
  }
};
// Empty for a dataset without any pixel.
std::optional<PixelBounds> observed_pixel_bounds(const lumetra_core::PlanarDataset& dataset);

struct IterativeIntrinsicsResult {
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::BrownConrady5 distortion;
};

// (view index, homography) of the views whose homography succeeded, in view order.
using ViewHomographies = std::vector<std::pair<std::size_t, Eigen::Matrix3d>>;

error::Result<IterativeIntrinsicsResult> estimate_intrinsics_iterative(
    const lumetra_core::PlanarDataset& dataset, const IterativeIntrinsicsOptions& opts);
// The target points of every view as prepared DLT sources, for callers that estimate
// many times on datasets that differ only in their pixels (the same views, the same
// target points). Not copyable: the sources borrow the stored points.
class ViewSources {
 public:
  explicit ViewSources(const lumetra_core::PlanarDataset& dataset);
  ViewSources(const ViewSources&) = delete;
  ViewSources& operator=(const ViewSources&) = delete;
  ViewSources(ViewSources&&) = default;
  ViewSources& operator=(ViewSources&&) = default;

  std::size_t size() const { return sources_.size(); }
  const lumetra_geometry::DltSource& operator[](std::size_t view) const { return sources_[view]; }

 private:
  std::vector<std::vector<Eigen::Vector2d>> planar_;
  std::vector<lumetra_geometry::DltSource> sources_;
};

// The same, with the homographies of the raw pixels already computed by the caller
// (`raw_view_homographies` of the same dataset, or every view's own when all succeeded):
// they are not computed again. Null computes them. `sources`, when given, are those of
// a dataset with the same views and target points (only the pixels may differ); null
// prepares them from `dataset`. Either way the result is the same.
error::Result<IterativeIntrinsicsResult> estimate_intrinsics_iterative(const lumetra_core::PlanarDataset& dataset,
                                                                       const IterativeIntrinsicsOptions& opts,
                                                                       const ViewHomographies* raw,
                                                                       const ViewSources* sources = nullptr);

// Calls `homography_of(i)` for i = 0 .. num_views-1 in order and keeps (i, H) for the
// views that succeeded; failed views are dropped without a record.
ViewHomographies valid_view_homographies(
    std::size_t num_views,
    const std::function<lumetra_geometry::error::Result<Eigen::Matrix3d>(std::size_t)>& homography_of);

// The homographies of the raw pixels: `dlt_homography` from each view's planar target
// points to its observed pixels, through `valid_view_homographies`.
ViewHomographies raw_view_homographies(const lumetra_core::PlanarDataset& dataset);
// The same with the dataset's target points already prepared (see `ViewSources`).
ViewHomographies raw_view_homographies(const lumetra_core::PlanarDataset& dataset, const ViewSources& sources);

// Pixel → K⁻¹ → Newton undistortion with d (d.iters, 0 meaning 20) → K → pixel.
std::vector<Eigen::Vector2d> undistort_pixels_to_pixels(std::span<const Eigen::Vector2d> pixels,
                                                        const Eigen::Matrix3d& k,
                                                        const Eigen::Matrix3d& k_inv,
                                                        const lumetra_core::BrownConrady5& d);
// The same into `out` (cleared first), so that a loop over views reuses one buffer.
void undistort_pixels_into(std::span<const Eigen::Vector2d> pixels, const Eigen::Matrix3d& k,
                           const Eigen::Matrix3d& k_inv, const lumetra_core::BrownConrady5& d,
                           std::vector<Eigen::Vector2d>& out);

}  // namespace lumetra_linear::iterative_intrinsics

namespace lumetra_linear {
using iterative_intrinsics::estimate_intrinsics_iterative;
using iterative_intrinsics::IterativeIntrinsicsOptions;
using iterative_intrinsics::IterativeIntrinsicsResult;
using iterative_intrinsics::observed_pixel_bounds;
using iterative_intrinsics::PixelBounds;
using iterative_intrinsics::ViewHomographies;
using iterative_intrinsics::ViewSources;
}  // namespace lumetra_linear
