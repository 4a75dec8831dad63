// The reprojection description shared by the multi-camera problems: a rig of cameras,
// each with its intrinsics, Brown–Conrady distortion, optionally a tilted sensor and
// its pose in the rig, looking at a target whose pose per view comes from one of two
// pose parts:
//
//   RigPosesPart    one free rig_from_target pose per view       chain Rig
//   HandEyePart     hand-eye transform, target pose(s) and the   chain HandEye, or
//                   view's recorded robot pose (a constant),      HandEyeWithDelta with
//                   optionally a prior-held robot-pose correction robot-pose refinement
//
// `build_multicam_reprojection_ir` writes, in this order of creation,
//
//   block                 dim  manifold   fixed entries
//   "cam/{i}"   per cam    4   Euclidean  camera's intrinsics_fixed
//   "dist/{i}"  per cam    5   Euclidean  camera's distortion_fixed
//   "sensor/{i}" per cam   2   Euclidean  camera's tilt_fixed        (tilted sensors only)
//   "extr/{i}"  per cam    7   SE3        all when fix_extrinsics
//   "handeye"              7   SE3        all when fix_handeye       (hand-eye)
//   "target"               7   SE3        none                       (hand-eye, not relaxed)
//
// then view by view: the view's pose block ("rig_pose/{v}" for a rig, "target/{v}" for
// relaxed hand-eye target poses; all seven entries fixed when v is listed), then
// "robot_delta/{v}" (6, Euclidean, free in every view) immediately followed by its
// `Se3TangentPrior` residual (weights 1/rot_sigma ×3, 1/trans_sigma ×3, no loss), then
// one `ReprojPoint` residual per observed point: camera slots in index order (empty
// slots skipped), points k < min(|points_3d|, |points_2d|), weight of point k (1.0 past
// the end of the weight list), the options' robust loss, parameters in slot order
// cam, dist, [sensor], extr, then the chain's pose blocks. A fixed-view index that names
// no view fixes nothing.
//
// The initial-value map holds the packed initial values under the same names (the
// corrections start at six zeros), and `MultiCamBlockIds` the id of each block, by which
// the solution is read back.
//
// Callers check their inputs with their own messages first; what they guarantee here
// (one camera part per slot, one robot pose per view, one pose per view where the pose
// part needs it, a non-empty target list) is an internal fault when broken.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/camera.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/problems/blocks.hpp"
#include "optim/problems/determination.hpp"
#include "optim/problems/planar_builder.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_optim::problems {

// One camera of the rig with the entries of its blocks that stay fixed.
struct RigCameraPart {
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::BrownConrady5 distortion;
  lumetra_core::ScheimpflugParams tilt;  // read only when the sensors are tilted
  lumetra_core::Iso3 cam_to_rig;         // camera coordinates → rig frame

  std::vector<std::size_t> intrinsics_fixed;  // entries of [fx, fy, cx, cy]
  std::vector<std::size_t> distortion_fixed;  // entries of [k1, k2, k3, p1, p2]
  std::vector<std::size_t> tilt_fixed;        // entries of [tilt_x, tilt_y]
  bool fix_extrinsics = false;
};

// The target pose in the rig frame is unknown per view.
struct RigPosesPart {
  std::vector<lumetra_core::Iso3> rig_from_target;  // one per view
  std::vector<std::size_t> fixed_views;
};

// Standard deviations of the prior on each view's robot-pose correction.
struct RobotPosePrior {
  double rot_sigma = 0.0;    // radians
  double trans_sigma = 0.0;  // metres
};

// The rig rides on the gripper (EyeInHand) or stands still while the target rides on
// it (EyeToHand); see pose_chain.hpp for the chains.
struct HandEyePart {
  ir::HandEyeMode mode = ir::HandEyeMode::EyeInHand;
  lumetra_core::Iso3 handeye;
  bool fix_handeye = false;
  // Not relaxed: only entry 0 is used (one "target" block). Relaxed: one per view.
  std::vector<lumetra_core::Iso3> target_poses;
  bool relax_target_poses = false;
  std::vector<std::size_t> fix_target_poses;  // read only when relaxed
  // Present: every view gets a correction of its robot pose, held near zero.
  std::optional<RobotPosePrior> robot_prior;
  // The recorded base_se3_gripper of every view.
  std::vector<lumetra_core::Iso3> base_se3_gripper;
};

struct MultiCamReprojectionIrOptions {
  ir::RobustLoss robust_loss;
  bool tilted_sensor = false;
  std::variant<RigPosesPart, HandEyePart> poses = RigPosesPart{};
};

// The blocks of one camera, in the slot order of its residuals.
struct CameraBlockIds {
  ir::ParamId intrinsics;             // "cam/{i}"
  ir::ParamId distortion;             // "dist/{i}"
  std::optional<ir::ParamId> sensor;  // "sensor/{i}", for tilted sensors
  ir::ParamId extrinsics;             // "extr/{i}"
};

// The blocks of a multi-camera description.
struct MultiCamBlockIds {
  std::vector<CameraBlockIds> cameras;
  std::optional<ir::ParamId> handeye;    // "handeye" (hand-eye)
  std::optional<ir::ParamId> target;     // the one target pose (hand-eye, not relaxed)
  std::vector<ir::ParamId> view_poses;   // per view: "rig_pose/{v}", or "target/{v}" relaxed
  std::vector<ir::ParamId> robot_deltas;  // per view: "robot_delta/{v}", with a robot-pose prior
};

struct MultiCamReprojectionIr {
  ir::ProblemIR ir;
  solver::ValueMap initial;
  MultiCamBlockIds blocks;
};

// A description whose initial values are a solution, as its judgement reads it
// (determination.hpp).
SolvedProblem multicam_solved(MultiCamReprojectionIr built);

// Block names ("cam/3", "robot_delta/0", ...).
std::string multicam_block_name(std::string_view role, std::size_t index);

// Pieces of the description that the joint laser problem lays out the same way.

// "robot_delta/{v}" (Euclidean, starting at `initial`, free: no view's correction is
// held, the priors fix the gauge) immediately followed by its `Se3TangentPrior` residual
// (weights 1/rot_sigma ×3, 1/trans_sigma ×3, no loss). Returns the block.
ir::ParamId add_robot_delta(BlockWriter& blocks, ir::ProblemIR& problem, std::size_t v, const RobotPosePrior& prior,
                            Eigen::VectorXd initial);

// One `ReprojPoint` residual per point k < min(|points_3d|, |points_2d|) of `obs`, over
// `blocks` in slot order, with weight `weight_scale` × the point's weight.
void add_reprojection_points(ir::ProblemIR& problem, const lumetra_core::CorrespondenceView& obs,
                             const std::vector<ir::ParamId>& blocks, const ir::CameraModelDesc& camera,
                             const ir::ReprojChain& chain, const ir::RobustLoss& loss, double weight_scale = 1.0);

// Whether index v is among `indices` (the fixed-view lists of the solve options).
inline bool listed(std::span<const std::size_t> indices, std::size_t v) {
  return std::find(indices.begin(), indices.end(), v) != indices.end();
}

// The invariants a multi-camera dataset's constructor establishes (at least one view,
// one camera slot per camera in every view), checked again for a dataset whose fields
// were filled directly, before anything indexes a camera by its slot.
template <class Dataset>
std::optional<error::Error> check_multicam_dataset(const Dataset& dataset) {
  if (dataset.views.empty()) return error::Error::invalid_input("need at least one view");
  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    const std::size_t slots = dataset.views[v].obs.cameras.size();
    if (slots != dataset.num_cameras) {
      return error::Error::invalid_input(
          fmt::format("view {} has {} cameras, expected {}", v, slots, dataset.num_cameras));
    }
  }
  return std::nullopt;
}

// The solved camera of each camera's "cam/{i}" and "dist/{i}" blocks, with the
// unpacking's message for the first camera that fails it.
error::Result<std::vector<lumetra_core::PinholeCamera>> solved_pinhole_cameras(
    const SolvedBlocks& solution, std::span<const CameraBlockIds> cameras);

// Whether camera i's pose in the rig is held, for solve options that carry
// `fix_extrinsics` (missing entries free).
template <class Options>
bool extrinsics_fixed(const Options& opts, std::size_t i) {
  return i < opts.fix_extrinsics.size() && opts.fix_extrinsics[i];
}

// The camera parts of a rig of untilted cameras, for solve options that carry
// `default_camera_fix`, `per_cam_fix` (entry i, when present, replaces the default for
// camera i) and `fix_extrinsics` (missing entries free).
template <class Options>
std::vector<RigCameraPart> rig_camera_parts(std::span<const lumetra_core::PinholeCamera> cameras,
                                            std::span<const lumetra_core::Iso3> cam_to_rig, const Options& opts) {
  std::vector<RigCameraPart> out(cameras.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const lumetra_core::CameraFixMask& mask =
        i < opts.per_cam_fix.size() && opts.per_cam_fix[i] ? *opts.per_cam_fix[i] : opts.default_camera_fix;
    RigCameraPart& c = out[i];
    c.intrinsics = cameras[i].k;
    c.distortion = cameras[i].dist;
    c.cam_to_rig = cam_to_rig[i];
    c.intrinsics_fixed = mask.intrinsics.to_indices();
    c.distortion_fixed = mask.distortion.to_indices();
    c.fix_extrinsics = extrinsics_fixed(opts, i);
  }
  return out;
}

// Camera i's tilt mask, for solve options that carry `default_scheimpflug_fix` and
// `per_cam_scheimpflug_fix` (entry i, when present, replaces the default).
template <class Options>
const ScheimpflugFixMask& scheimpflug_fix_of(const Options& opts, std::size_t i) {
  return i < opts.per_cam_scheimpflug_fix.size() && opts.per_cam_scheimpflug_fix[i] ? *opts.per_cam_scheimpflug_fix[i]
                                                                                      : opts.default_scheimpflug_fix;
}

// The solved tilts of the cameras' "sensor/{i}" blocks, one per initial tilt; a tilt the
// caller held fixed stays exactly as given. InvalidInput "scheimpflug block must have 2
// entries" for a block of another length.
template <class Options>
error::Result<std::vector<lumetra_core::ScheimpflugParams>> solved_tilts(
    const SolvedBlocks& solution, std::span<const CameraBlockIds> cameras,
    std::span<const lumetra_core::ScheimpflugParams> initial, const Options& opts) {
  std::vector<lumetra_core::ScheimpflugParams> out;
  out.reserve(initial.size());
  for (std::size_t i = 0; i < initial.size(); ++i) {
    const Eigen::VectorXd& values = solution[required_block(cameras[i].sensor, "sensor")];
    if (values.size() != 2) return std::unexpected(error::Error::invalid_input("scheimpflug block must have 2 entries"));
    lumetra_core::ScheimpflugParams tilt{values[0], values[1]};
    const ScheimpflugFixMask& mask = scheimpflug_fix_of(opts, i);
    if (mask.tilt_x) tilt.tilt_x = initial[i].tilt_x;
    if (mask.tilt_y) tilt.tilt_y = initial[i].tilt_y;
    out.push_back(tilt);
  }
  return out;
}

// The inverse of every pose (cam_se3_rig from cam_to_rig).
inline std::vector<lumetra_core::Iso3> inverse_poses(std::span<const lumetra_core::Iso3> poses) {
  std::vector<lumetra_core::Iso3> out;
  out.reserve(poses.size());
  for (const lumetra_core::Iso3& p : poses) out.push_back(p.inverse());
  return out;
}

// The observations of each view, for any view metadata.
template <class M>
std::vector<const lumetra_core::RigViewObs*> rig_view_observations(std::span<const lumetra_core::RigView<M>> views) {
  std::vector<const lumetra_core::RigViewObs*> out;
  out.reserve(views.size());
  for (const auto& v : views) out.push_back(&v.obs);
  return out;
}

// The description and initial values (see the header comment). Fails only when a
// camera's intrinsics cannot be packed (|skew| > 1e-12), with the packing's message;
// cameras are packed in order, so the first such camera is the one reported.
error::Result<MultiCamReprojectionIr> build_multicam_reprojection_ir(
    std::span<const lumetra_core::RigViewObs* const> views, std::span<const RigCameraPart> cameras,
    const MultiCamReprojectionIrOptions& opts);

}  // namespace lumetra_optim::problems
