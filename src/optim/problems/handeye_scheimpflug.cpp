#include "optim/problems/handeye_scheimpflug.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "optim/problems/point_weights.hpp"

namespace lumetra_optim::problems {

namespace {

using lumetra_core::Iso3;

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

// This problem's own wording of the hand-eye checks.
std::optional<error::Error> check_inputs(const HandEyeScheimpflugDataset& dataset,
                                         const HandEyeScheimpflugParams& initial,
                                         const HandEyeScheimpflugSolveOptions& opts) {
  const std::size_t n = dataset.num_cameras;
  if (initial.cameras.size() != n) {
    return invalid(fmt::format("cameras count {} != num_cameras {}", initial.cameras.size(), n));
  }
  if (initial.sensors.size() != n) {
    return invalid(fmt::format("sensors count {} != num_cameras {}", initial.sensors.size(), n));
  }
  if (initial.cam_to_rig.size() != n) {
    return invalid(fmt::format("cam_to_rig count {} != num_cameras {}", initial.cam_to_rig.size(), n));
  }
  return check_target_and_robot_options(initial.target_poses, dataset.views.size(), opts,
                                        "fix_target_poses requires relax_target_poses");
}

// The untilted part of the parameters, in the hand-eye problem's record.
HandEyeParams untilted(const HandEyeScheimpflugParams& p) {
  return {p.cameras, p.cam_to_rig, p.target_poses, p.handeye};
}

}  // namespace

error::Result<HandEyeScheimpflugDataset> create_dataset(std::vector<lumetra_core::RigView<RobotPoseMeta>> views,
                                   std::size_t num_cameras, ir::HandEyeMode mode) {
  return HandEyeDataset::create(std::move(views), num_cameras, mode);
}

error::Result<MultiCamReprojectionIr> build_handeye_scheimpflug_ir(const HandEyeScheimpflugDataset& dataset,
                                                                   const HandEyeScheimpflugParams& initial,
                                                                   const HandEyeScheimpflugSolveOptions& opts) {
  HandEyeIrInputs inputs = handeye_ir_inputs(dataset, untilted(initial), opts);
  for (std::size_t i = 0; i < inputs.cameras.size(); ++i) {
    inputs.cameras[i].tilt = initial.sensors[i];
    inputs.cameras[i].tilt_fixed = scheimpflug_fix_of(opts, i).to_indices();
  }
  inputs.options.tilted_sensor = true;
  const auto obs =
      rig_view_observations(std::span<const lumetra_core::RigView<RobotPoseMeta>>(dataset.views));
  return build_multicam_reprojection_ir(obs, inputs.cameras, inputs.options);
}

error::Result<HandEyeScheimpflugEstimate> optimize_handeye_scheimpflug(
    HandEyeScheimpflugDataset dataset, HandEyeScheimpflugParams initial, HandEyeScheimpflugSolveOptions opts,
    const solver::BackendSolveOptions& backend_opts) {
  if (auto e = check_multicam_dataset(dataset)) return std::unexpected(std::move(*e));
  if (auto e = check_inputs(dataset, initial, opts)) return std::unexpected(std::move(*e));

  error::Result<MultiCamReprojectionIr> built = build_handeye_scheimpflug_ir(dataset, initial, opts);
  if (!built) return std::unexpected(std::move(built.error()));
  error::Result<solver::BackendSolution> solved =
      solve_with_weights(built->ir, built->initial, PointWeights::of_views(dataset.views), backend_opts);
  if (!solved) return std::unexpected(std::move(solved.error()));

  const SolvedBlocks solution(*solved);
  error::Result<HandEyeEstimate> read =
      read_handeye_solution(solution, built->blocks, dataset, untilted(initial), opts);
  if (!read) return std::unexpected(std::move(read.error()));

  HandEyeScheimpflugEstimate est;
  est.params.cameras = std::move(read->params.cameras);
  est.params.cam_to_rig = std::move(read->params.cam_to_rig);
  est.params.target_poses = std::move(read->params.target_poses);
  est.params.handeye = read->params.handeye;
  est.robot_deltas = std::move(read->robot_deltas);
  error::Result<std::vector<lumetra_core::ScheimpflugParams>> tilts =
      solved_tilts(solution, built->blocks.cameras, initial.sensors, opts);
  if (!tilts) return std::unexpected(std::move(tilts.error()));
  est.params.sensors = std::move(*tilts);

  error::Result<HandEyeScheimpflugReprojError> stats =
      compute_reproj_error(dataset, est.params, corrections_of(est.robot_deltas));
  if (!stats) return std::unexpected(std::move(stats.error()));
  est.per_cam_reproj_errors = std::move(stats->per_camera);
  est.mean_reproj_error = stats->mean;
  est.report = solved->report;
  return est;
}

error::Result<HandEyeScheimpflugReprojError> compute_reproj_error(
    const HandEyeScheimpflugDataset& dataset, const HandEyeScheimpflugParams& params,
    std::optional<std::span<const RobotDelta>> corrections) {
  const std::size_t num_views = dataset.views.size();
  if (params.cam_to_rig.size() != dataset.num_cameras) {
    return std::unexpected(invalid(
        fmt::format("cam_to_rig count {} != num_cameras {}", params.cam_to_rig.size(), dataset.num_cameras)));
  }
  if (corrections && corrections->size() != num_views) {
    return std::unexpected(
        invalid(fmt::format("robot_deltas count {} != num_views {}", corrections->size(), num_views)));
  }

  const std::vector<Iso3> rig_se3_target =
      statistics_rig_se3_target(dataset, params.handeye, params.target_poses, corrections);
  const std::vector<Iso3> cam_se3_rig = inverse_poses(params.cam_to_rig);

  const auto obs =
      rig_view_observations(std::span<const lumetra_core::RigView<RobotPoseMeta>>(dataset.views));
  auto stats = tilted_rig_reprojection(obs, dataset.num_cameras, params.cameras,
                                       params.sensors, cam_se3_rig, rig_se3_target);
  if (!stats) return std::unexpected(std::move(stats.error()));
  return HandEyeScheimpflugReprojError{stats->mean, std::move(stats->per_camera)};
}

}  // namespace lumetra_optim::problems
