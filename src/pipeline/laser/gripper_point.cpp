/*
 * Turns one pixel of one rig camera into a 3-D point in gripper coordinates, in a single pass that
 * stops at the first failure. Index and list-length checks come first, because the later steps
 * index the camera, tilt, pose and plane lists without looking again. The pixel then becomes a
 * viewing ray, the ray meets the plane in rig coordinates, and the hand-eye mode decides how the
 * intersection reaches the gripper.
 */
#include "pipeline/laser/gripper_point.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/camera.hpp"
#include "core/mat3.hpp"
#include "optim/autodiff/planes.hpp"

namespace lumetra_pipeline::laser {

namespace {

namespace autodiff = lumetra_optim::autodiff;
using error::Error;

// Absolute threshold of two tests: the homogeneous z after K^-1, and the dot product of plane
// normal and ray direction. That direction is not normalised, so the second value is more than the
// cosine of an angle: it also grows with the ray's length.
constexpr double kTiny = 1e-12;

}  // namespace

Result<Eigen::Vector3d> pixel_to_gripper_point(std::size_t cam_idx, const Eigen::Vector2d& pixel,
                                               const rig::RigHandeyeExport& rig_cal,
                                               std::span<const lumetra_optim::params::LaserPlane> laser_planes_rig,
                                               const std::optional<lumetra_core::Iso3>& base_se3_gripper) {
  const std::size_t n = rig_cal.cameras.size();
  if (cam_idx >= n) {
    return std::unexpected(
        Error::invalid_input(fmt::format("cam_idx {} out of range (num_cameras = {})", cam_idx, n)));
  }
  if (laser_planes_rig.size() != n) {
    return std::unexpected(
        Error::invalid_input(fmt::format("laser_planes_rig has {} entries, expected {}", laser_planes_rig.size(), n)));
  }
  // Without a tilt list the count falls back to n, so the tilt half of the next test cannot fail.
  // A short list fails just the cameras it lacks: with 3 cameras and 2 tilts, index 1 passes this
  // half and index 2 is refused.
  const std::size_t tilts = rig_cal.sensors ? rig_cal.sensors->size() : n;
  if (cam_idx >= tilts || cam_idx >= rig_cal.cam_se3_rig.size()) {
    return std::unexpected(Error::invalid_input("rig calibration missing per-cam data"));
  }
  const lumetra_core::PinholeCamera& camera = rig_cal.cameras[cam_idx];
  const lumetra_core::ScheimpflugParams tilt =
      rig_cal.sensors ? (*rig_cal.sensors)[cam_idx] : lumetra_core::ScheimpflugParams{};

  // Pixel → sensor point → distorted normalised point → ray (x, y, 1), camera frame.
  const std::optional<Eigen::Matrix3d> k_inv = lumetra_core::invert3(camera.k.k_matrix());
  if (!k_inv) return std::unexpected(Error::numerical("intrinsics matrix is singular"));
  const Eigen::Vector3d m = *k_inv * Eigen::Vector3d(pixel.x(), pixel.y(), 1.0);
  if (std::abs(m.z()) < kTiny) return std::unexpected(Error::numerical("pixel projects to infinity after K^-1"));
  const Eigen::Vector2d sensor(m.x() / m.z(), m.y() / m.z());
  // Projection distorts first and tilts second, so the inverse has to undo the tilt before the
  // distortion.
  const Eigen::Vector2d distorted = tilt.compile().sensor_to_normalized(sensor);
  const Eigen::Vector2d undistorted = camera.dist.undistort(distorted);
  const Eigen::Vector3d ray(undistorted.x(), undistorted.y(), 1.0);

  // The ray in the rig frame, cut with the plane.
  const lumetra_core::Iso3 rig_se3_cam = rig_cal.cam_se3_rig[cam_idx].inverse();
  const Eigen::Vector3d& origin = rig_se3_cam.translation;
  // The ray is a direction and goes through transform_vector, not transform_point: the camera's
  // position is already in `origin` and must not be added twice.
  const Eigen::Vector3d direction = rig_se3_cam.transform_vector(ray);
  const lumetra_optim::params::LaserPlane& laser_plane = laser_planes_rig[cam_idx];
  const autodiff::PlaneView<Eigen::Vector3d> plane{laser_plane.normal, laser_plane.distance};
  const double den = plane.normal_dot(direction);
  if (std::abs(den) < kTiny) return std::unexpected(Error::numerical("ray is parallel to laser plane; no intersection"));
  // The ray has z = 1 in the camera frame, so t is the point's depth along the optical axis: t =
  // 0.5 lies half a unit ahead. Written as !(t > 0.0), the test below turns away NaN as well as
  // zero and negative depths.
  const double t = autodiff::ray_plane_parameter(plane, origin, den);
  // The camera cannot see a point behind it: such an intersection is no answer.
  if (!(t > 0.0)) return std::unexpected(Error::numerical("ray meets the laser plane behind the camera"));
  const Eigen::Vector3d p_rig = autodiff::point_on_ray(origin, direction, t);

  const Result<lumetra_core::Iso3> handeye = rig_cal.mode_handeye(rig_cal.handeye_mode);
  if (!handeye) return std::unexpected(handeye.error());
  Eigen::Vector3d point;
  if (rig_cal.handeye_mode == lumetra_optim::ir::HandEyeMode::EyeInHand) {
    point = handeye->transform_point(p_rig);
  } else {
    if (!base_se3_gripper) {
      return std::unexpected(Error::invalid_input(
          "EyeToHand mode requires `base_se3_gripper` to map into the gripper frame; pass the robot pose "
          "(gripper to base) at the time of the observation as base_se3_gripper"));
    }
    // Both transforms map towards the frame the point is leaving, hence the two inverses. For an
    // unrotated gripper at (0, 0, 1) in the base, a base point (0, 0, 1.5) becomes (0, 0, 0.5).
    const Eigen::Vector3d p_base = handeye->inverse().transform_point(p_rig);
    point = base_se3_gripper->inverse().transform_point(p_base);
  }
  // A plane or a calibration far out of range (a distance of 1e308, say) can carry the
  // intersection to infinity: no point, rather than one of NaN and inf.
  if (!point.allFinite()) return std::unexpected(Error::numerical("laser point is not finite"));
  return point;
}

}  // namespace lumetra_pipeline::laser
