// How well the views of a calibrated camera (or rig) fix the poses they were taken from.
//
// A view's pose P (camera_se3_target of one camera, rig_se3_target of a rig) is fixed by
// that view's own reprojection rows. Perturbed on the left in P's output frame,
//
//   P' = (exp([δθ]×)·R, t + δt),   ξ = [δθ; δt]   (radians, metres),
//
// a target point X seen by camera c (cam_se3_pose C_c, the identity for one camera) moves
// in that camera's frame by R_C·(δθ × (R·X) + δt), so its pixel residual r has the rows
//
//   ∂r/∂ξ = J_proj(p_c) · R_C · [−[R·X]×, I],   p_c = C_c·P·X,
//
// J_proj the 2×3 derivative of the camera's projection at p_c. Weighted by √w as the
// residuals of the refinements are, the rows give the information C_v = JᵀJ of view v's
// pose block, and the view's own residuals give its scatter σ_v² = Σ w·r² / (m − 6) over
// its m = 2·(counted points) rows. σ_v²·C_v⁻¹ is the noise the view's pose carries from
// its own pixels with the camera held at its calibration. It grows with the distance to
// the target (a far view fixes its tilt poorly, and that tilt moves its camera centre by
// the tilt times the distance) and with the view's pixel noise (a blurred view).
//
// The camera's calibration comes from the same pixels and carries noise of its own,
// which every view inherits in proportion to its distance (a focal length off by 0.5 %
// moves a view 2 m away by 10 mm along its line of sight). The cameras' parameters θ
// (per camera fx, fy, cx, cy, k1, k2, p1, p2; per camera but the reference its pose in
// the rig) enter each view's rows as B_v = J_θᵀ·J_ξ and A_v = J_θᵀ·J_θ. With the poses
// eliminated, S_v = A_v − B_v·C_v⁻¹·B_vᵀ is what view v tells about θ; the least
// squares over all views (each view weighing as it did in the calibration, whatever its
// scatter) leaves θ the covariance Σ_θ = S⁻¹·(Σ_v σ_v²·S_v)·S⁻¹, S = Σ_v S_v, and a view
// pose, refined at the calibrated θ, moves with it by −C_v⁻¹·B_vᵀ·δθ. So
//
//   Σ_ξ,v = σ_v²·C_v⁻¹ + K_v·Σ_θ·K_vᵀ,   K_v = C_v⁻¹·B_vᵀ
//
// (the view's own residuals and the part of θ's error that is not its own are
// uncorrelated). Directions of θ that no view fixes are left out. The second part is one
// error that all views share, each through its own K_v: it is reported as such, so that
// a user of the noise can tell what moves one view from what moves all of them alike
// (the cameras of a raster of translations shift every view the same way).
//
// A rig calibrates each camera's intrinsics i on its own views first (each view of it at
// a pose of its own) and holds them while it refines the cameras' poses in the rig e
// with the rig's poses. Then i has the covariance of those per-camera calibrations (the
// same sandwich over each camera's views), e has its own from the rig's pixels and
// follows i by R = −S_ee⁺·S_ei, and a view's pose moves by −(K_i + K_e·R)·δi − K_e·δe.
//
// A far view of a planar target may fit a second pose about as well: the target tilted
// the other way about the line of sight (under weak perspective the sign of the tilt is
// lost). The second pose is refined from the first one's mirror image at the calibrated
// camera; when its residuals exceed the first one's by less than kAmbiguousFit·σ², the
// view does not tell the two apart, and the second pose is reported with the first:
// either may be the one the view was taken from.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/camera_params.hpp"
#include "core/iso3.hpp"
#include "core/linalg.hpp"
#include "core/observation.hpp"
#include "core/view.hpp"
#include "optim/autodiff/dual.hpp"

namespace lumetra_optim::problems {

using PoseCovariance = Eigen::Matrix<double, 6, 6>;

// What a calibration says about one view's pose: the noise of its own pixels, the noise
// it shares with every other view of the calibration through the cameras' parameters,
// and a second pose it fits as well.
struct PoseNoise {
  // σ_v²·C_v⁻¹: the covariance of ξ that the view's own pixels leave.
  PoseCovariance covariance;
  // −K_v·L for Σ_θ = L·Lᵀ (a column per direction of θ): the view's pose moves by
  // shared·z for one z ~ N(0, I) common to all the views of the calibration, so the
  // shared errors of two views are correlated (shared_v·shared_uᵀ), and a view's whole
  // covariance is covariance + shared·sharedᵀ. Empty with the cameras held.
  Eigen::Matrix<double, 6, Eigen::Dynamic> shared;
  std::optional<lumetra_core::Iso3> other;  // a second pose the view fits as well
};

// One view of a calibration: the cameras that saw the target in it, each with its
// observation, and the view's pose (pose_se3_target: of the camera, or of the rig).
struct CalibrationView {
  std::vector<std::pair<std::size_t, const lumetra_core::CorrespondenceView*>> sightings;
  lumetra_core::Iso3 pose_se3_target;
};

// How the cameras' parameters came about, and so what error the views inherit from them.
enum class CameraError {
  // Refined together with the views' poses (one camera; a rig that refines its
  // intrinsics with its poses).
  Refined,
  // Each camera's intrinsics calibrated on its own views first (their poses its own),
  // then held while the cameras' poses in the rig are refined with the views' poses.
  CalibratedApart,
  // None: the cameras taken as exact.
  Held,
};

// The reprojection rows of one view: by its pose ξ, and by the cameras' parameters θ.
class ViewPoseRows {
 public:
  explicit ViewPoseRows(Eigen::Index shared = 0)
      : cross_(Eigen::MatrixXd::Zero(shared, 6)), shared_(Eigen::MatrixXd::Zero(shared, shared)) {}

  // The derivative of a point's pixel by the columns [start, start + cols) of θ (a
  // point moves with its own camera's parameters and pose in the rig alone).
  struct SharedColumns {
    Eigen::Index start = 0;
    Eigen::Matrix<double, 2, Eigen::Dynamic, 0, 2, 8> d;
  };

  // Adds one point's rows: its weight, its residual, the derivative of the pixel by the
  // camera-frame point, the camera's rotation from the pose frame and the target point
  // turned into the pose frame (R·X, without the translation); and, with parameters θ,
  // the derivative of the pixel by them (zero outside the columns given).
  void add_point(double weight, const Eigen::Vector2d& residual, const Eigen::Matrix<double, 2, 3>& d_pixel,
                 const Eigen::Matrix3d& rotation_cam_pose, const Eigen::Vector3d& turned_point,
                 std::span<const SharedColumns> d_shared = {});

  // Σ w·r² over the rows added.
  double weighted_squares() const { return weighted_squares_; }
  // The number of rows added (two per counted point).
  std::size_t rows() const { return rows_; }
  // JᵀW·J and JᵀW·r by ξ; J_θᵀW·J_ξ and J_θᵀW·J_θ.
  const PoseCovariance& information() const { return information_; }
  const Eigen::Matrix<double, 6, 1>& gradient() const { return gradient_; }
  const Eigen::MatrixXd& cross() const { return cross_; }
  const Eigen::MatrixXd& shared() const { return shared_; }

 private:
  PoseCovariance information_ = PoseCovariance::Zero();
  Eigen::Matrix<double, 6, 1> gradient_ = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::MatrixXd cross_;
  Eigen::MatrixXd shared_;
  double weighted_squares_ = 0.0;
  std::size_t rows_ = 0;
};

// The rows of a view at any pose of it, by ξ alone.
using RowsAt = std::function<ViewPoseRows(const lumetra_core::Iso3& pose_se3_target)>;

// The noise of every view, from its rows with the cameras' parameters θ and its rows by ξ
// alone at any pose (for its second pose), its target points telling whether the target
// is planar. `held`, when given, is the covariance of the first held->cols() parameters
// of θ, calibrated before and held while the others were refined with the views' poses;
// without it all of θ was refined with them. Per view empty when its rows do not fix all
// six directions of its pose (fewer than seven rows, or an information matrix without a
// full, finite inverse).
std::vector<std::optional<PoseNoise>> calibration_noise(std::span<const ViewPoseRows> rows,
                                                        std::span<const RowsAt> rows_at,
                                                        std::span<const lumetra_core::Iso3> poses,
                                                        std::span<const std::vector<Eigen::Vector3d>> points,
                                                        const std::optional<Eigen::MatrixXd>& held = std::nullopt);

// The covariance of parameters θ refined together with the poses of views whose rows
// (by their poses and θ) these are.
Eigen::MatrixXd camera_covariance(std::span<const ViewPoseRows> rows);

// The parameters θ of a camera that a calibration refines and its views inherit the
// error of: the focal lengths, the principal point, k1, k2, p1, p2 (k3 and skew are
// held by the calibrations by default).
inline constexpr std::size_t kCameraParameters = 8;

// The derivative of a distortion at an undistorted point n: the model's own Jacobian
// where it writes one, the identity without distortion, and otherwise its scalar-generic
// formula run on dual numbers (one formula, two uses). A run-time distortion takes its
// model's. Inlined into its caller (always_inline): the pixel's derivative of every
// view's rows runs through it, and a call level there costs the judge of a rig's views
// about one per cent of the rig calibration's instructions.
template <class Distortion>
[[gnu::always_inline]] inline Eigen::Matrix2d distortion_jacobian(const Distortion& model, const Eigen::Vector2d& n) {
  Eigen::Matrix2d j;
  if constexpr (requires { model.distort_with_jacobian(n); }) {
    const lumetra_core::DistortJacobian at = model.distort_with_jacobian(n);
    j << at.j_xx, at.j_xy, at.j_yx, at.j_yy;
  } else if constexpr (Distortion::kNumParams == 0) {
    j.setIdentity();
  } else {
    // Two seeds, room for four: at a capacity of two the compiler's bounds analysis
    // misreads the sums of a seeded value and a constant.
    using Local = autodiff::DualN<4>;
    const auto values = lumetra_core::coefficient_values(model);
    std::array<Local, Distortion::kNumParams> coefficients;
    for (std::size_t k = 0; k < values.size(); ++k) coefficients[k] = Local(values[k]);
    const auto d = Distortion::distort_generic(Local::variable(n.x(), 2, 0), Local::variable(n.y(), 2, 1),
                                               coefficients.data());
    j << d[0].d(0), d[0].d(1), d[1].d(0), d[1].d(1);
  }
  return j;
}
inline Eigen::Matrix2d distortion_jacobian(const lumetra_core::AnyDistortion& distortion, const Eigen::Vector2d& n) {
  return std::visit([&](const auto& model) { return distortion_jacobian(model, n); }, distortion.model);
}

// The derivative of a camera's sensor map at a distorted point d: the identity, or for
// a homography H the derivative of (a/c, b/c), (a, b, c) = H·(d, 1). A run-time sensor
// takes its form's.
inline Eigen::Matrix2d sensor_jacobian(const lumetra_core::IdentitySensor&, const Eigen::Vector2d&) {
  return Eigen::Matrix2d::Identity();
}
inline Eigen::Matrix2d sensor_jacobian(const lumetra_core::HomographySensor& sensor, const Eigen::Vector2d& d) {
  const Eigen::Matrix3d& h = sensor.h;
  const Eigen::Vector3d q = h * Eigen::Vector3d(d.x(), d.y(), 1.0);
  Eigen::Matrix2d j;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) j(r, c) = (h(r, c) - q[r] / q[2] * h(2, c)) / q[2];
  }
  return j;
}
inline Eigen::Matrix2d sensor_jacobian(const lumetra_core::AnySensor& sensor, const Eigen::Vector2d& d) {
  return std::visit([&](const auto& form) { return sensor_jacobian(form, d); }, sensor.model);
}

// Asked for the derivatives by θ of a camera they are not written for: an internal fault.
[[noreturn]] void no_camera_derivatives();

// Whether the derivatives by a camera's θ (fx, fy, cx, cy, k1, k2, p1, p2) are written
// for the camera: a pinhole camera with Brown–Conrady distortion.
template <class Camera>
concept BrownConradyPinhole = std::same_as<typename Camera::Projection, lumetra_core::Pinhole> &&
                              std::same_as<typename Camera::Distortion, lumetra_core::BrownConrady5> &&
                              std::same_as<typename Camera::Intrinsics, lumetra_core::FxFyCxCySkew>;

// A camera's pixel of a camera-frame point, with its derivatives by the point and, with
// `by_camera`, by the camera's θ (fx, fy, cx, cy, k1, k2, p1, p2; a Brown–Conrady
// camera's alone, see BrownConradyPinhole). The pixel is the one the camera projects,
// bit for bit. Empty when the camera does not project the point.
struct PixelDerivatives {
  Eigen::Vector2d pixel;
  Eigen::Matrix<double, 2, 3> by_point;
  Eigen::Matrix<double, 2, static_cast<int>(kCameraParameters)> by_camera;
};

template <class Camera>
  requires std::same_as<typename Camera::Projection, lumetra_core::Pinhole> &&
           std::same_as<typename Camera::Intrinsics, lumetra_core::FxFyCxCySkew>
std::optional<PixelDerivatives> pixel_derivatives(const Camera& camera, const Eigen::Vector3d& p, bool by_camera) {
  // The steps of Camera::project_point_c, each with its derivative.
  const auto n = camera.proj.project_dir(p);
  if (!n) return std::nullopt;
  const Eigen::Vector2d d = camera.dist.distort(*n);
  const Eigen::Vector2d s = camera.sensor.normalized_to_sensor(d);
  PixelDerivatives out;
  out.pixel = camera.k.sensor_to_pixel(s);
  Eigen::Matrix2d k;
  k << camera.k.fx, camera.k.skew, 0.0, camera.k.fy;
  const Eigen::Matrix2d k_sensor = k * sensor_jacobian(camera.sensor, d);
  const Eigen::Matrix2d distortion = distortion_jacobian(camera.dist, *n);
  const double x = n->x(), y = n->y(), inverse_depth = 1.0 / p.z();
  Eigen::Matrix<double, 2, 3> direction;
  direction << inverse_depth, 0.0, -x * inverse_depth, 0.0, inverse_depth, -y * inverse_depth;
  out.by_point = k_sensor * distortion * direction;
  if (by_camera) {
    if constexpr (BrownConradyPinhole<Camera>) {
      // Radial terms x·R, y·R with R = ((1 + k1·r2) + k2·r4) + k3·r6; tangential terms
      // 2·p1·x·y + p2·(r2 + 2·x²) and p1·(r2 + 2·y²) + 2·p2·x·y.
      const double r2 = x * x + y * y;
      Eigen::Matrix<double, 2, 4> by_distortion;
      by_distortion << x * r2, x * r2 * r2, 2.0 * x * y, r2 + 2.0 * x * x,  //
          y * r2, y * r2 * r2, r2 + 2.0 * y * y, 2.0 * x * y;
      out.by_camera << s.x(), 0.0, 1.0, 0.0, Eigen::Matrix<double, 1, 4>::Zero(),  //
          0.0, s.y(), 0.0, 1.0, Eigen::Matrix<double, 1, 4>::Zero();
      out.by_camera.rightCols<4>() = k_sensor * by_distortion;
    } else {
      no_camera_derivatives();
    }
  } else {
    out.by_camera.setZero();
  }
  if (!out.pixel.allFinite() || !out.by_point.allFinite() || !out.by_camera.allFinite()) return std::nullopt;
  return out;
}

// The parameters θ of the cameras of a calibration (camera i at cam_se3_rig[i] in the
// rig; the identity for one camera): per camera its kCameraParameters, then per camera
// but the reference its pose in the rig, on the left like ξ (the reference camera's pose
// is the rig frame).
struct CameraParameters {
  Eigen::Index size = 0;
  std::vector<Eigen::Index> pose_slot;  // per camera, the first column of its pose; −1 for none

  CameraParameters(std::size_t cameras, std::size_t reference) : pose_slot(cameras, -1) {
    size = static_cast<Eigen::Index>(kCameraParameters * cameras);
    for (std::size_t c = 0; c < cameras; ++c) {
      if (c == reference) continue;
      pose_slot[c] = size;
      size += 6;
    }
  }
};

// The rows of one view at `pose`: by ξ, and by θ when `parameters` are given.
template <lumetra_core::CameraProject Camera>
ViewPoseRows view_rows(std::span<const Camera> cameras, std::span<const lumetra_core::Iso3> cam_se3_rig,
                       const CalibrationView& view, const lumetra_core::Iso3& pose,
                       const CameraParameters* parameters = nullptr) {
  ViewPoseRows rows(parameters ? parameters->size : 0);
  const Eigen::Matrix3d rotation_pose = pose.rotation_matrix();
  std::array<ViewPoseRows::SharedColumns, 2> d_shared;
  for (const auto& [c, obs] : view.sightings) {
    if (c >= cameras.size() || c >= cam_se3_rig.size() || obs == nullptr) continue;
    const Camera& camera = cameras[c];
    const Eigen::Matrix3d rotation_cam = cam_se3_rig[c].rotation_matrix();
    const std::size_t points = std::min(obs->points_3d.size(), obs->points_2d.size());
    for (std::size_t k = 0; k < points; ++k) {
      const double weight = obs->weight(k);
      if (!(weight > 0.0)) continue;
      const Eigen::Vector3d turned = rotation_pose * obs->points_3d[k];
      const Eigen::Vector3d point_pose = turned + pose.translation;
      const Eigen::Vector3d point_cam = rotation_cam * point_pose + cam_se3_rig[c].translation;
      const auto at = pixel_derivatives(camera, point_cam, parameters != nullptr);
      if (!at) continue;
      const Eigen::Vector2d residual = at->pixel - obs->points_2d[k];
      if (!residual.allFinite()) continue;
      if (!parameters) {
        rows.add_point(weight, residual, at->by_point, rotation_cam, turned);
        continue;
      }
      std::size_t blocks = 0;
      d_shared[blocks++] = {static_cast<Eigen::Index>(kCameraParameters * c), at->by_camera};
      if (const Eigen::Index slot = parameters->pose_slot[c]; slot >= 0) {
        // The camera's pose in the rig on the left: −[R_C·p]×·δθ_C + δt_C.
        Eigen::Matrix<double, 2, 6> d_pose;
        d_pose << -at->by_point * lumetra_core::linalg::cross_matrix(rotation_cam * point_pose), at->by_point;
        d_shared[blocks++] = {slot, d_pose};
      }
      rows.add_point(weight, residual, at->by_point, rotation_cam, turned,
                     std::span<const ViewPoseRows::SharedColumns>(d_shared.data(), blocks));
    }
  }
  return rows;
}

// The noise of every view of a calibration whose cameras (camera i at cam_se3_rig[i] in
// the rig; the identity for one camera) saw the views; `reference` is the camera whose
// pose is the rig frame, and `camera_error` says how the cameras were calibrated.
template <lumetra_core::CameraProject Camera>
std::vector<std::optional<PoseNoise>> views_pose_noise(std::span<const Camera> cameras,
                                                       std::span<const lumetra_core::Iso3> cam_se3_rig,
                                                       std::size_t reference, std::span<const CalibrationView> views,
                                                       CameraError camera_error = CameraError::Refined) {
  using lumetra_core::Iso3;
  const std::size_t n_cams = std::min(cameras.size(), cam_se3_rig.size());
  const std::span<const Camera> used = cameras.first(n_cams);
  std::optional<CameraParameters> parameters;
  if (camera_error != CameraError::Held) parameters.emplace(n_cams, reference);
  // Calibrated apart: each camera's intrinsics from its own views, each at its own pose.
  std::optional<Eigen::MatrixXd> held;
  if (camera_error == CameraError::CalibratedApart) {
    held = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(kCameraParameters * n_cams),
                                 static_cast<Eigen::Index>(kCameraParameters * n_cams));
    const std::array<Iso3, 1> at_origin{Iso3::identity()};
    for (std::size_t c = 0; c < n_cams; ++c) {
      const std::array<Camera, 1> alone{used[c]};
      const CameraParameters own_parameters(1, 0);
      std::vector<ViewPoseRows> own_rows;
      for (const CalibrationView& view : views) {
        for (const auto& [slot, obs] : view.sightings) {
          if (slot != c || obs == nullptr) continue;
          const CalibrationView single{{{0, obs}}, cam_se3_rig[c] * view.pose_se3_target};
          own_rows.push_back(view_rows<Camera>(alone, at_origin, single, single.pose_se3_target, &own_parameters));
        }
      }
      const auto at = static_cast<Eigen::Index>(kCameraParameters * c);
      constexpr auto kSize = static_cast<Eigen::Index>(kCameraParameters);
      held->block(at, at, kSize, kSize) = camera_covariance(own_rows);
    }
  }
  std::vector<ViewPoseRows> rows;
  std::vector<RowsAt> rows_at;
  std::vector<Iso3> poses;
  std::vector<std::vector<Eigen::Vector3d>> points;
  for (const CalibrationView& view : views) {
    rows.push_back(view_rows<Camera>(used, cam_se3_rig, view, view.pose_se3_target,
                                     parameters ? &*parameters : nullptr));
    rows_at.push_back([used, cam_se3_rig, &view](const Iso3& pose) {
      return view_rows<Camera>(used, cam_se3_rig, view, pose);
    });
    poses.push_back(view.pose_se3_target);
    std::vector<Eigen::Vector3d> seen;
    for (const auto& [c, obs] : view.sightings) {
      if (obs != nullptr) seen.insert(seen.end(), obs->points_3d.begin(), obs->points_3d.end());
    }
    points.push_back(std::move(seen));
  }
  return calibration_noise(rows, rows_at, poses, points, held);
}

// A view's observation: the observation itself, or the `obs` of a view with metadata.
inline const lumetra_core::CorrespondenceView& observation_of(const lumetra_core::CorrespondenceView& view) {
  return view;
}
inline const lumetra_core::RigViewObs& observation_of(const lumetra_core::RigViewObs& view) { return view; }
template <class View>
const auto& observation_of(const View& view) {
  return view.obs;
}

// The views of one camera (camera_se3_target per view): a sequence of observations, or
// of views that carry one (`observation_of`).
template <lumetra_core::CameraProject Camera, class Views>
std::vector<std::optional<PoseNoise>> planar_pose_noise(const Camera& camera, const Views& views,
                                                        std::span<const lumetra_core::Iso3> camera_se3_target,
                                                        CameraError camera_error = CameraError::Refined) {
  std::vector<CalibrationView> calibration;
  for (std::size_t v = 0; v < std::min<std::size_t>(views.size(), camera_se3_target.size()); ++v) {
    calibration.push_back({{{0, &observation_of(views[v])}}, camera_se3_target[v]});
  }
  const std::array<Camera, 1> cameras{camera};
  const std::array<lumetra_core::Iso3, 1> identity{lumetra_core::Iso3::identity()};
  return views_pose_noise<Camera>(cameras, identity, 0, calibration, camera_error);
}

// The views of a rig (rig_se3_target per view), camera i at cam_se3_rig[i]: a sequence
// of rig observations, or of views that carry one.
template <lumetra_core::CameraProject Camera, class Views>
std::vector<std::optional<PoseNoise>> rig_pose_noise(std::span<const Camera> cameras,
                                                     std::span<const lumetra_core::Iso3> cam_se3_rig,
                                                     std::size_t reference, const Views& views,
                                                     std::span<const lumetra_core::Iso3> rig_se3_target,
                                                     CameraError camera_error = CameraError::CalibratedApart) {
  std::vector<CalibrationView> calibration;
  for (std::size_t v = 0; v < std::min<std::size_t>(views.size(), rig_se3_target.size()); ++v) {
    const lumetra_core::RigViewObs& obs = observation_of(views[v]);
    CalibrationView view{{}, rig_se3_target[v]};
    for (std::size_t c = 0; c < obs.cameras.size(); ++c) {
      if (obs.cameras[c]) view.sightings.emplace_back(c, &*obs.cameras[c]);
    }
    calibration.push_back(std::move(view));
  }
  return views_pose_noise<Camera>(cameras, cam_se3_rig, reference, calibration, camera_error);
}

}  // namespace lumetra_optim::problems
