// Laser-line residuals: one observed laser pixel against the laser plane and the
// target plane, both placed in the camera frame.
//
//   point to plane   the pixel's viewing ray cut with the target plane (z = 0 of the
//                    target frame); r = √w · (n·P + d), signed, in metres
//   line distance    the image of the line where the laser plane meets the target
//                    plane; r = √w · √(fx·fy) · |distance of the undistorted pixel
//                    from that image line in the normalised plane|, in pixels
//
// The laser plane is n·X + d = 0 in the camera frame, n and d used exactly as stored
// (the solver keeps n on the unit sphere). The camera-from-target pose comes from the
// residual's `LaserChain`:
//
//   Direct             [camera_se3_target, plane_normal, plane_distance]
//   HandEye            [cam_se3_rig E, handeye H, target_ref T, plane_normal, plane_distance]
//                        EyeInHand  C = E⁻¹·H⁻¹·B⁻¹·T      EyeToHand  C = E⁻¹·H·B·T
//   HandEyeWithDelta   as HandEye, then robot_delta δ; B is replaced by exp(δ)·B
//
// B is the view's measured robot pose (a constant). The block "cam_se3_rig" holds the
// camera-to-rig transform and enters inverted, as in the reprojection chains.
//
// Everything is written once over the distortion kernel D, the sensor kernel S and the
// scalar T (double or Dual): the plain and the dual evaluation run the same operations
// in the same grouping, so their values agree bit for bit. Guards compare values only.
//
// Degenerate geometry is not an error: the residual is the penalty constant 1e6, not
// scaled by the weight and without gradient. Every evaluation says whether it returned
// the penalty (`LaserEval::penalty`), so that statistics can count such pixels apart
// instead of averaging a million into their means. NaN inputs pass every guard and
// propagate into the result.
//
// Block lists are validated by the problem description before a solve; here every
// read is checked and a wiring mistake is an internal fault, never a residual value.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "core/iso3.hpp"
#include "optim/autodiff/dual.hpp"
#include "optim/autodiff/param_view.hpp"
#include "optim/autodiff/planes.hpp"
#include "optim/autodiff/se3.hpp"
#include "optim/ir.hpp"
#include "optim/residuals/kernel_camera.hpp"
#include "optim/residuals/pose_chain.hpp"
#include "optim/residuals/reprojection.hpp"

namespace lumetra_optim::residuals {

// The value of a degenerate laser residual.
inline constexpr double kLaserPenalty = 1e6;
// Point to plane: |ray z in the target frame| below this is a ray parallel to the target.
inline constexpr double kRayParallelBound = 1e-9;
// Point to plane: a ray parameter below this puts the target behind the camera.
inline constexpr double kBehindCameraBound = -1e-9;
// Line distance: |n × n_t| below this is a laser plane parallel to the target plane.
inline constexpr double kPlanesParallelBound = 1e-9;
// Line distance: a line point closer than this to the camera plane z = 0 is not projected.
inline constexpr double kCameraPlaneBound = 1e-9;
// Line distance: an image direction shorter than this is degenerate (a line through
// the camera centre).
inline constexpr double kLineDegenerateBound = 1e-12;

// One laser residual and whether it is the penalty value.
template <class T>
struct LaserEval {
  T value;
  bool penalty = false;

  static LaserEval penalised() { return {T(kLaserPenalty), true}; }
};

// ---- pixel normalisation ----------------------------------------------------------

// Laser pixel (u, v) → undistorted normalised coordinates (x, y) on the viewing ray
// (x, y, 1): the intrinsics, then S's inverse tilt, then D's undistortion (fixed step
// counts, the Jacobian is that of the unrolled iteration). The pixel is a constant.
// Checks in order: intrinsics length, then the sensor view, then the distortion view.
template <class D, class S, class T>
  requires DistortionKernel<D> && SensorKernel<S>
Pair<T> undistort_pixel_to_normalized_model(const autodiff::ParamView<T>& intrinsics,
                                            const autodiff::ParamView<T>& distortion,
                                            const autodiff::ParamView<T>& sensor, const std::array<double, 2>& pixel) {
  const T &fx = intrinsics[0], &fy = intrinsics[1], &cx = intrinsics[2], &cy = intrinsics[3];
  const T xs = (pixel[0] - cx) / fx;
  const T ys = (pixel[1] - cy) / fy;
  const auto [xd, yd] = S::to_normalized(sensor, xs, ys);
  return D::undistort(distortion, xd, yd);
}

// ---- pose chains --------------------------------------------------------------------

// The seven values [qx, qy, qz, qw, tx, ty, tz] of a rotation and a translation.
template <class T>
std::array<T, 7> se3_from_rot_trans(const autodiff::Quat<T>& rotation, const autodiff::Vec3<T>& translation) {
  return {rotation[0], rotation[1], rotation[2], rotation[3], translation[0], translation[1], translation[2]};
}

// Camera-from-target transform of a hand-eye chain from the camera-to-rig transform E,
// the hand-eye transform H, the target reference T (each with a unit quaternion), the
// measured robot pose B (its quaternion normalised here) and an optional correction δ
// applied on the left of B.
template <class T>
autodiff::RigidTransform<T> compose_cam_se3_target(const autodiff::RigidTransform<T>& e,
                                                   const autodiff::RigidTransform<T>& h,
                                                   const autodiff::RigidTransform<T>& t,
                                                   const lumetra_core::Iso3& robot_pose,
                                                   std::optional<std::span<const T>> robot_delta,
                                                   ir::HandEyeMode mode) {
  using namespace autodiff;
  RigidTransform<T> b = residuals::robot_pose<T>(robot_pose);
  if (robot_delta) b = compose(se3_exp(*robot_delta), b);
  const RigidTransform<T> e_inv = inverse(e);
  if (mode == ir::HandEyeMode::EyeInHand) return compose(compose(compose(e_inv, inverse(h)), inverse(b)), t);
  return compose(compose(compose(e_inv, h), b), t);
}

// The same from the blocks E ("cam_se3_rig", camera to rig), H ("handeye") and T
// ("target_ref"), each quaternion normalised; the blocks are read in the order E, H, T,
// then δ, each checked.
template <class T>
autodiff::RigidTransform<T> compose_cam_se3_target_with_delta_generic(std::span<const T> cam_se3_rig,
                                                                      std::span<const T> handeye,
                                                                      std::span<const T> target_ref,
                                                                      const lumetra_core::Iso3& robot_pose,
                                                                      std::optional<std::span<const T>> robot_delta,
                                                                      ir::HandEyeMode mode) {
  using namespace autodiff;
  const RigidTransform<T> e = se3_from_block(cam_se3_rig);
  const RigidTransform<T> h = se3_from_block(handeye);
  const RigidTransform<T> t = se3_from_block(target_ref);
  return compose_cam_se3_target(e, h, t, robot_pose, robot_delta, mode);
}

// A resolved chain: the camera-from-target pose and where the plane blocks lie among
// the chain blocks.
template <class T>
struct ResolvedLaserChain {
  std::array<T, 7> camera_se3_target;  // [qx, qy, qz, qw, tx, ty, tz], quaternion as stored or composed
  std::size_t normal_slot;
  std::size_t distance_slot;
};

// Resolves the chain over its blocks (`blocks` starts at the first chain slot). The
// direct chain takes the seven values of slot 0 unchanged (the residuals normalise
// the quaternion themselves); the hand-eye chains compose slots 0 to 2 (and 5). A
// missing block faults with the list's index text, a short one with the view's.
// Whether the plane slots exist is the caller's check.
template <class T>
ResolvedLaserChain<T> resolve_laser_chain_pose(const ir::LaserChain& chain, autodiff::BlockList<T> blocks) {
  using namespace autodiff;
  return std::visit(
      [&](const auto& c) -> ResolvedLaserChain<T> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ir::LaserChain::Direct>) {
          const ParamView<T> v(block_at(blocks, 0));
          return {{v[0], v[1], v[2], v[3], v[4], v[5], v[6]}, 1, 2};
        } else {
          std::optional<std::span<const T>> delta;
          if constexpr (std::is_same_v<C, ir::LaserChain::HandEyeWithDelta>) {
            require_block(blocks, 5);
            delta = blocks[5];
          } else {
            require_block(blocks, 2);
          }
          const RigidTransform<T> x =
              compose_cam_se3_target_with_delta_generic<T>(blocks[0], blocks[1], blocks[2], c.base_se3_gripper,
                                                           delta, c.mode);
          return {se3_from_rot_trans(x.rotation, x.translation), 3, 4};
        }
      },
      chain.value);
}

// ---- point to plane --------------------------------------------------------------

// The point-to-plane residual over a resolved pose: the pixel's ray (undistorted
// first, before the tests) cut with the target plane, r = √w · (n·P + d). Penalty when
// the ray is parallel to the target plane (|r_t.z| < 1e-9) or the plane lies behind
// the camera along it (s < −1e-9). The pose is checked first; the plane views only
// once no penalty applies.
template <class D, class S, class T>
LaserEval<T> point_to_plane_from_pose(const autodiff::ParamView<T>& intrinsics,
                                      const autodiff::ParamView<T>& distortion, const autodiff::ParamView<T>& sensor,
                                      const autodiff::ParamView<T>& pose, const autodiff::ParamView<T>& plane_normal,
                                      const autodiff::ParamView<T>& plane_distance, double weight,
                                      const std::array<double, 2>& pixel) {
  using namespace autodiff;
  using std::sqrt;
  const Quat<T> q = quat_normalized(Quat<T>{pose[0], pose[1], pose[2], pose[3]});
  const Vec3<T> t{pose[4], pose[5], pose[6]};

  const auto [x, y] = undistort_pixel_to_normalized_model<D, S, T>(intrinsics, distortion, sensor, pixel);
  const T m = sqrt((x * x + y * y) + 1.0);
  const Vec3<T> r{x / m, y / m, 1.0 / m};

  // The ray from the camera centre c_t along r_t, both in the target frame, cut with
  // the target plane z = 0 there.
  const Quat<T> qc = quat_conjugate(q);
  const Vec3<T> r_t = quat_rotate(qc, r);
  const Vec3<T> c_t = quat_rotate(qc, Vec3<T>{-t[0], -t[1], -t[2]});
  const T& facing = PlaneZ0::normal_dot(r_t);
  if (std::abs(value_of(facing)) < kRayParallelBound) return LaserEval<T>::penalised();
  const T s = ray_plane_parameter(PlaneZ0{}, c_t, facing);
  if (value_of(s) < kBehindCameraBound) return LaserEval<T>::penalised();

  const Vec3<T> p_t = point_on_ray(c_t, r_t, s);
  const Vec3<T> p = transform_point(RigidTransform<T>{q, t}, p_t);
  const T &nx = plane_normal[0], &ny = plane_normal[1], &nz = plane_normal[2];
  const T& d = plane_distance[0];
  return {sqrt(weight) * (((nx * p[0] + ny * p[1]) + nz * p[2]) + d), false};
}

// ---- line distance ---------------------------------------------------------------

// The image in the normalised plane of the line through o with unit direction u:
// the point p = (ox/oz, oy/oz) and the unit direction m of the derivative of the
// projection of o + s·u at s = 0; (1, 0), a constant, when that derivative is below
// 1e-12 (a line through the camera centre). The caller keeps |oz| ≥ 1e-9.
template <class T>
std::pair<Pair<T>, Pair<T>> project_line_to_normalized_plane(const autodiff::Vec3<T>& o, const autodiff::Vec3<T>& u) {
  using autodiff::value_of;
  using std::sqrt;
  const Pair<T> p{o[0] / o[2], o[1] / o[2]};
  const T k = 1.0 / (o[2] * o[2]);
  const T mx = (u[0] * o[2] - u[2] * o[0]) * k;
  const T my = (u[1] * o[2] - u[2] * o[1]) * k;
  const T len = sqrt(mx * mx + my * my);
  if (value_of(len) < kLineDegenerateBound) return {p, {T(1.0), T(0.0)}};
  return {p, {mx / len, my / len}};
}

// The line-distance residual over a resolved pose. Penalty when the laser plane is
// parallel to the target plane, or when the line lies in the camera plane z = 0.
// A line whose origin falls within 1e-9 of the camera plane (every line mostly along
// the optical axis does: its origin has z = 0 by construction) is projected through
// the point one unit further along it, which lies on the same image line.
template <class D, class S, class T>
LaserEval<T> line_distance_from_pose(const autodiff::ParamView<T>& intrinsics, const autodiff::ParamView<T>& distortion,
                                     const autodiff::ParamView<T>& sensor, const autodiff::ParamView<T>& pose,
                                     const autodiff::ParamView<T>& plane_normal,
                                     const autodiff::ParamView<T>& plane_distance, double weight,
                                     const std::array<double, 2>& pixel) {
  using namespace autodiff;
  using std::abs;
  using std::sqrt;
  const Quat<T> q = quat_normalized(Quat<T>{pose[0], pose[1], pose[2], pose[3]});
  const Vec3<T> t{pose[4], pose[5], pose[6]};
  const Vec3<T> n{plane_normal[0], plane_normal[1], plane_normal[2]};
  const T& d = plane_distance[0];

  // Target plane n_t·X = n_t·t, n_t the third column of R(q).
  const T &qx = q[0], &qy = q[1], &qz = q[2], &qw = q[3];
  const Vec3<T> n_t{2.0 * (qx * qz + qy * qw), 2.0 * (qy * qz - qx * qw), ((qw * qw - qx * qx) - qy * qy) + qz * qz};
  const T e = (n_t[0] * t[0] + n_t[1] * t[1]) + n_t[2] * t[2];

  const Vec3<T> l = cross(n, n_t);
  const T l_norm = sqrt((l[0] * l[0] + l[1] * l[1]) + l[2] * l[2]);
  if (value_of(l_norm) < kPlanesParallelBound) return LaserEval<T>::penalised();
  const Vec3<T> u{l[0] / l_norm, l[1] / l_norm, l[2] / l_norm};

  // A point of the line; (0, 0, 0) when it cannot be placed.
  [[maybe_unused]] auto [o, placed] = plane_line_point(n, d, n_t, T(-e), u);
  if (std::abs(value_of(o[2])) < kCameraPlaneBound) {
    o = Vec3<T>{o[0] + u[0], o[1] + u[1], o[2] + u[2]};
    if (std::abs(value_of(o[2])) < kCameraPlaneBound) return LaserEval<T>::penalised();
  }
  const auto [p, m] = project_line_to_normalized_plane(o, u);

  const auto [x, y] = undistort_pixel_to_normalized_model<D, S, T>(intrinsics, distortion, sensor, pixel);
  const T delta = abs(m.first * (y - p.second) - m.second * (x - p.first));
  const T &fx = intrinsics[0], &fy = intrinsics[1];
  return {sqrt(weight) * (sqrt(fx * fy) * delta), false};
}

// ---- the cores of the statistics (Brown–Conrady, tilted sensor, plain numbers) ----

using StatsDistortion = BrownConrady5Kernel;
using StatsSensor = Scheimpflug2Kernel;

inline LaserEval<double> laser_point_to_plane_core(std::span<const double> intrinsics,
                                                   std::span<const double> distortion,
                                                   std::span<const double> sensor, std::span<const double> pose,
                                                   std::span<const double> plane_normal,
                                                   std::span<const double> plane_distance, double weight,
                                                   const std::array<double, 2>& pixel) {
  return point_to_plane_from_pose<StatsDistortion, StatsSensor, double>(intrinsics, distortion, sensor, pose,
                                                                        plane_normal, plane_distance, weight, pixel);
}

inline LaserEval<double> laser_line_dist_core(std::span<const double> intrinsics, std::span<const double> distortion,
                                              std::span<const double> sensor, std::span<const double> pose,
                                              std::span<const double> plane_normal,
                                              std::span<const double> plane_distance, double weight,
                                              const std::array<double, 2>& pixel) {
  return line_distance_from_pose<StatsDistortion, StatsSensor, double>(intrinsics, distortion, sensor, pose,
                                                                       plane_normal, plane_distance, weight, pixel);
}

// ---- the models over a residual block's parameter list --------------------------

// Splits the block list (intrinsics, D's block, S's block, then the chain), resolves
// the chain and hands everything to `Core` over the resolved pose.
template <class D, class S, class T, class Core>
LaserEval<T> evaluate_laser_blocks(const ir::LaserChain& chain, autodiff::BlockList<T> blocks,
                                   const std::array<double, 2>& pixel, double weight, Core&& core) {
  using namespace autodiff;
  const auto camera = split_camera_blocks<D, S, T>(blocks);
  const BlockList<T> chain_blocks = camera.chain;
  const ResolvedLaserChain<T> resolved = resolve_laser_chain_pose<T>(chain, chain_blocks);
  require_block(chain_blocks, resolved.normal_slot);
  require_block(chain_blocks, resolved.distance_slot);
  return core(camera.intrinsics, camera.distortion, camera.sensor,
              ParamView<T>(resolved.camera_se3_target.data(), resolved.camera_se3_target.size()),
              ParamView<T>(chain_blocks[resolved.normal_slot]), ParamView<T>(chain_blocks[resolved.distance_slot]),
              weight, pixel);
}

template <class D, class S, class T>
LaserEval<T> laser_point_to_plane_eval(const ir::LaserChain& chain, autodiff::BlockList<T> blocks,
                                       const std::array<double, 2>& pixel, double weight) {
  return evaluate_laser_blocks<D, S, T>(chain, blocks, pixel, weight, [](const auto&... a) {
    return point_to_plane_from_pose<D, S, T>(a...);
  });
}

template <class D, class S, class T>
LaserEval<T> laser_line_distance_eval(const ir::LaserChain& chain, autodiff::BlockList<T> blocks,
                                      const std::array<double, 2>& pixel, double weight) {
  return evaluate_laser_blocks<D, S, T>(chain, blocks, pixel, weight, [](const auto&... a) {
    return line_distance_from_pose<D, S, T>(a...);
  });
}

// The residual values the solver's laser adapters return.
template <class D, class S, class T>
T laser_point_to_plane_model_generic(const ir::LaserChain& chain, autodiff::BlockList<T> blocks,
                                     const std::array<double, 2>& pixel, double weight) {
  return laser_point_to_plane_eval<D, S, T>(chain, blocks, pixel, weight).value;
}

template <class D, class S, class T>
T laser_line_distance_model_generic(const ir::LaserChain& chain, autodiff::BlockList<T> blocks,
                                    const std::array<double, 2>& pixel, double weight) {
  return laser_line_distance_eval<D, S, T>(chain, blocks, pixel, weight).value;
}

}  // namespace lumetra_optim::residuals
