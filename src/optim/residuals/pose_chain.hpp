// Reprojection pose chains: how a target point reaches the camera frame.
//
// Every reprojection residual block carries a `ReprojChain` by value. Its variant
// says which parameter blocks follow the camera blocks and how they compose
// (transforms apply right to left; B is the view's measured robot pose
// base_se3_gripper, a constant):
//
//   Direct                      [camera_se3_target T]            p_c = T·p
//   Rig                         [extrinsics E, pose P]           p_c = E⁻¹·P·p
//   HandEye, EyeInHand          [E, handeye H, target T]         p_c = E⁻¹·H⁻¹·B⁻¹·T·p
//   HandEye, EyeToHand          [E, H, T]                        p_c = E⁻¹·H·B·T·p
//   HandEyeWithDelta            [E, H, T, robot_delta δ]         as HandEye with B′ = exp(δ)·B
//
// E maps camera coordinates into the rig (E⁻¹ is the camera's cam_se3_rig). With the
// cameras on the gripper (EyeInHand) T is base_se3_target and H gripper_se3_rig; with
// the target on the gripper (EyeToHand) T is gripper_se3_target and H rig_se3_base.
// The correction δ acts on the left of the robot pose, in the base frame.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <variant>

#include "core/iso3.hpp"
#include "optim/autodiff/param_view.hpp"
#include "optim/autodiff/se3.hpp"
#include "optim/ir.hpp"

namespace lumetra_optim::residuals {

// The part shared by both hand-eye chains. The robot pose arrives normalised and, for
// the chain with correction, already corrected (then it carries δ's gradient).
template <class T>
autodiff::Vec3<T> handeye_chain_transform(std::span<const T> e_block, std::span<const T> h_block,
                                          std::span<const T> t_block,
                                          const autodiff::RigidTransform<T>& base_se3_gripper, ir::HandEyeMode mode,
                                          const std::array<double, 3>& target_point) {
  using namespace autodiff;
  const RigidTransform<T> e = se3_from_block(e_block);
  const RigidTransform<T> h = se3_from_block(h_block);
  const RigidTransform<T> t = se3_from_block(t_block);
  // The point moves through one transform at a time; no composed pose is formed.
  Vec3<T> x = transform_point(t, Vec3<T>{T(target_point[0]), T(target_point[1]), T(target_point[2])});
  if (mode == ir::HandEyeMode::EyeInHand) {
    x = inverse_transform_point(base_se3_gripper, x);
    x = inverse_transform_point(h, x);
  } else {
    x = transform_point(base_se3_gripper, x);
    x = transform_point(h, x);
  }
  return inverse_transform_point(e, x);
}

// The measured robot pose as a transform of T, its quaternion divided by its own norm
// (no test: a zero quaternion gives NaN).
template <class T>
autodiff::RigidTransform<T> robot_pose(const lumetra_core::Iso3& base_se3_gripper) {
  return autodiff::se3_from_iso3<T>(base_se3_gripper);
}

// Carries a target point into the camera frame along the chain. `blocks` holds the
// chain's blocks only, its first slot at position 0. Missing blocks fault with the
// list's index text; blocks past those the chain reads are ignored.
template <class T>
autodiff::Vec3<T> reproj_chain_transform(const ir::ReprojChain& chain, autodiff::BlockList<T> blocks,
                                         const std::array<double, 3>& target_point) {
  using namespace autodiff;
  const Vec3<T> p{T(target_point[0]), T(target_point[1]), T(target_point[2])};
  return std::visit(
      [&](const auto& c) -> Vec3<T> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ir::ReprojChain::Direct>) {
          const RigidTransform<T> camera_se3_target = se3_from_block(block_at(blocks, 0));
          return transform_point(camera_se3_target, p);
        } else if constexpr (std::is_same_v<C, ir::ReprojChain::Rig>) {
          const RigidTransform<T> cam_to_rig = se3_from_block(block_at(blocks, 0));
          const RigidTransform<T> rig_se3_target = se3_from_block(block_at(blocks, 1));
          return inverse_transform_point(cam_to_rig, transform_point(rig_se3_target, p));
        } else if constexpr (std::is_same_v<C, ir::ReprojChain::HandEye>) {
          for (std::size_t i = 0; i < 3; ++i) require_block(blocks, i);
          return handeye_chain_transform(blocks[0], blocks[1], blocks[2], robot_pose<T>(c.base_se3_gripper),
                                         c.mode, target_point);
        } else {
          require_block(blocks, 3);
          const RigidTransform<T> correction = se3_exp(blocks[3]);
          const RigidTransform<T> corrected = compose(correction, robot_pose<T>(c.base_se3_gripper));
          return handeye_chain_transform(blocks[0], blocks[1], blocks[2], corrected, c.mode, target_point);
        }
      },
      chain.value);
}

// The whole chain as one transform camera_se3_target (the composition of the chain's
// transforms, right to left), for evaluating many points of one view: the point then
// costs one rotation and one translation. Equal to `reproj_chain_transform` up to the
// rounding of the composition. Block checks as in `reproj_chain_transform`.
template <class T>
autodiff::RigidTransform<T> reproj_chain_pose(const ir::ReprojChain& chain, autodiff::BlockList<T> blocks) {
  using namespace autodiff;
  return std::visit(
      [&](const auto& c) -> RigidTransform<T> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ir::ReprojChain::Direct>) {
          return se3_from_block(block_at(blocks, 0));
        } else if constexpr (std::is_same_v<C, ir::ReprojChain::Rig>) {
          const RigidTransform<T> cam_to_rig = se3_from_block(block_at(blocks, 0));
          const RigidTransform<T> rig_se3_target = se3_from_block(block_at(blocks, 1));
          return compose(inverse(cam_to_rig), rig_se3_target);
        } else {
          for (std::size_t i = 0; i < 3; ++i) require_block(blocks, i);
          RigidTransform<T> base_se3_gripper = robot_pose<T>(c.base_se3_gripper);
          if constexpr (std::is_same_v<C, ir::ReprojChain::HandEyeWithDelta>) {
            require_block(blocks, 3);
            base_se3_gripper = compose(se3_exp(blocks[3]), base_se3_gripper);
          }
          const RigidTransform<T> e = se3_from_block(blocks[0]);
          const RigidTransform<T> h = se3_from_block(blocks[1]);
          const RigidTransform<T> t = se3_from_block(blocks[2]);
          if (c.mode == ir::HandEyeMode::EyeInHand) {
            return compose(inverse(e), compose(inverse(h), compose(inverse(base_se3_gripper), t)));
          }
          return compose(inverse(e), compose(h, compose(base_se3_gripper, t)));
        }
      },
      chain.value);
}

}  // namespace lumetra_optim::residuals
