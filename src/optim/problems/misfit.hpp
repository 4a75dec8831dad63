// Whether a solved camera's residuals are noise or a systematic misfit, read from how
// they vary over the target within each view.
//
// Detection noise is independent from point to point: two neighbouring points of the
// target carry residuals r_a, r_b with E|r_a − r_b|² = E(|r_a|² + |r_b|²). A camera whose
// focal length and distortion settled in a wrong basin misses every point of a view by
// an amount that varies smoothly over the target: neighbours then carry nearly the same
// residual and |r_a − r_b|² is far below |r_a|² + |r_b|². So
//
//   ratio = Σ |r_a − r_b|² / Σ (|r_a|² + |r_b|²)   over neighbouring pairs of every view
//
// is about 1 (a little above: the fit takes up the smooth part of the noise) where the
// residuals are noise, and near 0 where a smooth misfit dominates them; with both it is
// σ² / (σ² + misfit power), roughly. Residuals are weighted (√w·r) as the fit weighs
// them; points of weight 0 and points that do not project do not count. The misfit's
// own size in pixels is what neighbours share: √(Σ r_a·r_b / pairs), unweighted, which
// noise leaves near 0.
//
// Neighbours come from the target's own positions: a view's points sorted by their
// target (y, x), and by (x, y), pair with the next one where that one lies within 1.5
// times the view's median step (rows and columns of a grid; the jump to the next row is
// longer). The cost is a sort and a pass per view, next to nothing beside a solve.
//
// Real corners are not white noise either: neighbouring corners share part of their
// error (the corner detector, blur, a board that is not quite flat), and the statistic
// reads 0.65–0.9 on a real camera at its optimum with a shared misfit of 0.05–0.25 px,
// where a false optimum under noise reads 0.15–0.97. What marks a false optimum is
// where its misfit comes from: a camera whose focal length is far off (distortion
// making up for it) cannot give each view the perspective that the view's pixels show.
// So the second statistic asks how much of each view's misfit a homography of the
// view's normalised image takes up beyond the view's pose (`PerspectiveMisfit`):
//
//   n = (X/Z, Y/Z) of a target point in the camera frame, n' = H·n with H = I + E,
//   E = [e1 e2 e3; e4 e5 e6; e7 e8 0]
//
// is every homography of the view's plane near its pose (for a planar target the
// pose's six directions lie within the eight). One Gauss–Newton step on the eight
// entries of E, the camera held, takes up
//
//   gain_v = gᵀ·N⁻¹·g,   N = Σ Jᵀ·J,  g = Σ Jᵀ·r,  J = √w·(∂pixel/∂n)·(∂n'/∂E),
//
// of the view's Σ w·|r|². At an optimum the pose's directions take up nothing, so noise
// leaves two rows' worth a view: E[gain_v] = 2σ², σ² the scatter of a row (after the
// homography). A wrong focal length leaves a misfit that homographies take up almost
// whole, in every view (0.5–0.98 of the residuals on exact pixels, 0.15–1.4 px beyond
// the noise at 0.3–1 px); the shared error of real corners, at most 0.05 px beyond the noise.
// One view whose corners a detector got wrong along an edge (blur, a board partly out
// of the image) gives a homography its share of that error too, however it came about:
// of kPerspectiveLeaveOut views or more, the view that gains most is left out of the
// sum. Fewer views keep every one: a false optimum of four views may show in one or
// two of them only.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "core/camera_params.hpp"
#include "core/iso3.hpp"
#include "core/observation.hpp"
#include "optim/problems/pose_noise.hpp"
#include "optim/problems/reproj_stats.hpp"

namespace lumetra_optim::problems {

struct ResidualSmoothness {
  double ratio = 1.0;       // as above; 1 without any pair
  double rms_px = 0.0;      // the unweighted root-mean-square pixel error of the counted points
  std::size_t pairs = 0;    // neighbouring pairs counted
  std::size_t points = 0;   // points counted
  double cost = 0.0;        // ½ Σ w·|r|² over the counted points: the plain least-squares cost
  double misfit_px = 0.0;   // the smooth misfit's root-mean-square size, pixels
};

// One point of a view: its position on the target, its pixel residual and its weight.
struct TargetResidual {
  Eigen::Vector2d target;
  Eigen::Vector2d residual;
  double weight = 1.0;
};

// Sums the statistic over views.
class MisfitAccumulator {
 public:
  // Adds one view's points (any order; weight-0 points are ignored).
  void add_view(std::span<const TargetResidual> points);
  ResidualSmoothness result() const;

 private:
  void add_pairs(std::vector<TargetResidual>& points, bool rows);

  double diff_ = 0.0;
  double shared_ = 0.0;  // Σ r_a·r_b, unweighted
  double power_ = 0.0;
  double squared_px_ = 0.0;
  double weighted_squares_ = 0.0;
  std::size_t pairs_ = 0;
  std::size_t points_ = 0;
};

// The residuals of `obs` seen by `camera` (anything with `project_point_c`) at
// camera_se3_target, as TargetResidual records; points that do not project are left out.
template <class Camera>
std::vector<TargetResidual> view_residuals(const lumetra_core::CorrespondenceView& obs, const Camera& camera,
                                           const lumetra_core::Iso3& camera_se3_target) {
  std::vector<TargetResidual> out;
  out.reserve(obs.len());
  for_each_projection(obs, camera, camera_se3_target, [&](std::size_t k, const Eigen::Vector2d& pixel) {
    if (!(obs.weight(k) > 0.0) || !pixel.allFinite()) return;
    out.push_back({obs.points_3d[k].head<2>(), pixel - obs.points_2d[k], obs.weight(k)});
  });
  return out;
}

// ---------------------------------------------------------------------------------
// The perspective misfit

struct PerspectiveMisfit {
  double gain = 0.0;     // Σ_v gain_v: what a homography of each view takes up (w·px²)
  double scatter = 0.0;  // σ²: a row's share of what the homographies leave (w·px²)
  double cost = 0.0;     // Σ w·|r|² over the views read
  double weight = 0.0;   // Σ w over their counted points
  std::size_t views = 0;

  // What noise alone leaves the homographies: two rows a view.
  double noise_gain() const { return 2.0 * static_cast<double>(views) * scatter; }
  // The gain over that of noise (1 for noise: a χ² over 2·views degrees of freedom).
  double significance() const;
  // The gain beyond the noise's, as the root-mean-square pixel misfit it stands for,
  // and as a share of the residuals.
  double excess_px() const;
  double excess_share() const;
};

// One view's part: its gain, its Σ w·|r|², its Σ w and its rows (two per counted point).
struct ViewPerspective {
  double gain = 0.0;
  double cost = 0.0;
  double weight = 0.0;
  std::size_t rows = 0;
};

// From this many views on, the view of the largest gain is left out (see above).
inline constexpr std::size_t kPerspectiveLeaveOut = 8;

// Sums views into the statistic, all but the view of the largest gain where there are
// kPerspectiveLeaveOut views or more.
class PerspectiveAccumulator {
 public:
  void add_view(const ViewPerspective& view) { views_.push_back(view); }
  PerspectiveMisfit result() const;

 private:
  std::vector<ViewPerspective> views_;
};

// The homography rows of one point: J = (∂pixel/∂n)·(∂n'/∂E) (unweighted) at its
// normalised point n, the first by the camera. Its 2×8 is added to `normal` and
// `gradient` with residual r and weight w.
void add_homography_rows(const Eigen::Matrix2d& d_pixel, const Eigen::Vector2d& n, const Eigen::Vector2d& residual,
                         double weight, Eigen::Matrix<double, 8, 8>& normal, Eigen::Matrix<double, 8, 1>& gradient);

// The view's part from its accumulated rows; empty when they do not fix the eight
// directions (fewer than five points, or a singular system).
std::optional<ViewPerspective> view_perspective_from(const Eigen::Matrix<double, 8, 8>& normal,
                                                     const Eigen::Matrix<double, 8, 1>& gradient, double cost,
                                                     double weight, std::size_t rows);

// The perspective part of `obs` seen through `distortion`, `sensor` and `intrinsics` at
// camera_se3_target (points of weight 0 and points on or behind the camera do not
// count): the camera's parts as their own types, so that the loop over the points
// dispatches on none of them.
template <class Distortion, class Sensor>
std::optional<ViewPerspective> view_perspective_through(const lumetra_core::CorrespondenceView& obs,
                                                        const Distortion& distortion, const Sensor& sensor,
                                                        const lumetra_core::FxFyCxCySkew& intrinsics,
                                                        const lumetra_core::Iso3& camera_se3_target) {
  Eigen::Matrix<double, 8, 8> normal = Eigen::Matrix<double, 8, 8>::Zero();
  Eigen::Matrix<double, 8, 1> gradient = Eigen::Matrix<double, 8, 1>::Zero();
  double cost = 0.0, weight = 0.0;
  std::size_t rows = 0;
  const Eigen::Matrix3d rotation = camera_se3_target.rotation_matrix();
  Eigen::Matrix2d k;
  k << intrinsics.fx, intrinsics.skew, 0.0, intrinsics.fy;
  for (std::size_t i = 0; i < obs.points_3d.size() && i < obs.points_2d.size(); ++i) {
    const double w = obs.weight(i);
    if (!(w > 0.0)) continue;
    const Eigen::Vector3d p = rotation * obs.points_3d[i] + camera_se3_target.translation;
    if (!(p.z() > 0.0)) continue;
    const Eigen::Vector2d n = p.head<2>() / p.z();
    const Eigen::Vector2d d = distortion.distort(n);
    const Eigen::Vector2d residual = intrinsics.sensor_to_pixel(sensor.normalized_to_sensor(d)) - obs.points_2d[i];
    const Eigen::Matrix2d d_pixel = k * sensor_jacobian(sensor, d) * distortion_jacobian(distortion, n);
    if (!residual.allFinite() || !d_pixel.allFinite()) continue;
    add_homography_rows(d_pixel, n, residual, w, normal, gradient);
    cost += w * residual.squaredNorm();
    weight += w;
    rows += 2;
  }
  return view_perspective_from(normal, gradient, cost, weight, rows);
}

// The perspective part of `obs` seen by `camera` at camera_se3_target.
inline std::optional<ViewPerspective> view_perspective(const lumetra_core::CorrespondenceView& obs,
                                                       const lumetra_core::AnyCamera& camera,
                                                       const lumetra_core::Iso3& camera_se3_target) {
  return std::visit(
      [&](const auto& distortion) {
        return std::visit(
            [&](const auto& sensor) {
              return view_perspective_through(obs, distortion, sensor, camera.k, camera_se3_target);
            },
            camera.sensor.model);
      },
      camera.dist.model);
}

}  // namespace lumetra_optim::problems
