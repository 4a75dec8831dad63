/*
 * Turns a rig of cameras, their observations and a choice of pose parts into one least-squares
 * description with matching initial values and block ids. The builder checks the list sizes,
 * creates the blocks shared by the whole rig, then goes view by view, adding that view's pose
 * blocks and its reprojection residuals. A `Writer` gathers everything and hands it over at the
 * end. The ids recorded on the way lead back from a solution to cameras, and let a finished
 * description be repackaged for its judgement.
 */
#include "optim/problems/multicam_builder.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "optim/params.hpp"
#include "optim/problems/blocks.hpp"

namespace lumetra_optim::problems {

namespace {

using lumetra_core::Iso3;

constexpr std::size_t kRobotDeltaDim = 6;

// The description and its initial values, written together.
class Writer {
 public:
  Writer() : blocks_(out_.ir, out_.initial) {}
  template <class... Args>
  ir::ParamId add(Args&&... args) {
    return blocks_.add(std::forward<Args>(args)...);
  }
  ir::ParamId add_pose(std::string name, bool fixed, const Iso3& pose) {
    return blocks_.add_pose(std::move(name), fixed, pose);
  }
  ir::ProblemIR& problem() { return out_.ir; }
  BlockWriter& blocks() { return blocks_; }
  MultiCamBlockIds& ids() { return out_.blocks; }
  // Empties the writer, so it comes last: references obtained from `problem()` or `ids()` no
  // longer see the description afterwards.
  MultiCamReprojectionIr take() { return std::move(out_); }

 private:
  // Declared before `blocks_`, which is constructed from its members and writes into them; members
  // are initialised in declaration order.
  MultiCamReprojectionIr out_;
  BlockWriter blocks_;
};

// What a view's reprojection residuals read after the camera's blocks.
struct ViewChain {
  // The chain kind and the block list belong together: the blocks must stand in the order in which
  // that kind of chain takes its parameters.
  ir::ReprojChain chain;
  std::vector<ir::ParamId> blocks;
};

}  // namespace

// Only `ir` and `initial` are moved out first, so `built.blocks` is still intact when the loop
// collects one intrinsics id per camera, in camera order.
SolvedProblem multicam_solved(MultiCamReprojectionIr built) {
  SolvedProblem out{std::move(built.ir), std::move(built.initial), {}, nullptr};
  for (const CameraBlockIds& camera : built.blocks.cameras) out.cameras.push_back(camera.intrinsics);
  return out;
}

std::string multicam_block_name(std::string_view role, std::size_t index) {
  return fmt::format("{}/{}", role, index);
}

ir::ParamId add_robot_delta(BlockWriter& blocks, ir::ProblemIR& problem, std::size_t v, const RobotPosePrior& prior,
                            Eigen::VectorXd initial) {
  // Every correction is free: the priors alone fix the gauge (a common correction of all
  // views traded against the target pose and the hand-eye transform costs prior). Holding
  // one view's correction instead would tie the target pose, and through it the hand-eye
  // transform, to that one view's robot error, and the result to the order of the views.
  const ir::ParamId delta =
      blocks.add(multicam_block_name("robot_delta", v), ir::ManifoldKind::Euclidean, false, std::move(initial));
  // The weights are reciprocal sigmas: a rot_sigma of 0.01 gives 100 and a trans_sigma of 0.002
  // gives 500. Both sigmas must be positive, since a zero would give an infinite weight.
  const double wr = 1.0 / prior.rot_sigma;
  const double wt = 1.0 / prior.trans_sigma;
  problem.add_residual_block({delta}, ir::RobustLoss::none(), ir::Se3TangentPrior{.weights = {wr, wr, wr, wt, wt, wt}});
  return delta;
}

void add_reprojection_points(ir::ProblemIR& problem, const lumetra_core::CorrespondenceView& obs,
                             const std::vector<ir::ParamId>& blocks, const ir::CameraModelDesc& camera,
                             const ir::ReprojChain& chain, const ir::RobustLoss& loss, double weight_scale) {
  const std::size_t points = std::min(obs.points_3d.size(), obs.points_2d.size());
  for (std::size_t k = 0; k < points; ++k) {
    problem.add_residual_block(blocks, loss,
                               ir::ReprojPoint{.camera = camera,
                                               .target_point = obs.points_3d[k],
                                               .pixel = obs.points_2d[k],
                                               .weight = weight_scale * obs.weight(k),
                                               .chain = chain});
  }
}

error::Result<MultiCamReprojectionIr> build_multicam_reprojection_ir(
    std::span<const lumetra_core::RigViewObs* const> views, std::span<const RigCameraPart> cameras,
    const MultiCamReprojectionIrOptions& opts) {
  const std::size_t num_views = views.size();
  // A slot index is later used directly as an index into the camera ids, so a view may not have
  // more slots than there are cameras. Fewer is accepted: with 4 cameras, a view of 3 slots simply
  // adds no residuals for camera 3.
  for (std::size_t v = 0; v < num_views; ++v) {
    if (views[v]->cameras.size() > cameras.size()) {
      lumetra_core::fault("view {} has {} camera slots but only {} cameras are described", v,
                          views[v]->cameras.size(), cameras.size());
    }
  }
  // The variant has two alternatives, so one of these pointers is set and the other null. The view
  // loop relies on this when it takes "not a rig" to mean that `handeye` can be dereferenced.
  const auto* handeye = std::get_if<HandEyePart>(&opts.poses);
  const auto* rig = std::get_if<RigPosesPart>(&opts.poses);
  if (rig && rig->rig_from_target.size() != num_views) {
    lumetra_core::fault("rig_from_target has {} poses for {} views", rig->rig_from_target.size(), num_views);
  }
  if (handeye) {
    if (handeye->base_se3_gripper.size() != num_views) {
      lumetra_core::fault("{} robot poses for {} views", handeye->base_se3_gripper.size(), num_views);
    }
    // With 5 views, one shared target needs 1 pose and relaxed targets need 5. Surplus poses are
    // accepted and ignored, whereas the robot poses must match the view count exactly.
    const std::size_t need = handeye->relax_target_poses ? num_views : 1;
    if (handeye->target_poses.size() < need) {
      lumetra_core::fault("{} target poses where {} are needed", handeye->target_poses.size(), need);
    }
  }

  Writer w;
  const ir::CameraModelDesc camera_model{ir::DistortionKind::BrownConrady5, opts.tilted_sensor};
  MultiCamBlockIds& blocks = w.ids();
  std::vector<CameraBlockIds>& ids = blocks.cameras;
  // Sized up front because each role is filled in by its own loop, all of them writing to the same
  // entry i.
  ids.resize(cameras.size());

  // Camera blocks grouped by role: every intrinsics block, every distortion block,
  // every sensor block, every rig pose.
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    error::Result<Eigen::VectorXd> k = params::pack_intrinsics(cameras[i].intrinsics);
    // Packing the intrinsics is the one step here that returns an error to the caller; the partly
    // written description is dropped with the writer.
    if (!k) return std::unexpected(std::move(k.error()));
    ids[i].intrinsics = w.add(multicam_block_name("cam", i), ir::ManifoldKind::Euclidean,
                              ir::FixedMask::fix_indices(cameras[i].intrinsics_fixed), std::move(*k));
  }
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    ids[i].distortion =
        w.add(multicam_block_name("dist", i), ir::ManifoldKind::Euclidean,
              ir::FixedMask::fix_indices(cameras[i].distortion_fixed), params::pack_distortion(cameras[i].distortion));
  }
  // Without tilted sensors, `sensor` stays empty in every entry, and the residuals below leave
  // that slot out. The camera model was given the same flag, so model and parameter list agree.
  if (opts.tilted_sensor) {
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      ids[i].sensor = w.add(multicam_block_name("sensor", i), ir::ManifoldKind::Euclidean,
                            ir::FixedMask::fix_indices(cameras[i].tilt_fixed), params::pack_scheimpflug(cameras[i].tilt));
    }
  }
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    ids[i].extrinsics = w.add_pose(multicam_block_name("extr", i), cameras[i].fix_extrinsics, cameras[i].cam_to_rig);
  }

  if (handeye) {
    blocks.handeye = w.add_pose("handeye", handeye->fix_handeye, handeye->handeye);
    // Set in just the case where the view loop dereferences `blocks.target`. The relaxed case
    // creates its target blocks there instead.
    if (!handeye->relax_target_poses) blocks.target = w.add_pose("target", false, handeye->target_poses[0]);
  }

  for (std::size_t v = 0; v < num_views; ++v) {
    ViewChain vc;
    if (rig) {
      const ir::ParamId pose =
          w.add_pose(multicam_block_name("rig_pose", v), listed(rig->fixed_views, v), rig->rig_from_target[v]);
      blocks.view_poses.push_back(pose);
      vc = {ir::ReprojChain::Rig{}, {pose}};
    } else {
      ir::ParamId target;
      if (handeye->relax_target_poses) {
        target = w.add_pose(multicam_block_name("target", v), listed(handeye->fix_target_poses, v),
                            handeye->target_poses[v]);
        blocks.view_poses.push_back(target);
      } else {
        // Every view refers to the same block, so all of them constrain one target pose, and
        // `view_poses` stays empty.
        target = *blocks.target;
      }
      vc.blocks = {*blocks.handeye, target};
      const Iso3& robot = handeye->base_se3_gripper[v];
      // The correction starts at zero, so the solve begins at the recorded robot pose. Its block
      // goes last in the list, after hand-eye and target, and the chain kind changes along with
      // it.
      if (const auto& prior = handeye->robot_prior) {
        const ir::ParamId delta =
            add_robot_delta(w.blocks(), w.problem(), v, *prior, Eigen::VectorXd::Zero(kRobotDeltaDim));
        blocks.robot_deltas.push_back(delta);
        vc.blocks.push_back(delta);
        vc.chain = ir::ReprojChain::HandEyeWithDelta{handeye->mode, robot};
      } else {
        vc.chain = ir::ReprojChain::HandEye{handeye->mode, robot};
      }
    }

    const lumetra_core::RigViewObs& obs = *views[v];
    for (std::size_t i = 0; i < obs.cameras.size(); ++i) {
      // A skipped slot still counts in i, so the remaining observations keep their own camera's
      // blocks.
      if (!obs.cameras[i]) continue;
      const lumetra_core::CorrespondenceView& cv = *obs.cameras[i];
      // The list length depends on the options: an untilted rig gives cam, dist, extr, rig_pose (4
      // blocks), while tilted sensors with hand-eye and a robot prior give cam, dist, sensor,
      // extr, handeye, target, robot_delta (7).
      std::vector<ir::ParamId> slots{ids[i].intrinsics, ids[i].distortion};
      if (ids[i].sensor) slots.push_back(*ids[i].sensor);
      slots.push_back(ids[i].extrinsics);
      slots.insert(slots.end(), vc.blocks.begin(), vc.blocks.end());

      add_reprojection_points(w.problem(), cv, slots, camera_model, vc.chain, opts.robust_loss);
    }
  }
  return w.take();
}

// Cameras come out in the order of `cameras`. The first block that fails to unpack ends the whole
// call, so no partial list is returned.
error::Result<std::vector<lumetra_core::PinholeCamera>> solved_pinhole_cameras(
    const SolvedBlocks& solution, std::span<const CameraBlockIds> cameras) {
  std::vector<lumetra_core::PinholeCamera> out;
  out.reserve(cameras.size());
  for (const CameraBlockIds& ids : cameras) {
    error::Result<lumetra_core::FxFyCxCySkew> k = params::unpack_intrinsics(solution[ids.intrinsics]);
    if (!k) return std::unexpected(std::move(k.error()));
    error::Result<lumetra_core::BrownConrady5> d = params::unpack_distortion(solution[ids.distortion]);
    if (!d) return std::unexpected(std::move(d.error()));
    lumetra_core::PinholeCamera camera;
    camera.k = *k;
    camera.dist = *d;
    out.push_back(camera);
  }
  return out;
}

}  // namespace lumetra_optim::problems
