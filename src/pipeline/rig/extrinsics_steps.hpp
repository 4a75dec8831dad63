// The rig extrinsics pipeline: four steps over a session of RigExtrinsicsProblem.
//
//   step_intrinsics_init_all_with_seed  closed-form bootstrap of every camera on the
//                                       views it saw, manual seeds optional
//   step_intrinsics_optimize_all        every camera refined alone; the divergence
//                                       guard refuses a camera above 50 px
//   step_rig_init_with_seed             camera poses in the rig and rig poses per view,
//                                       from seeds or by averaging the per-camera poses
//   step_rig_optimize                   one bundle adjustment over the whole rig; its
//                                       estimate becomes the output
//
// `run_calibration` runs the four without seeds or overrides. The shared work and the
// common prologue of every step are in steps.hpp.
#pragma once

#include <optional>
#include <vector>

#include "pipeline/error.hpp"
#include "pipeline/rig/extrinsics_problem.hpp"
#include "pipeline/rig/steps.hpp"
#include "pipeline/session.hpp"

namespace lumetra_pipeline::rig {

using RigExtrinsicsSession = CalibrationSession<RigExtrinsicsProblem>;
using RigExtrinsicsManualInit = RigManualInit;
using RigExtrinsicsOptimizeOptions = RigOptimizeOptions;

struct RigExtrinsicsOptimizeResult {
  std::vector<double> per_cam_reproj_errors;
  std::optional<std::vector<lumetra_core::ScheimpflugParams>> sensors;  // Scheimpflug rigs
  double mean_reproj_error = 0.0;
};

// The texts of this pipeline's rig stage.
extern const RigStageTexts kRigExtrinsicsStageTexts;

Result<RigIntrinsicsInitResult> step_intrinsics_init_all_with_seed(
    RigExtrinsicsSession& session, const RigIntrinsicsSeeds& seeds,
    const std::optional<RigIntrinsicsInitOptions>& options = std::nullopt);

Result<PercamRefineResult> step_intrinsics_optimize_all(
    RigExtrinsicsSession& session, const std::optional<RigExtrinsicsOptimizeOptions>& options = std::nullopt);

Result<RigInitResult> step_rig_init_with_seed(RigExtrinsicsSession& session,
                                              RigExtrinsicsManualInit seed);

// Stores rig_ba_final_cost, rig_ba_mean_reproj_error, rig_ba_reproj_errors and the
// output; per_cam_intrinsics and per_cam_sensors keep the per-camera stage's values.
Result<RigExtrinsicsOptimizeResult> step_rig_optimize(RigExtrinsicsSession& session,
                                 const std::optional<RigExtrinsicsOptimizeOptions>& options = std::nullopt);

// The four steps in order; the first error is returned as is. The cameras are judged
// where they were last refined (view_spread.hpp): after the per-camera stage
// (`check_percam_stage_fixed`), or, when the rig bundle adjustment refines them, after
// it (`check_rig_ba_cameras_fixed`).
Result<void> run_calibration(RigExtrinsicsSession& session);

}  // namespace lumetra_pipeline::rig
