/*
 * Runs the rig extrinsics calibration as four steps on one session: intrinsics for each camera,
 * their refinement, the initial rig poses, and the joint bundle adjustment. The first three hand
 * over to routines shared through the rig headers, with this problem's message texts passed where
 * needed. The last step also checks the refined poses and stores state and output itself.
 * run_calibration chains the steps without seeds or option overrides and stops at the first error.
 */
#include "pipeline/rig/extrinsics_steps.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "pipeline/cheirality.hpp"

namespace lumetra_pipeline::rig {

// In both length messages the first placeholder is the length given and the second the length
// expected, so a reworded text must keep that order.
const RigStageTexts kRigExtrinsicsStageTexts{
    .intrinsics_missing_at_init = "per-camera intrinsics (call step_intrinsics_init_all first)",
    .both_or_neither = "RigExtrinsicsManualInit: cam_se3_rig and rig_se3_target must both be Some or both be None "
                       "(geometrically coupled per ADR 0011)",
    .cam_se3_rig_length = "manual cam_se3_rig length ({}) does not match num_cameras ({})",
    .rig_se3_target_length = "manual rig_se3_target length ({}) does not match num_views ({})",
    .log_length_errors = true,
    .initial_poses_missing = "rig init (call step_rig_init first)",
};

Result<RigIntrinsicsInitResult> step_intrinsics_init_all_with_seed(
    RigExtrinsicsSession& session, const RigIntrinsicsSeeds& seeds,
    const std::optional<RigIntrinsicsInitOptions>& options) {
  return intrinsics_init_all(session, seeds, options);
}

Result<PercamRefineResult> step_intrinsics_optimize_all(
    RigExtrinsicsSession& session, const std::optional<RigExtrinsicsOptimizeOptions>& options) {
  return intrinsics_optimize_all(session, options);
}

Result<RigInitResult> step_rig_init_with_seed(RigExtrinsicsSession& session,
                                              RigExtrinsicsManualInit seed) {
  return rig_init(session, std::move(seed), kRigExtrinsicsStageTexts);
}

Result<RigExtrinsicsOptimizeResult> step_rig_optimize(RigExtrinsicsSession& session,
                                 const std::optional<RigExtrinsicsOptimizeOptions>& options) {
  auto ba = rig_bundle_adjust(session, options, kRigExtrinsicsStageTexts);
  if (!ba) return std::unexpected(std::move(ba.error()));
  // The explicit reference return type matters: with plain auto deduction the lambda would copy
  // each view's camera slots.
  const auto cameras_of = [](const lumetra_core::RigView<lumetra_core::NoMeta>& view) -> const auto& {
    return view.obs.cameras;
  };
  // This check comes before the state and output writes below, so a rejected adjustment does not
  // replace the output through this function. Its failure is logged here, whereas an error from
  // rig_bundle_adjust is passed on without a log entry of its own.
  if (auto in_front = check_rig_views_in_front<lumetra_core::RigView<lumetra_core::NoMeta>>(
          session.input()->views, cameras_of, ba->cam_to_rig(), ba->rig_from_target());
      !in_front) {
    session.log_failure("rig_optimize", in_front.error().to_string());
    return std::unexpected(std::move(in_front.error()));
  }
  RigExtrinsicsOptimizeResult result;
  result.per_cam_reproj_errors = ba->per_cam_reproj_errors;
  result.mean_reproj_error = ba->mean_reproj_error;
  // For pinhole rigs the variant holds the other estimate and result.sensors keeps its default.
  if (const auto* t = std::get_if<problems::RigExtrinsicsScheimpflugEstimate>(&ba->estimate)) {
    result.sensors = t->sensors;
  }
  RigExtrinsicsState& state = session.state();
  state.rig_ba_final_cost = ba->final_cost;
  state.rig_ba_mean_reproj_error = ba->mean_reproj_error;
  state.rig_ba_reproj_errors = ba->per_cam_reproj_errors;
  // Moves the estimate out of ba, so whatever needs the poses or tilts must run earlier; the log
  // call after it reads just the two scalars.
  session.set_output(std::move(ba->estimate));
  log_rig_optimize_success(session, ba->final_cost, ba->mean_reproj_error);
  return result;
}

Result<void> run_calibration(RigExtrinsicsSession& session) {
  if (auto r = step_intrinsics_init_all_with_seed(session, {}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = step_intrinsics_optimize_all(session); !r) return std::unexpected(std::move(r.error()));
  // Sits between the per-camera refinement and the rig initialisation, so a refusal ends the run
  // before any rig pose is computed.
  if (auto ok = check_percam_stage_fixed(session); !ok) return ok;
  if (auto r = step_rig_init_with_seed(session, {}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = step_rig_optimize(session); !r) return std::unexpected(std::move(r.error()));
  const RigExtrinsicsConfig& config = session.config();
  // With the default configuration the adjustment holds the intrinsics, so the run ends here and
  // the check below is skipped.
  if (!config.rig.refine_intrinsics_in_rig_ba || !session.output()) return {};
  // The output is already stored at this point: an error from this check is returned to the
  // caller, but the session is not rolled back.
  return std::visit(
      [&](const auto& estimate) {
        std::optional<std::vector<ScheimpflugParams>> sensors;
        // Tests for the member rather than naming the type; an estimate without tilts passes an
        // empty optional.
        if constexpr (requires { estimate.sensors; }) sensors = estimate.sensors;
        return check_rig_ba_cameras_fixed(without_meta(*session.input()), estimate.cameras, sensors,
                                          problems::inverse_poses(estimate.cam_to_rig), estimate.rig_from_target,
                                          config.rig, config.sensor, config.solver.robust_loss,
                                          estimate.report.linearization.record);
      },
      *session.output());
}

}  // namespace lumetra_pipeline::rig
