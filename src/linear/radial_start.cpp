/*
 * Derives starting intrinsics for an assumed radial distortion: it undistorts each view's pixels
 * with that bend, fits homographies to them, and solves for focal lengths with the principal point
 * held at the centre of the observed pixels. The given coefficients are then rescaled to match the
 * focal lengths found.
 */
#include "linear/radial_start.hpp"

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "geometry/homography.hpp"
#include "linear/zhang_intrinsics.hpp"

namespace lumetra_linear::radial_start {

error::Result<RadialStart> start_under_bend(const lumetra_core::PlanarDataset& dataset, double kappa1, double kappa2) {
  const auto bounds = observed_pixel_bounds(dataset);
  if (!bounds) return std::unexpected(error::Error::insufficient_data(3, 0));
  // Half the diagonal of the pixel bounds, so their corners lie at radius 1 and kappa1 and kappa2
  // act on radii of at most about 1.
  const double s = 0.5 * (bounds->max - bounds->min).norm();
  if (!(s > 0.0)) return std::unexpected(error::Error::insufficient_data(3, 0));
  const Eigen::Vector2d c = bounds->centre();

  // The camera whose normalised coordinates are radii in units of s about c.
  Eigen::Matrix3d unit;
  unit << s, 0.0, c.x(), 0.0, s, c.y(), 0.0, 0.0, 1.0;
  Eigen::Matrix3d unit_inv;
  unit_inv << 1.0 / s, 0.0, -c.x() / s, 0.0, 1.0 / s, -c.y() / s, 0.0, 0.0, 1.0;
  lumetra_core::BrownConrady5 bend;
  bend.k1 = kappa1;
  bend.k2 = kappa2;

  const ViewSources sources(dataset);
  std::vector<Eigen::Vector2d> undistorted;
  ViewHomographies hs = iterative_intrinsics::valid_view_homographies(dataset.views.size(), [&](std::size_t v) {
    iterative_intrinsics::undistort_pixels_into(dataset.views[v].obs.points_2d, unit, unit_inv, bend, undistorted);
    return lumetra_geometry::dlt_homography(sources[v], undistorted);
  });
  if (hs.size() < 3) return std::unexpected(error::Error::insufficient_data(3, hs.size()));
  std::vector<Eigen::Matrix3d> matrices;
  matrices.reserve(hs.size());
  for (const auto& entry : hs) matrices.push_back(entry.second);

  auto k = PlanarIntrinsicsLinearInit::focal_lengths_at(matrices, c.x(), c.y());
  if (!k) return std::unexpected(std::move(k.error()));
  // A normalised radius r spans f·r pixels, or r·f/s in units of s, so kappa1 gains (f/s)² and
  // kappa2 (f/s)⁴. With f = 1000 and s = 500, kappa1 = -0.05 becomes k1 = -0.2.
  const double f_over_s = std::sqrt(k->fx * k->fy) / s;
  lumetra_core::BrownConrady5 distortion;
  distortion.k1 = kappa1 * f_over_s * f_over_s;
  distortion.k2 = kappa2 * std::pow(f_over_s, 4);
  if (!std::isfinite(distortion.k1) || !std::isfinite(distortion.k2)) {
    return std::unexpected(error::Error::numerical("radial start: distortion not finite"));
  }
  return RadialStart{.intrinsics = *k, .distortion = distortion, .homographies = std::move(hs)};
}

}  // namespace lumetra_linear::radial_start
