// The planar-intrinsics pipeline: two steps over a session of PlanarIntrinsicsProblem.
//
//   step_init_with_seed  views that cannot fix the intrinsics left to them refused
//                        (view_spread.hpp), then the closed-form initial estimate:
//                        one homography per view, then intrinsics with Brown–Conrady
//                        distortion by the iterative estimator, then one target pose
//                        per view. The caller may hand in any of intrinsics,
//                        distortion and poses instead.
//   step_optimize        joint refinement of intrinsics, distortion and poses by
//                        nonlinear least squares; its estimate becomes the output.
//
// `run_calibration` runs both without seeds or overrides. Each step starts with the
// session's own checks (returned without a log entry), stores its results only when
// it succeeds, and logs its outcome under "init" or "optimize".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/camera.hpp"
#include "core/iso3.hpp"
#include "pipeline/error.hpp"
#include "pipeline/planar/intrinsics_problem.hpp"
#include "pipeline/session.hpp"

namespace lumetra_pipeline::planar {

using PlanarSession = CalibrationSession<PlanarIntrinsicsProblem>;

// Manual seeds of the init step; an absent part is estimated.
struct PlanarManualInit {
  std::optional<lumetra_core::FxFyCxCySkew> intrinsics;
  std::optional<lumetra_core::BrownConrady5> distortion;
  std::optional<std::vector<lumetra_core::Iso3>> poses;  // camera_se3_target per view
};

struct PlanarInitResult {
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::BrownConrady5 distortion;
  std::vector<lumetra_core::Iso3> poses;
  // The estimated camera is a refined start (see camera_start.hpp), not the closed form.
  bool refined_start = false;
};

struct PlanarOptimizeResult {
  double final_cost = 0.0;
  double mean_reproj_error = 0.0;  // pixels
  std::uint64_t num_iters = 0;
};

// `init_iterations` replaces the configuration's `init.init_iterations` when given.
Result<PlanarInitResult> step_init_with_seed(PlanarSession& session, PlanarManualInit seed,
                                             std::optional<std::uint64_t> init_iterations = std::nullopt);

// `max_iters` and `verbosity` replace the configuration's solver settings when given;
// they are handed on unchecked (a cap of 0 runs no iteration).
Result<PlanarOptimizeResult> step_optimize(PlanarSession& session,
                                           std::optional<std::uint64_t> max_iters = std::nullopt,
                                           std::optional<std::uint64_t> verbosity = std::nullopt);

// The camera the session's output holds, judged by what its views fix: `InvalidInput`
// where they do not fix its focal length (`check_focal_lengths_fixed`, view_spread.hpp).
// Needs the output of `step_optimize`.
Result<void> check_camera_fixed(PlanarSession& session);

// Both steps in order, without seeds or overrides; the first error is returned as is.
// A refinement from a closed-form start that failed numerically, was still going after
// kWeakStartIters iterations, or (settled, in a distortion model that nests
// Brown–Conrady) fits worse than Brown–Conrady from the same start shows that start to
// be weak: unless the configuration holds a parameter at its start that a refined start
// would move, both steps run again from the refined start (camera_start.hpp), and the
// fit with the lower final cost stands (the first error, when neither succeeds). A
// refinement that the configuration's lower cap ended, and an error of the input or
// the configuration, stand as they are. The camera that stands is refused where its
// views do not fix its focal length (`check_camera_fixed`), and
// a calibration of views at one orientation that fails numerically is refused as such
// (`one_orientation_text`).
Result<void> run_calibration(PlanarSession& session);

}  // namespace lumetra_pipeline::planar
