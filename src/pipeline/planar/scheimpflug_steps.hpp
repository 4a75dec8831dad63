// The Scheimpflug-intrinsics pipeline: two steps over a session of
// ScheimpflugIntrinsicsProblem.
//
//   step_init_with_seed  initial intrinsics, Brown–Conrady distortion, sensor tilts and
//                        target poses: from scratch by the closed-form Scheimpflug
//                        initialiser (a search over candidate tilts), or from the
//                        caller's manual seeds. With manual intrinsics the poses come
//                        from the raw homographies, without tilt or distortion.
//   step_optimize        the joint refinement; its estimate becomes the output.
//                        Unseeded tilts: the staged tilt-seed sweep of the refinement
//                        problem. Seeded tilts (Phase A): for each k1 seed 0, −0.2,
//                        −0.4, a poses-only run and then a run that also frees k1 and
//                        k2, with intrinsics and tilts held at their seeds; the best of
//                        those (by `fitted_mean_error`) starts one final run bounded
//                        around the seeded values.
//
// `run_calibration` applies an optional configuration and runs both without seeds or
// overrides, so it always takes the sweep. It then checks the sweep's fit against a
// pinhole camera whose tangential terms stand in for the tilt: where that fits the
// pixels clearly better (or its own start had to be refined, or the sweep failed), the
// tilted camera is refined again from the untilted one, and the clearly better of the
// two fits stands. A configuration that holds intrinsics, tilts, poses or a
// coefficient the closed form does not hold at zero keeps the sweep's result alone. Each step starts with the session's own
// checks, stores its results only when it succeeds and logs a success entry; the only
// failure that is logged is a manual pose list of the wrong length.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/camera.hpp"
#include "core/camera_params.hpp"
#include "core/iso3.hpp"
#include "pipeline/error.hpp"
#include "pipeline/planar/scheimpflug_problem.hpp"
#include "pipeline/session.hpp"

namespace lumetra_pipeline::planar {

using ScheimpflugSession = CalibrationSession<ScheimpflugIntrinsicsProblem>;

// Manual seeds of the init step; an absent part is estimated (the tilts, with manual
// intrinsics, start at 0). Seeding `sensor` switches the optimise step to Phase A.
struct ScheimpflugManualInit {
  std::optional<lumetra_core::FxFyCxCySkew> intrinsics;
  std::optional<lumetra_core::BrownConrady5> distortion;
  std::optional<lumetra_core::ScheimpflugParams> sensor;
  std::optional<std::vector<lumetra_core::Iso3>> poses;  // camera_se3_target per view
};

struct ScheimpflugInitResult {
  std::vector<lumetra_core::Iso3> poses;
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::BrownConrady5 distortion;
  lumetra_core::ScheimpflugParams sensor;
};

struct ScheimpflugOptimizeResult {
  double final_cost = 0.0;
  double mean_reproj_error = 0.0;  // pixels
};

// Phase A: the k1 seeds, tried in this order (ties keep the earlier one).
inline constexpr double kPhaseAK1Seeds[] = {0.0, -0.2, -0.4};
// Iteration cap of the poses-only run A1.
inline constexpr std::uint64_t kPhaseA1MaxIters = 20;
// Iteration cap of run A2 (poses, k1 and k2): the larger of 60 and half the final cap.
std::uint64_t phase_a2_max_iters(std::uint64_t max_iters);

// The Phase A start for one seed: the distortion with its first coefficient set to
// `seed` (k1 of the polynomial models, lambda of the division model).
lumetra_core::DistortionParams phase_a_distortion(lumetra_core::DistortionParams distortion, double seed);

// `init_iterations` replaces the configuration's `init.init_iterations` when given; 0
// is rejected on the from-scratch path.
Result<ScheimpflugInitResult> step_init_with_seed(ScheimpflugSession& session, ScheimpflugManualInit seed,
                                                  std::optional<std::uint64_t> init_iterations = std::nullopt);

// `max_iters` (0 rejected) and `verbosity` replace the configuration's solver settings
// when given.
Result<ScheimpflugOptimizeResult> step_optimize(ScheimpflugSession& session,
                                                std::optional<std::uint64_t> max_iters = std::nullopt,
                                                std::optional<std::uint64_t> verbosity = std::nullopt);

// `set_config` with `config` when given, then both steps in order without seeds or
// overrides; the first error is returned as is. The camera that stands is refused where
// its views do not fix its focal length in the problem the configuration describes
// (`check_focal_lengths_fixed`, view_spread.hpp).
Result<void> run_calibration(ScheimpflugSession& session,
                             std::optional<ScheimpflugIntrinsicsConfig> config = std::nullopt);

}  // namespace lumetra_pipeline::planar
