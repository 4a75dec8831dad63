// The rig laser-line device pipeline: two steps over a session of
// RigLaserlineDeviceProblem.
//
//   step_init_with_seed  a starting plane per camera, from the first source that
//                        applies: the seed's planes, the input's `initial_planes_cam`,
//                        or a linear fit of each camera's back-projected laser pixels
//                        (every view with laser pixels, target seen or not). A camera
//                        whose plane cannot be fitted (fewer than two such views, too
//                        few pixels, pixels along one line) fails the step, naming it.
//   step_optimize        the rig laser-plane problem with the upstream calibration
//                        held, its laser loss resisting reflections in the unit of
//                        the residual (`reflection_resistant_laser_loss`); its
//                        estimate becomes the output, unless a camera's plane does
//                        not fit its laser line (laser_guard.hpp).
//
// `run_calibration` runs both without seeds or options. Each step opens with the
// session's own checks (returned without a log entry) and logs a success under "init"
// or "optimize"; logged failures are a seed of the wrong length ("init") and a failed
// solve ("optimize").
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pipeline/error.hpp"
#include "pipeline/laser/rig_problem.hpp"
#include "pipeline/session.hpp"

namespace lumetra_pipeline::laser {

using RigLaserlineDeviceSession = CalibrationSession<RigLaserlineDeviceProblem>;

struct RigLaserlineDeviceManualInit {
  std::optional<std::vector<LaserPlane>> planes_cam;  // camera frames, one per camera; used as given
};

struct RigLaserlineDeviceOptimizeOptions {
  std::optional<std::uint64_t> max_iters;  // replace the solver settings for this call
  std::optional<std::uint64_t> verbosity;
  // Refuse a camera whose plane does not fit its laser line (laser_guard.hpp). A warm
  // start, whose planes only start a refinement that is guarded itself, skips it.
  bool check_laser_fit = true;
};

Result<void> step_init_with_seed(RigLaserlineDeviceSession& session, const RigLaserlineDeviceManualInit& seed);

Result<void> step_optimize(RigLaserlineDeviceSession& session,
                           std::optional<RigLaserlineDeviceOptimizeOptions> options = std::nullopt);

// Both steps in order; the first error is returned as it is.
Result<void> run_calibration(RigLaserlineDeviceSession& session);

}  // namespace lumetra_pipeline::laser
