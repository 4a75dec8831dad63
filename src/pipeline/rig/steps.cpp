#include "pipeline/rig/steps.hpp"

#include "pipeline/view_spread.hpp"

namespace lumetra_pipeline::rig {

problems::RigExtrinsicsSolveOptions rig_ba_solve_options(const lumetra_optim::ir::RobustLoss& loss,
                                                         bool refine_intrinsics, bool tilted,
                                                         std::size_t num_cameras, std::size_t reference) {
  problems::RigExtrinsicsSolveOptions out;
  out.robust_loss = loss;
  const bool held = !refine_intrinsics;
  out.default_camera_fix.intrinsics = {held, held, held, held};
  // k3 stays at its per-camera value either way: the rig adds no view that would
  // constrain it better. Behind a tilted sensor so do p1 and p2: a decentred lens,
  // a tilted sensor and a turned camera all move the image alike, and with the three
  // free together the camera's turn in the rig is lost by degrees.
  const bool tangential_held = held || tilted;
  out.default_camera_fix.distortion = {held, held, true, tangential_held, tangential_held};
  // The reference camera's pose defines the rig frame.
  out.fix_extrinsics.assign(num_cameras, false);
  if (reference < num_cameras) out.fix_extrinsics[reference] = true;
  return out;
}

problems::RigExtrinsicsScheimpflugSolveOptions rig_ba_scheimpflug_solve_options(
    const problems::RigExtrinsicsSolveOptions& solve, const ScheimpflugMode& mode) {
  problems::RigExtrinsicsScheimpflugSolveOptions out;
  static_cast<problems::RigExtrinsicsSolveOptions&>(out) = solve;
  out.default_scheimpflug_fix = {!mode.refine_scheimpflug_in_rig_ba, !mode.refine_scheimpflug_in_rig_ba};
  return out;
}

Result<void> check_rig_ba_cameras_fixed(const problems::RigDataset& dataset, const std::vector<PinholeCamera>& cameras,
                                        const std::optional<std::vector<ScheimpflugParams>>& sensors,
                                        std::span<const Iso3> cam_se3_rig, std::span<const Iso3> rig_se3_target,
                                        const RigConfig& rig, const SensorMode& sensor,
                                        const lumetra_optim::ir::RobustLoss& loss,
                                        std::shared_ptr<const lumetra_optim::solver::Linearization> linearization) {
  const ScheimpflugMode* tilted = scheimpflug_settings(sensor);
  const auto solve = rig_ba_solve_options(loss, rig.refine_intrinsics_in_rig_ba, tilted != nullptr, cameras.size(),
                                          rig.reference_camera_idx);
  const std::vector<Iso3> cam_to_rig = problems::inverse_poses(cam_se3_rig);
  const std::vector<Iso3> rig_poses(rig_se3_target.begin(), rig_se3_target.end());
  auto built = tilted && sensors ? problems::build_rig_extrinsics_scheimpflug_ir(
                                       dataset, {cameras, *sensors, cam_to_rig, rig_poses},
                                       rig_ba_scheimpflug_solve_options(solve, *tilted))
                                 : problems::build_rig_extrinsics_ir(dataset, {cameras, cam_to_rig, rig_poses}, solve);
  if (!built) return std::unexpected(error::Error(std::move(built.error())));
  problems::SolvedProblem solved = problems::multicam_solved(std::move(*built));
  solved.linearization = std::move(linearization);
  return check_rig_focal_lengths_fixed(solved, dataset.views, cam_se3_rig, rig_se3_target);
}

}  // namespace lumetra_pipeline::rig
