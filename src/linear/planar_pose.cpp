/*
 * Recovers a rigid pose from a homography in a fixed sequence: strip K, divide out the scale,
 * settle the sign, project onto a rotation, then pick the translation. The observed points take
 * part twice, first through their centroid's depth for the sign, then in choosing which point
 * keeps the position H gives it. Degenerate input leaves as an error before any pose is built.
 */
#include "linear/planar_pose.hpp"

#include "core/mat3.hpp"
#include "linear/math.hpp"

namespace lumetra_linear::planar_pose {

namespace {
constexpr double kTiny = 1e-12;

// Divides by the count, so the caller must reject an empty span first.
Eigen::Vector2d centroid_of(std::span<const Eigen::Vector2d> observed) {
  Eigen::Vector2d sum = Eigen::Vector2d::Zero();
  for (const Eigen::Vector2d& p : observed) sum += p;
  return sum / static_cast<double>(observed.size());
}

bool all_in_front(const lumetra_core::Iso3& camera_se3_target, std::span<const Eigen::Vector2d> observed) {
  const Eigen::Matrix3d r = camera_se3_target.rotation_matrix();
  for (const Eigen::Vector2d& p : observed) {
    // Target points have z = 0, so the third column of r drops out. The negated test makes a NaN
    // depth count as not in front.
    if (!(r(2, 0) * p.x() + r(2, 1) * p.y() + camera_se3_target.translation.z() > 0.0)) return false;
  }
  return true;
}
}  // namespace

bool sees_origin(std::span<const Eigen::Vector2d> observed) {
  if (observed.empty()) return false;
  Eigen::Vector2d lo = observed.front(), hi = observed.front();
  for (const Eigen::Vector2d& p : observed) {
    lo = lo.cwiseMin(p);
    hi = hi.cwiseMax(p);
  }
  // Both lower bounds must be at most 0 and both upper bounds at least 0; an origin on the box
  // edge counts. Points (-1, 2) and (3, 5) give lo = (-1, 2), whose maximum 2 fails the test.
  return lo.maxCoeff() <= 0.0 && hi.minCoeff() >= 0.0;
}

error::Result<lumetra_core::Iso3> PlanarPoseSolver::from_homography(const Eigen::Matrix3d& k,
                                                                    const Eigen::Matrix3d& h,
                                                                    std::span<const Eigen::Vector2d> observed,
                                                                    PoseAnchor anchor) {
  if (observed.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  const auto k_inv = lumetra_core::invert3(k);
  if (!k_inv) return std::unexpected(error::Error::singular());
  const Eigen::Matrix3d m = *k_inv * h;
  const Eigen::Vector3d m1 = m.col(0), m2 = m.col(1), m3 = m.col(2);
  const double n1 = m1.norm(), n2 = m2.norm();
  if (n1 <= kTiny || n2 <= kTiny) return std::unexpected(error::Error::singular());
  // The mean of both norms spreads the noise over the two rotation columns.
  const double s = (n1 + n2) / 2.0;
  if (s <= kTiny) return std::unexpected(error::Error::singular());
  // These columns are not unit yet: norms 2 and 4 give s = 3 and lengths 2/3 and 4/3, which the
  // projection below evens out.
  Eigen::Vector3d r1 = m1 / s, r2 = m2 / s, t = m3 / s;
  // H is known only up to sign: choose the one that puts the observed points in front.
  const Eigen::Vector2d centroid = centroid_of(observed);
  if (r1.z() * centroid.x() + r2.z() * centroid.y() + t.z() < 0.0) {
    r1 = -r1;
    r2 = -r2;
    t = -t;
  }
  // Flipping both columns leaves this product unchanged, and the determinant of [r1 r2 r3] is |r1
  // × r2|², so the matrix to project is not a reflection. A vanishing product means parallel
  // columns, which fix no plane orientation.
  const Eigen::Vector3d r3 = r1.cross(r2);
  if (r3.norm() <= kTiny) return std::unexpected(error::Error::singular());
  Eigen::Matrix3d approx;
  approx.col(0) = r1;
  approx.col(1) = r2;
  approx.col(2) = r3;
  auto rot = math::project_to_so3(approx);
  if (!rot) return std::unexpected(rot.error());
  if (anchor == PoseAnchor::Origin || (anchor == PoseAnchor::OriginWhereSeen && sees_origin(observed))) {
    const auto at_origin = lumetra_core::Iso3::from_matrix_translation(*rot, t);
    if (all_in_front(at_origin, observed)) return at_origin;
  }
  // Uses the unprojected r1 and r2 so that the centroid stays where H puts it; the translation is
  // then solved so that the projected rotation maps the centroid to that same place.
  const Eigen::Vector3d centroid_in_camera = r1 * centroid.x() + r2 * centroid.y() + t;
  return lumetra_core::Iso3::from_matrix_translation(
      *rot, centroid_in_camera - *rot * Eigen::Vector3d(centroid.x(), centroid.y(), 0.0));
}

error::Result<lumetra_core::Iso3> estimate_planar_pose_from_h(const Eigen::Matrix3d& k, const Eigen::Matrix3d& h,
                                                              std::span<const Eigen::Vector2d> observed,
                                                              PoseAnchor anchor) {
  return PlanarPoseSolver::from_homography(k, h, observed, anchor);
}

}  // namespace lumetra_linear::planar_pose
