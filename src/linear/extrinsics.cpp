/*
 * Finds where the cameras of a rig sit, and where the target was in each view, by averaging poses.
 * The input is checked for shape first; then each camera's pose in the rig is averaged over the
 * views it shares with the reference, and those results carry each view's camera poses into the
 * rig frame for a second average. The noise judgement comes last and can only reject the result,
 * not alter it.
 */
#include "linear/extrinsics.hpp"

#include <fmt/format.h>

#include "core/fault.hpp"

namespace lumetra_linear::extrinsics {

using lumetra_linear::error::Error;

Iso3 average_isometries(std::span<const Iso3> poses) {
  if (poses.empty()) lumetra_core::fault("average_isometries called with no poses");
  const double n = static_cast<double>(poses.size());

  Eigen::Vector3d translation_sum = Eigen::Vector3d::Zero();
  for (const Iso3& pose : poses) translation_sum += pose.translation;

  const Eigen::Vector4d& q0 = poses.front().rotation;
  Eigen::Vector4d quat_sum = Eigen::Vector4d::Zero();
  for (const Iso3& pose : poses) {
    // A dot product of exactly zero keeps the sign. As the first pose sets the reference sign, the
    // order of the poses can matter when rotations lie nearly a half turn apart.
    const double sign = q0.dot(pose.rotation) < 0.0 ? -1.0 : 1.0;
    quat_sum += sign * pose.rotation;
  }

  Iso3 mean;
  mean.translation = translation_sum / n;
  // A zero sum has no direction and normalising it would divide by zero, so the rotation `mean`
  // was constructed with stays.
  if (quat_sum.squaredNorm() != 0.0) {
    const Eigen::Vector4d q = quat_sum / n;
    mean.rotation = q / q.norm();
  }
  return mean;
}

Result<ExtrinsicPoses> estimate_extrinsics_from_cam_target_poses(
    const std::vector<std::vector<std::optional<Iso3>>>& cam_se3_target, std::size_t ref_cam_idx,
    const PerViewNoise& noise) {
  // Only the first view is looked at, as it sets the camera count; a later view without slots
  // fails the count check below.
  if (cam_se3_target.empty() || cam_se3_target.front().empty()) {
    return std::unexpected(Error::insufficient_data(1, 0));
  }
  const std::size_t num_cameras = cam_se3_target.front().size();
  if (ref_cam_idx >= num_cameras) {
    return std::unexpected(Error::invalid_input(
        fmt::format("invalid ref_cam_idx {} for {} cameras", ref_cam_idx, num_cameras)));
  }
  // Every later step indexes the slots by camera, so all counts are checked first.
  for (std::size_t v = 0; v < cam_se3_target.size(); ++v) {
    if (cam_se3_target[v].size() != num_cameras) {
      return std::unexpected(Error::invalid_input(fmt::format(
          "view {} has camera count {}, expected {}", v, cam_se3_target[v].size(), num_cameras)));
    }
  }

  ExtrinsicPoses out;
  out.cam_to_rig.reserve(num_cameras);
  std::vector<Iso3> estimates;
  for (std::size_t c = 0; c < num_cameras; ++c) {
    if (c == ref_cam_idx) {
      // Pushed in its turn, so that `cam_to_rig` stays indexed by camera.
      out.cam_to_rig.push_back(Iso3::identity());
      continue;
    }
    // One buffer serves both averaging loops, so it must be emptied before each camera and each
    // view.
    estimates.clear();
    for (const auto& view : cam_se3_target) {
      const auto& ref_se3_target = view[ref_cam_idx];
      const auto& cam_se3_target_v = view[c];
      if (ref_se3_target && cam_se3_target_v) {
        // ref_se3_cam = ref_se3_target · target_se3_cam
        estimates.push_back(*ref_se3_target * cam_se3_target_v->inverse());
      }
    }
    // Must come before the averaging, which treats an empty list as an internal fault.
    if (estimates.empty()) {
      return std::unexpected(Error::invalid_input(fmt::format(
          "no overlapping views between camera {} and reference {}", c, ref_cam_idx)));
    }
    out.cam_to_rig.push_back(average_isometries(estimates));
  }

  out.rig_se3_target.reserve(cam_se3_target.size());
  // Needs the finished `cam_to_rig`. With no rotation, a reference pose of (1, 0, 2) and a camera
  // pose of (0.4, 0, 2) put the camera at (0.6, 0, 0); carrying its pose back gives (1, 0, 2), in
  // agreement with the reference.
  for (std::size_t v = 0; v < cam_se3_target.size(); ++v) {
    estimates.clear();
    for (std::size_t c = 0; c < num_cameras; ++c) {
      if (const auto& pose = cam_se3_target[v][c]) estimates.push_back(out.cam_to_rig[c] * *pose);
    }
    if (estimates.empty()) {
      return std::unexpected(
          Error::invalid_input(fmt::format("view {} has no valid camera poses", v)));
    }
    out.rig_se3_target.push_back(average_isometries(estimates));
  }
  // Judged once the rig's layout is known to be sound (every camera meets the reference,
  // every view has a pose), so that a fault of the layout is reported as such.
  if (!noise.empty()) {
    if (auto verdict = judge_rig_views(cam_se3_target, ref_cam_idx, noise)) {
      return std::unexpected(Error::views_disagree(std::move(*verdict)));
    }
  }
  return out;
}

}  // namespace lumetra_linear::extrinsics
