#include "optim/problems/reproj_stats.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fault.hpp"

namespace lumetra_optim::problems {

error::Result<CameraReprojError> mean_errors_per_camera(std::span<const double> sums,
                                                        std::span<const std::size_t> counts) {
  lumetra_core::ensure(sums.size() == counts.size(), "per-camera sums and counts differ in length");
  using lumetra_core::error::Error;
  double total = 0.0;
  std::size_t total_count = 0;
  for (std::size_t i = 0; i < sums.size(); ++i) {
    total += sums[i];
    total_count += counts[i];
  }
  if (total_count == 0) {
    return std::unexpected(Error::invalid_input("no valid projections for error computation"));
  }
  CameraReprojError out;
  out.per_camera.reserve(sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i) {
    if (counts[i] == 0) {
      return std::unexpected(
          Error::invalid_input(fmt::format("camera {} has no valid projections for error computation", i)));
    }
    out.per_camera.push_back(sums[i] / static_cast<double>(counts[i]));
  }
  out.mean = total / static_cast<double>(total_count);
  return out;
}

PixelErrorSum sum_planar_pixel_errors(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                                      const lumetra_core::AnyCamera& camera,
                                      std::span<const lumetra_core::Iso3> camera_se3_target,
                                      NonFiniteErrors non_finite) {
  PixelErrorSum out;
  const std::size_t pairs = std::min(views.size(), camera_se3_target.size());
  for (std::size_t v = 0; v < pairs; ++v) {
    const lumetra_core::CorrespondenceView& obs = views[v].obs;
    const Eigen::Matrix3d rotation = camera_se3_target[v].rotation_matrix();
    const Eigen::Vector3d& translation = camera_se3_target[v].translation;
    const std::size_t points = std::min(obs.points_3d.size(), obs.points_2d.size());
    for (std::size_t j = 0; j < points; ++j) {
      const Eigen::Vector3d p_camera = rotation * obs.points_3d[j] + translation;
      if (p_camera.z() <= 0.0) continue;
      const std::optional<Eigen::Vector2d> pixel = camera.project_point_c(p_camera);
      if (!pixel) continue;
      const double e = (*pixel - obs.points_2d[j]).norm();
      if (non_finite == NonFiniteErrors::Skip && !std::isfinite(e)) continue;
      out.sum += e;
      ++out.count;
    }
  }
  return out;
}

}  // namespace lumetra_optim::problems
