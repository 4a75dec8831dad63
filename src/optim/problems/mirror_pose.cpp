#include "optim/problems/mirror_pose.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "core/linalg.hpp"

namespace lumetra_optim::problems {

namespace {

using lumetra_core::Iso3;
using Vec6 = Eigen::Matrix<double, 6, 1>;

// The pose's six directions.
constexpr std::size_t kPoseDof = 6;
// Target points that leave their best plane by more than this fraction of their spread
// are no planar target, which alone has a mirrored pose.
constexpr double kPlanar = 1e-6;
// The refinement: Levenberg–Marquardt steps on the six directions, with the damping's
// bounds, the step below which it has arrived, and the gain in cost (in the view's
// scatter σ²) below which it has too: its result is compared in units of
// kAmbiguousFit·σ².
constexpr int kRefineSteps = 50;
constexpr double kFirstDamping = 1e-3;
constexpr double kMaxDamping = 1e8;
constexpr double kArrived = 1e-12;
constexpr double kGained = 1e-6;

Eigen::Matrix3d rotation_exp(const Eigen::Vector3d& w) {
  const double angle = w.norm();
  if (!(angle > 0.0)) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

// The pose perturbed on the left by ξ = [δθ; δt].
Iso3 perturbed(const Iso3& pose, const Vec6& xi) {
  return Iso3::from_matrix_translation(rotation_exp(xi.head<3>()) * pose.rotation_matrix(),
                                       pose.translation + xi.tail<3>());
}

}  // namespace

std::optional<TargetPlane> target_plane(std::span<const Eigen::Vector3d> points) {
  if (points.size() < 3) return std::nullopt;
  // A target given in a plane z = constant of its own frame, as planar targets are: that
  // plane, where its points do not all lie on one line.
  const double z = points[0].z();
  if (std::all_of(points.begin(), points.end(), [z](const Eigen::Vector3d& p) { return p.z() == z; })) {
    const Eigen::Vector3d centroid = lumetra_core::linalg::centroid(points);
    const Eigen::Vector2d first = points[0].head<2>() - centroid.head<2>();
    const bool spread = std::any_of(points.begin(), points.end(), [&](const Eigen::Vector3d& p) {
      const Eigen::Vector2d q = p.head<2>() - centroid.head<2>();
      return std::abs(first.x() * q.y() - first.y() * q.x()) > kPlanar * first.squaredNorm();
    });
    if (spread) return TargetPlane{centroid, Eigen::Vector3d::UnitZ()};
  }
  const auto [centroid, scatter] = lumetra_core::linalg::point_scatter(points);
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(scatter);
  if (eig.info() != Eigen::Success) return std::nullopt;
  const auto& values = eig.eigenvalues();  // ascending
  if (!(values[1] > 0.0) || values[0] > kPlanar * kPlanar * values[2]) return std::nullopt;
  return TargetPlane{centroid, eig.eigenvectors().col(0)};
}

Iso3 mirrored(const Iso3& pose, const TargetPlane& plane) {
  const Eigen::Matrix3d r = pose.rotation_matrix();
  const Eigen::Vector3d centre = r * plane.centroid + pose.translation;
  const Eigen::Vector3d sight = centre.normalized();
  const Eigen::Vector3d normal = r * plane.normal;
  const Eigen::Vector3d mirror = 2.0 * normal.dot(sight) * sight - normal;
  const Eigen::Vector3d axis = normal.cross(mirror);
  const double turn = std::atan2(axis.norm(), normal.dot(mirror));
  if (!(axis.norm() > 0.0) || !sight.allFinite()) return pose;
  const Eigen::Matrix3d turned = Eigen::AngleAxisd(turn, axis.normalized()).toRotationMatrix() * r;
  return Iso3::from_matrix_translation(turned, centre - turned * plane.centroid);
}

Vec6 step_between(const Iso3& from, const Iso3& to) {
  const Eigen::AngleAxisd turn(to.rotation_matrix() * from.rotation_matrix().transpose());
  Vec6 xi;
  xi << turn.angle() * turn.axis(), to.translation - from.translation;
  return xi;
}

std::optional<OtherPose> other_pose(const RowsAt& rows_at, const Iso3& pose, const Iso3& start) {
  OtherPose out{rows_at(pose), 0.0, start, ViewPoseRows()};
  const ViewPoseRows& home = out.rows;
  if (home.rows() <= kPoseDof) return std::nullopt;
  out.scatter = home.weighted_squares() / static_cast<double>(home.rows() - kPoseDof);
  if (!(out.scatter > 0.0)) return std::nullopt;
  const auto at_home = [&](const Iso3& at) {
    const Vec6 step = step_between(pose, at);
    return step.dot(home.information() * step) <= kAmbiguousFit * out.scatter;
  };
  ViewPoseRows rows = rows_at(start);
  double damping = kFirstDamping;
  for (int step = 0; step < kRefineSteps && damping < kMaxDamping; ++step) {
    PoseCovariance damped = rows.information();
    damped.diagonal() *= 1.0 + damping;
    const Vec6 xi = -damped.ldlt().solve(rows.gradient());
    if (!xi.allFinite()) break;
    const Iso3 candidate = perturbed(out.pose, xi);
    ViewPoseRows candidate_rows = rows_at(candidate);
    if (candidate_rows.rows() == rows.rows() && candidate_rows.weighted_squares() < rows.weighted_squares()) {
      const double gained = rows.weighted_squares() - candidate_rows.weighted_squares();
      out.pose = candidate;
      rows = std::move(candidate_rows);
      damping /= 10.0;
      if (at_home(out.pose)) return std::nullopt;
      if (xi.norm() < kArrived || gained < kGained * out.scatter) break;
    } else {
      damping *= 10.0;
    }
  }
  if (rows.rows() != home.rows()) return std::nullopt;
  out.other_rows = std::move(rows);
  return out;
}

}  // namespace lumetra_optim::problems
