/*
 * Turns a hand-eye dataset, start values and options into a block description, solves it, and
 * converts the solved blocks back into cameras and poses with pixel errors. A solve runs the
 * checks first, since the later steps index their lists by camera and view without testing bounds,
 * then builds, solves, reads back and measures. Errors travel as returned values, and the first
 * one ends the call. The same pose chain serves the statistics and the per-view rig poses, so both
 * follow one convention. A finished estimate can also be turned back into a description standing
 * at its solution, for judging how well the focal lengths are determined.
 */
#include "optim/problems/handeye.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "optim/autodiff/se3.hpp"
#include "optim/params.hpp"
#include "optim/problems/point_weights.hpp"
#include "optim/problems/solved_camera.hpp"
#include "optim/residuals/components.hpp"

namespace lumetra_optim::problems {

namespace {

using lumetra_core::Iso3;

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

// Compares list lengths only, and returns nullopt when they fit. Both lists must match num_cameras
// because read_handeye_solution later takes initial.cam_to_rig[i] for every camera unchecked. The
// dataset's own slots are not looked at here; check_multicam_dataset covers them beforehand.
std::optional<error::Error> check_inputs(const HandEyeDataset& dataset, const HandEyeParams& initial,
                                         const HandEyeSolveOptions& opts) {
  const std::size_t n = dataset.num_cameras;
  if (initial.cameras.size() != n) {
    return invalid(fmt::format("intrinsics count {} != num_cameras {}", initial.cameras.size(), n));
  }
  if (initial.cam_to_rig.size() != n) {
    return invalid(fmt::format("cam_to_rig count {} != num_cameras {}", initial.cam_to_rig.size(), n));
  }
  return check_target_and_robot_options(initial.target_poses, dataset.views.size(), opts,
                                        "fix_target_poses is only supported when relax_target_poses is true");
}

// Where the rig sees the target for the robot pose `robot`: handeye⁻¹·robot⁻¹·target
// (EyeInHand) or handeye·robot·target (EyeToHand).
Iso3 observer_se3_target(ir::HandEyeMode mode, const Iso3& handeye, const Iso3& robot, const Iso3& target) {
  // The first branch equals (robot·handeye)⁻¹·target: robot·handeye is the rig's pose in the base
  // frame, and its inverse brings the target from the base into the rig. In the second branch the
  // target rides on the gripper, so the chain runs gripper to base to rig without an inverse.
  return mode == ir::HandEyeMode::EyeInHand ? handeye.inverse() * robot.inverse() * target : handeye * robot * target;
}

}  // namespace

// The empty list is refused before the mode is looked at. Without relaxing, the number of poses
// beyond the first is not checked; with relaxing it has to equal num_views, because poses are then
// taken by view index.
std::optional<error::Error> check_target_and_robot_options(std::span<const Iso3> target_poses,
                                                           std::size_t num_views, const HandEyeSolveOptions& opts,
                                                           std::string_view fix_without_relax) {
  if (target_poses.empty()) return invalid("target_poses must contain at least one pose");
  if (opts.relax_target_poses) {
    if (target_poses.size() != num_views) {
      return invalid(fmt::format("target_poses count {} != num_views {}", target_poses.size(), num_views));
    }
  } else if (!opts.fix_target_poses.empty()) {
    return invalid(std::string(fix_without_relax));
  }
  // The sigmas are tested only when they will be used, so their default of 0 does not fail a call
  // that leaves the robot poses alone.
  if (opts.refine_robot_poses) {
    // Written so that NaN fails as well.
    if (!(opts.robot_rot_sigma > 0.0)) return invalid("robot_rot_sigma must be positive");
    if (!(opts.robot_trans_sigma > 0.0)) return invalid("robot_trans_sigma must be positive");
  }
  return std::nullopt;
}

// The views are moved into the dataset before the check, so on failure they are gone along with
// it. The fields are public and can change after this check, and the solve therefore repeats it.
error::Result<HandEyeDataset> HandEyeDataset::create(std::vector<lumetra_core::RigView<RobotPoseMeta>> views,
                                                     std::size_t num_cameras, ir::HandEyeMode mode) {
  HandEyeDataset dataset{std::move(views), num_cameras, mode};
  if (auto e = check_multicam_dataset(dataset)) return std::unexpected(std::move(*e));
  return dataset;
}

// Copies without checking, so the inputs must already have passed the checks. Both the solve and
// the later judgement of a solution get their description through here, which keeps the two built
// by the same rules.
HandEyeIrInputs handeye_ir_inputs(const HandEyeDataset& dataset, const HandEyeParams& initial,
                                  const HandEyeSolveOptions& opts) {
  HandEyeIrInputs out;
  out.cameras = rig_camera_parts(initial.cameras, initial.cam_to_rig, opts);

  HandEyePart part;
  part.mode = dataset.mode;
  part.handeye = initial.handeye;
  part.fix_handeye = opts.fix_handeye;
  part.target_poses = initial.target_poses;
  part.relax_target_poses = opts.relax_target_poses;
  part.fix_target_poses = opts.fix_target_poses;
  // The sigmas reach the description only when refinement is on; otherwise the part carries no
  // prior values from the options.
  if (opts.refine_robot_poses) part.robot_prior = RobotPosePrior{opts.robot_rot_sigma, opts.robot_trans_sigma};
  part.base_se3_gripper.reserve(dataset.views.size());
  // Robot poses are listed in view order. Index v must mean the same view here, in target_poses
  // and in the robot corrections, or a correction would be applied to another view's pose.
  for (const auto& view : dataset.views) part.base_se3_gripper.push_back(view.meta.base_se3_gripper);

  out.options.robust_loss = opts.robust_loss;
  out.options.tilted_sensor = false;
  out.options.poses = std::move(part);
  return out;
}

error::Result<MultiCamReprojectionIr> build_handeye_ir(const HandEyeDataset& dataset,
                                                       const HandEyeParams& initial,
                                                       const HandEyeSolveOptions& opts) {
  const HandEyeIrInputs inputs = handeye_ir_inputs(dataset, initial, opts);
  const auto obs = rig_view_observations(std::span<const lumetra_core::RigView<RobotPoseMeta>>(dataset.views));
  return build_multicam_reprojection_ir(obs, inputs.cameras, inputs.options);
}

// Rebuilds the description with the solution in place of the initial values. `opts` should be the
// options of the solve that gave the solution: other flags would yield other blocks or fixed
// entries, and the judgement would concern a different problem.
error::Result<SolvedProblem> handeye_solved(const HandEyeDataset& dataset, const HandEyeEstimate& solution,
                                            const HandEyeSolveOptions& opts) {
  // The solution repeats its one target pose per view; the description takes one.
  HandEyeParams params = solution.params;
  // With 8 views and no relaxing, the 8 equal poses shrink to 1; relaxed poses all stay. The empty
  // test matters because resize(1) on an empty list would add a default pose and hide that the
  // target is missing.
  if (!opts.relax_target_poses && !params.target_poses.empty()) params.target_poses.resize(1);
  error::Result<MultiCamReprojectionIr> built = build_handeye_ir(dataset, params, opts);
  if (!built) return std::unexpected(std::move(built.error()));
  if (solution.robot_deltas) {
    // build_handeye_ir takes no corrections, so the solved ones are written over its initial
    // values afterwards. The loop also stops at the last correction block, since indexing the map
    // by name would otherwise insert a value for a block the description does not have.
    for (std::size_t v = 0; v < solution.robot_deltas->size() && v < built->blocks.robot_deltas.size(); ++v) {
      const RobotDelta& delta = (*solution.robot_deltas)[v];
      built->initial[multicam_block_name("robot_delta", v)] = Eigen::Map<const Eigen::VectorXd>(delta.data(), 6);
    }
  }
  return multicam_solved(std::move(*built));
}

error::Result<HandEyeEstimate> optimize_handeye(HandEyeDataset dataset, HandEyeParams initial,
                                                HandEyeSolveOptions opts,
                                                const solver::BackendSolveOptions& backend_opts) {
  return optimize_handeye_with_backend(std::move(dataset), std::move(initial), std::move(opts), backend_opts,
                                       residuals::nlls_components());
}

// Every failure returns at once, so a caller gets either a complete estimate or an error, never a
// partly filled one. The arguments taken by value stay alive to the end because reading back and
// measuring still need the dataset, the initial values and the options.
error::Result<HandEyeEstimate> optimize_handeye_with_backend(HandEyeDataset dataset, HandEyeParams initial,
                                                             HandEyeSolveOptions opts,
                                                             const solver::BackendSolveOptions& backend_opts,
                                                             const solver::SolverComponents& components) {
  // 1. Checks.
  if (auto e = check_multicam_dataset(dataset)) return std::unexpected(std::move(*e));
  // Runs after the dataset check, so that num_cameras and the number of views are already
  // consistent when the lists are compared with them.
  if (auto e = check_inputs(dataset, initial, opts)) return std::unexpected(std::move(*e));

  // 2–3. Description and initial values.
  error::Result<MultiCamReprojectionIr> built = build_handeye_ir(dataset, initial, opts);
  if (!built) return std::unexpected(std::move(built.error()));

  // 4. Solve (the backend validates the description first), divided by the mean weight.
  error::Result<solver::BackendSolution> solved = solve_with_weights(
      built->ir, built->initial, PointWeights::of_views(dataset.views), backend_opts, components);
  if (!solved) return std::unexpected(std::move(solved.error()));

  // 5. Read the solution back by the blocks' ids.
  error::Result<HandEyeEstimate> read =
      read_handeye_solution(SolvedBlocks(*solved), built->blocks, dataset, initial, opts);
  if (!read) return std::unexpected(std::move(read.error()));
  HandEyeEstimate est = std::move(*read);
  // A reference into `est`, so `est` must not be moved from before the statistics are computed.
  const HandEyeParams& out = est.params;

  // 6. Statistics of the solution, with the corrections that were optimised.
  error::Result<HandEyeReprojError> stats = compute_handeye_reproj_error(dataset, out, corrections_of(est.robot_deltas));
  // A solve that succeeded still fails here when its solution leaves nothing to measure, for
  // example when every point ends up behind its camera.
  if (!stats) return std::unexpected(std::move(stats.error()));
  // These means are unweighted pixels while the solve used the points' weights, so they need not
  // move in step with the cost the solver minimised.
  est.per_cam_reproj_errors = std::move(stats->per_camera);
  est.mean_reproj_error = stats->mean;
  est.report = solved->report;
  return est;
}

// Relies on `initial` and `opts` being the ones the blocks were built from: the fixed flags pick
// between solved and given values, and the given poses are indexed without a bounds check.
error::Result<HandEyeEstimate> read_handeye_solution(const SolvedBlocks& solution, const MultiCamBlockIds& blocks,
                                                     const HandEyeDataset& dataset, const HandEyeParams& initial,
                                                     const HandEyeSolveOptions& opts) {
  const std::size_t num_cameras = dataset.num_cameras;
  const std::size_t num_views = dataset.views.size();
  HandEyeEstimate est;
  HandEyeParams& out = est.params;
  error::Result<std::vector<lumetra_core::PinholeCamera>> cameras = solved_pinhole_cameras(solution, blocks.cameras);
  if (!cameras) return std::unexpected(std::move(cameras.error()));
  out.cameras = std::move(*cameras);
  // Checked before the poses are read, so a degenerate camera is reported ahead of any pose
  // conversion failure.
  if (auto e = check_solved_cameras(out.cameras)) return std::unexpected(std::move(*e));
  for (std::size_t i = 0; i < num_cameras; ++i) {
    error::Result<Iso3> pose =
        solution.pose(blocks.cameras[i].extrinsics, extrinsics_fixed(opts, i), initial.cam_to_rig[i]);
    if (!pose) return std::unexpected(std::move(pose.error()));
    out.cam_to_rig.push_back(*pose);
  }
  {
    error::Result<Iso3> pose = solution.pose(required_block(blocks.handeye, "hand-eye"), opts.fix_handeye, initial.handeye);
    if (!pose) return std::unexpected(std::move(pose.error()));
    out.handeye = *pose;
  }
  if (opts.relax_target_poses) {
    for (std::size_t v = 0; v < num_views; ++v) {
      error::Result<Iso3> pose =
          solution.pose(blocks.view_poses.at(v), listed(opts.fix_target_poses, v), initial.target_poses[v]);
      if (!pose) return std::unexpected(std::move(pose.error()));
      out.target_poses.push_back(*pose);
    }
  } else {
    // No fixed flag is passed, unlike for the other poses: a single target pose cannot be held, as
    // fix_target_poses is refused without relaxing.
    error::Result<Iso3> pose = solution.pose(required_block(blocks.target, "target"));
    if (!pose) return std::unexpected(std::move(pose.error()));
    // Repeating the pose lets users of the estimate index target_poses by view in both modes;
    // handeye_solved undoes this before it builds a description.
    out.target_poses.assign(num_views, *pose);
  }
  if (opts.refine_robot_poses) est.robot_deltas = solved_robot_deltas(solution, blocks.robot_deltas);

  return est;
}

// Can be called on its own with any dataset and parameters, so it makes its own count checks
// before the loops index by camera and view. The number of target poses is not checked, because
// statistics_rig_se3_target has a fallback for each length.
error::Result<HandEyeReprojError> compute_handeye_reproj_error(const HandEyeDataset& dataset,
                                                               const HandEyeParams& params,
                                                               std::optional<std::span<const RobotDelta>> corrections) {
  const std::size_t n = dataset.num_cameras;
  const std::size_t num_views = dataset.views.size();
  if (params.cameras.size() != n) {
    return std::unexpected(invalid(fmt::format("intrinsics count {} != num_cameras {}", params.cameras.size(), n)));
  }
  if (params.cam_to_rig.size() != n) {
    return std::unexpected(invalid(fmt::format("cam_to_rig count {} != num_cameras {}", params.cam_to_rig.size(), n)));
  }
  for (std::size_t v = 0; v < num_views; ++v) {
    const std::size_t slots = dataset.views[v].obs.cameras.size();
    if (slots != n) return std::unexpected(invalid(fmt::format("view {} has {} cameras, expected {}", v, slots, n)));
  }
  // statistics_rig_se3_target reads one correction per view without testing the index, so a
  // shorter list has to be stopped here.
  if (corrections && corrections->size() != num_views) {
    return std::unexpected(
        invalid(fmt::format("robot_deltas count {} != num_views {}", corrections->size(), num_views)));
  }

  const std::vector<Iso3> rig_se3_targets =
      statistics_rig_se3_target(dataset, params.handeye, params.target_poses, corrections);
  // Inverted once per camera and chained once per view above, which leaves a single pose product
  // for each observed slot in the loop.
  const std::vector<Iso3> cam_se3_rig = inverse_poses(params.cam_to_rig);
  std::vector<CameraErrorSum> sums(n);

  for (std::size_t v = 0; v < num_views; ++v) {
    const auto& view = dataset.views[v];
    const Iso3& rig_se3_target = rig_se3_targets[v];
    for (std::size_t i = 0; i < n; ++i) {
      const auto& slot = view.obs.cameras[i];
      // An empty slot is a camera without an observation in this view; it leaves that camera's sum
      // untouched.
      if (!slot) continue;
      // A non-finite error counts like any other, so that it shows in the mean.
      add_slot_pixel_errors(sums[i], *slot, params.cameras[i], cam_se3_rig[i] * rig_se3_target,
                            NonFiniteErrors::Count);
    }
  }

  // The overall mean runs over points, not over cameras: 3 points at 1 px in one camera and 1
  // point at 5 px in another give 8/4 = 2 px, not 3 px.
  return mean_errors_per_camera(sums);
}

// Acting on the left, the rotation turns about the base origin and so moves the position too: δ =
// [0, 0, 0.01, 0, 0, 0] takes a gripper at (1, 0, 0) m to about (1, 0.01, 0) m, a shift of 10 mm.
Iso3 apply_robot_delta(const Iso3& pose, const RobotDelta& delta) {
  // The same formula, in the same grouping, as the residual chain evaluates.
  const std::array<double, 7> e = autodiff::se3_exp_flat<double>(delta);
  const Iso3 correction{Eigen::Vector4d(e[0], e[1], e[2], e[3]), Eigen::Vector3d(e[4], e[5], e[6])};
  return correction * pose;
}

std::vector<Iso3> statistics_rig_se3_target(const HandEyeDataset& dataset, const Iso3& handeye,
                                   std::span<const Iso3> target_poses,
                                   std::optional<std::span<const RobotDelta>> corrections) {
  const std::size_t num_views = dataset.views.size();
  // With 4 views, 4 poses are used one per view, while 1 or 3 poses mean that entry 0 serves all
  // views. A wrong length is thus not reported, only treated as a single target.
  const bool per_view_targets = target_poses.size() == num_views;
  std::vector<Iso3> out;
  out.reserve(num_views);
  for (std::size_t v = 0; v < num_views; ++v) {
    const Iso3 target = per_view_targets       ? target_poses[v]
                        : target_poses.empty() ? Iso3::identity()
                                               : target_poses[0];
    const Iso3& recorded = dataset.views[v].meta.base_se3_gripper;
    const Iso3 robot = corrections ? apply_robot_delta(recorded, (*corrections)[v]) : recorded;
    out.push_back(observer_se3_target(dataset.mode, handeye, robot, target));
  }
  return out;
}

// The order of `blocks` becomes the order of the result, so the ids must come in view order for
// entry v to belong to view v. Each block must hold at least six values.
std::vector<RobotDelta> solved_robot_deltas(const SolvedBlocks& solution, std::span<const ir::ParamId> blocks) {
  std::vector<RobotDelta> deltas;
  deltas.reserve(blocks.size());
  for (ir::ParamId id : blocks) {
    const Eigen::VectorXd& values = solution[id];
    RobotDelta delta{};
    for (std::size_t j = 0; j < delta.size(); ++j) delta[j] = values[static_cast<Eigen::Index>(j)];
    deltas.push_back(delta);
  }
  return deltas;
}

std::vector<Iso3> handeye_observer_se3_target(ir::HandEyeMode mode, const Iso3& handeye, const Iso3& target,
                                              std::span<const Iso3> robot_poses,
                                              std::optional<std::span<const RobotDelta>> corrections) {
  std::vector<Iso3> out;
  out.reserve(robot_poses.size());
  for (std::size_t v = 0; v < robot_poses.size(); ++v) {
    // A short correction list is allowed here, unlike in the statistics: with 5 robot poses and 3
    // corrections, views 3 and 4 keep their recorded poses.
    const Iso3 robot = corrections && v < corrections->size() ? apply_robot_delta(robot_poses[v], (*corrections)[v])
                                                              : robot_poses[v];
    out.push_back(observer_se3_target(mode, handeye, robot, target));
  }
  return out;
}

}  // namespace lumetra_optim::problems
