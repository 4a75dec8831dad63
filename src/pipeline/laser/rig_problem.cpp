/*
 * Checks a rig laser-line problem before it is solved and assembles its result record afterwards,
 * with the upstream calibration passed through unchanged. The length checks matter because the
 * steps index the upstream lists by camera and view number without testing them again. Export
 * measures the residuals through the tilted cameras of `calibrated_rig`, yet hands out the
 * untilted models of `upstream_cameras` with the tilts in a list beside them. Nothing here keeps
 * state: each function works from its arguments alone.
 */
#include "pipeline/laser/rig_problem.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/dataset.hpp"
#include "optim/problems/reproj_stats.hpp"

namespace lumetra_pipeline::laser {

namespace {

namespace core = lumetra_core;
namespace problems = lumetra_optim::problems;

}  // namespace

std::vector<core::PinholeCamera> upstream_cameras(const RigUpstreamCalibration& upstream) {
  std::vector<core::PinholeCamera> out;
  // The shorter list sets the length, so lists of 3 and 2 entries give 2 cameras rather than a
  // read past the end.
  const std::size_t n = std::min(upstream.intrinsics.size(), upstream.distortion.size());
  out.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    core::PinholeCamera camera;
    camera.dist = upstream.distortion[c];
    camera.k = upstream.intrinsics[c];
    out.push_back(camera);
  }
  return out;
}

Result<void> RigLaserlineDeviceProblem::validate_input(const Input& input) {
  const std::size_t n = input.dataset.num_cameras;
  const RigUpstreamCalibration& up = input.upstream;
  if (up.intrinsics.size() != n || up.distortion.size() != n || up.sensors.size() != n ||
      up.cam_se3_rig.size() != n) {
    return std::unexpected(
        error::Error::invalid_input(fmt::format("upstream per-camera lengths must equal num_cameras ({})", n)));
  }
  // Views and poses pair by index, so a dataset of 4 views needs exactly 4 poses, and two empty
  // lists agree.
  if (up.rig_se3_target.size() != input.dataset.views.size()) {
    return std::unexpected(error::Error::invalid_input(fmt::format(
        "upstream rig_se3_target has {} entries, expected {}", up.rig_se3_target.size(), input.dataset.views.size())));
  }
  if (input.initial_planes_cam && input.initial_planes_cam->size() != n) {
    return std::unexpected(error::Error::invalid_input(
        fmt::format("initial_planes_cam has {} entries, expected {}", input.initial_planes_cam->size(), n)));
  }
  if (auto e = problems::check_camera_slots(input.dataset.views, n)) return std::unexpected(error::Error(*e));
  return {};
}

Result<void> RigLaserlineDeviceProblem::validate_config(const Config& config) {
  if (config.solver.max_iters == 0) return std::unexpected(error::Error::invalid_input("max_iters must be positive"));
  return {};
}

Result<RigLaserlineDeviceExport> RigLaserlineDeviceProblem::export_(const Input& input, const Output& output,
                                                                    const Config&) {
  const RigUpstreamCalibration& up = input.upstream;
  Result<core::PerFeatureResiduals> residuals =
      rig_feature_residuals(input.dataset.views, input.dataset.num_cameras, &RigLaserlineView::cameras,
                            &RigLaserlineView::laser_pixels, calibrated_rig(up), output.laser_planes_cam);
  if (!residuals) return std::unexpected(std::move(residuals.error()));

  double sum = 0.0;
  std::size_t count = 0;
  for (const core::TargetFeatureResidual& r : residuals->target) {
    // A point without an error adds to neither sum nor count: errors of 0.2, none and 0.4 average
    // to 0.3, not 0.2.
    if (!r.error_px) continue;
    sum += *r.error_px;
    ++count;
  }
  // A mean over no projected point would read as a perfect 0 px.
  if (count == 0) return std::unexpected(error::Error(lumetra_optim::problems::no_valid_projections()));

  RigLaserlineDeviceExport out;
  out.laser_planes_rig = output.laser_planes_rig;
  out.laser_planes_cam = output.laser_planes_cam;
  out.per_camera_stats = output.per_camera_stats;
  out.cameras = upstream_cameras(up);
  out.sensors = up.sensors;
  out.cam_se3_rig = up.cam_se3_rig;
  out.rig_se3_target = up.rig_se3_target;
  out.mean_reproj_error = sum / static_cast<double>(count);
  out.per_feature_residuals = std::move(*residuals);
  return out;
}

CalibratedRig calibrated_rig(const RigUpstreamCalibration& upstream) {
  CalibratedRig out;
  // The pose lists play no part in this length and are copied whole below; it is `validate_input`
  // that makes them match the cameras in number.
  const std::size_t n = std::min({upstream.intrinsics.size(), upstream.distortion.size(), upstream.sensors.size()});
  out.cameras.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    out.cameras.push_back(problems::tilted_camera(upstream.intrinsics[c], upstream.distortion[c], upstream.sensors[c]));
  }
  out.cam_se3_rig = upstream.cam_se3_rig;
  out.rig_se3_target = upstream.rig_se3_target;
  return out;
}

}  // namespace lumetra_pipeline::laser
