// The weighted reprojection residual of one observed target point.
//
// r = √w · (observed − predicted), predicted = intrinsics(S(D(pinhole(chain(p))))).
// One template over the distortion kernel D, the sensor kernel S and the scalar T
// gives every member of the family; the backend picks the (D, S) pair once per
// residual block, so no model dispatch happens inside an evaluation.
//
// Block list (the residual block's slot order):
//   0        intrinsics [fx, fy, cx, cy] (no skew term; entries past 4 are ignored)
//   next     D's block, when D::USES_BLOCK
//   next     S's block [tilt_x, tilt_y], when S::USES_BLOCK
//   rest     the chain's blocks (see pose_chain.hpp)
// The target point, observed pixel and weight are factor data: constants in duals.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "optim/residuals/kernel_camera.hpp"
#include "optim/residuals/pose_chain.hpp"

namespace lumetra_optim::residuals {

// Number of camera blocks that precede the chain's blocks.
template <class D, class S>
inline constexpr std::size_t kCameraBlockCount = 1 + (D::USES_BLOCK ? 1 : 0) + (S::USES_BLOCK ? 1 : 0);

// The camera blocks of a residual block (intrinsics, then D's block and S's block when
// the kernels use one, absent views otherwise) and the chain's blocks after them. All
// camera blocks must exist before anything is computed; the member without distortion
// and sensor blocks only meets the check when it splits off the chain. Nothing is read.
template <class T>
struct CameraBlocks {
  autodiff::ParamView<T> intrinsics;
  autodiff::ParamView<T> distortion;
  autodiff::ParamView<T> sensor;
  autodiff::BlockList<T> chain;
};

template <class D, class S, class T>
CameraBlocks<T> split_camera_blocks(autodiff::BlockList<T> blocks) {
  using namespace autodiff;
  constexpr std::size_t camera_blocks = kCameraBlockCount<D, S>;
  if constexpr (camera_blocks > 1) {
    for (std::size_t i = 0; i < camera_blocks; ++i) require_block(blocks, i);
  }
  CameraBlocks<T> out;
  out.chain = blocks_from(blocks, camera_blocks);
  out.intrinsics = ParamView<T>(blocks[0]);
  std::size_t next = 1;
  if constexpr (D::USES_BLOCK) out.distortion = ParamView<T>(blocks[next++]);
  if constexpr (S::USES_BLOCK) out.sensor = ParamView<T>(blocks[next++]);
  return out;
}

// The last step of the camera half: a point of the sensor plane through the
// intrinsics, against the observed pixel.
template <class T>
std::array<T, 2> pixel_residual(const autodiff::ParamView<T>& intrinsics, const T& xs, const T& ys,
                                const std::array<double, 2>& observed_pixel, double weight) {
  const T &fx = intrinsics[0], &fy = intrinsics[1], &cx = intrinsics[2], &cy = intrinsics[3];
  const T u = fx * xs + cx;
  const T v = fy * ys + cy;

  const double s = std::sqrt(weight);
  return {s * (observed_pixel[0] - u), s * (observed_pixel[1] - v)};
}

// The camera half of the residual: a point of the camera frame through the projection,
// D, S and the intrinsics, against the observed pixel. The intrinsics are read last,
// after the kernels have run. `to_sensor` is S's map of the camera's sensor block
// (S::sensor_map), which a caller with many points prepares once.
template <class P, class D, class T, class SensorMap>
  requires ProjectionKernel<P> && DistortionKernel<D>
std::array<T, 2> camera_residual_through(const autodiff::Vec3<T>& p_c, const CameraBlocks<T>& camera,
                                         const SensorMap& to_sensor,
                                         const std::array<double, 2>& observed_pixel, double weight) {
  const auto [x, y] = P::normalize(p_c[0], p_c[1], p_c[2]);
  const auto [xd, yd] = D::distort(camera.distortion, x, y);
  const auto [xs, ys] = to_sensor(xd, yd);
  return pixel_residual<T>(camera.intrinsics, xs, ys, observed_pixel, weight);
}

template <class P, class D, class S, class T>
  requires ProjectionKernel<P> && DistortionKernel<D> &&
           SensorKernel<S>
std::array<T, 2> camera_residual(const autodiff::Vec3<T>& p_c, const CameraBlocks<T>& camera,
                                 const std::array<double, 2>& observed_pixel, double weight) {
  return camera_residual_through<P, D>(p_c, camera, S::sensor_map(camera.sensor), observed_pixel, weight);
}

template <class P, class D, class S, class T>
  requires ProjectionKernel<P> && DistortionKernel<D> &&
           SensorKernel<S>
std::array<T, 2> reproj_residual_model_generic(const ir::ReprojChain& chain, autodiff::BlockList<T> blocks,
                                               const std::array<double, 3>& target_point,
                                               const std::array<double, 2>& observed_pixel, double weight) {
  const CameraBlocks<T> camera = split_camera_blocks<D, S, T>(blocks);
  const autodiff::Vec3<T> p_c = reproj_chain_transform<T>(chain, camera.chain, target_point);
  return camera_residual<P, D, S, T>(p_c, camera, observed_pixel, weight);
}

}  // namespace lumetra_optim::residuals
