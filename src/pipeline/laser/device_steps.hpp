// The laser-line device pipeline: two steps over a session of LaserlineDeviceProblem.
//
//   step_init_with_seed  closed-form initial values: intrinsics and Brown–Conrady
//                        distortion by the iterative estimator, one target pose per
//                        view from its homography, the sensor tilt of `sensor_init`,
//                        and the laser plane fitted to the back-projected laser pixels.
//                        The caller may hand in intrinsics, distortion, poses or plane.
//   step_optimize        bundle adjustment of camera, poses and plane; its estimate and
//                        statistics become the output, unless the plane does not fit
//                        its laser line (laser_guard.hpp).
//
// `run_calibration` runs both without seeds or options. Each step opens with the
// session's own checks (returned without a log entry), stores its results only when
// it succeeds, and logs a success under "init" or "optimize". The only logged failure
// is a manual pose list of the wrong length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/camera.hpp"
#include "core/iso3.hpp"
#include "linear/error.hpp"
#include "linear/laserline.hpp"
#include "optim/laser_plane.hpp"
#include "pipeline/error.hpp"
#include "pipeline/laser/device_problem.hpp"
#include "pipeline/session.hpp"

namespace lumetra_pipeline::laser {

using LaserlineDeviceSession = CalibrationSession<LaserlineDeviceProblem>;

// Manual seeds of the init step; an absent part is estimated. The tilt is no seed: it
// always comes from `sensor_init`.
struct LaserlineDeviceManualInit {
  std::optional<lumetra_core::FxFyCxCySkew> intrinsics;
  std::optional<lumetra_core::BrownConrady5> distortion;
  std::optional<std::vector<lumetra_core::Iso3>> poses;  // camera_se3_target per view
  std::optional<lumetra_optim::params::LaserPlane> plane;  // camera frame
};

struct LaserlineDeviceInitOptions {
  std::optional<std::uint64_t> init_iterations;  // replaces init.init_iterations
};

struct LaserlineDeviceOptimizeOptions {
  std::optional<std::uint64_t> max_iters;  // replace the solver settings; unchecked
  std::optional<std::uint64_t> verbosity;
};

struct LaserlineDeviceInitResult {
  LaserlineParams params;
  std::optional<double> plane_rmse;  // present when the plane was fitted
  bool refined_start = false;        // the camera was refined on the targets first
};

struct LaserlineDeviceOptimizeResult {
  LaserlineStats stats;
  double final_cost = 0.0;
};

Result<LaserlineDeviceInitResult> step_init_with_seed(LaserlineDeviceSession& session,
                                                      LaserlineDeviceManualInit seed,
                                                      std::optional<LaserlineDeviceInitOptions> options = std::nullopt);

Result<LaserlineDeviceOptimizeResult> step_optimize(
    LaserlineDeviceSession& session, std::optional<LaserlineDeviceOptimizeOptions> options = std::nullopt);

// Applies the configuration when given, then both steps in order; the first error is
// returned as it is. A refinement from the closed-form camera that used its whole
// iteration cap, or ended where no step lowered its cost, is run once more from the
// camera refined on the targets alone (the start's refinement of camera_start.hpp), and
// the lower cost is kept. The camera that stands is refused where its target views do
// not fix its focal length (`check_focal_lengths_fixed`, view_spread.hpp).
Result<void> run_calibration(LaserlineDeviceSession& session,
                             std::optional<LaserlineDeviceConfig> config = std::nullopt);

// One target-only view per input view (points, pixels and weights; no laser data).
std::vector<lumetra_core::View<lumetra_core::NoMeta>> planar_dataset_from_input(std::span<const LaserlineView> views);

// How far each laser pixel of the views lies from the image of the laser line of
// `params` (pixels; `append_laser_line_errors_px`), views in order.
std::vector<double> laser_line_errors_px(std::span<const LaserlineView> views, const LaserlineParams& params);

// The refusal of a linear laser-plane fit (`views` seen by `camera`) that failed with
// `failure`: when the fit found its points along one line (an invalid input) and the
// views' laser lines do not span a plane, the refinement's own text for such lines
// (`check_laser_lines_span`: "laser plane is not determined: {}"), so that the calls
// say the same whether the start or the refinement meets them; otherwise nothing.
std::optional<error::Error> undetermined_plane_refusal(
    std::span<const lumetra_linear::laserline::LaserlineView> views, const lumetra_core::ScheimpflugCamera& camera,
    const lumetra_linear::error::Error& failure);

struct LinearPlaneInit {
  lumetra_optim::params::LaserPlane plane;
  double rmse = 0.0;
};

// The laser plane, camera frame, fitted to the laser pixels of every view
// back-projected onto that view's target plane. Fails with `undetermined_plane_refusal`
// or Numerical "laser plane init failed: {}" when the fit fails.
Result<LinearPlaneInit> linear_plane_init(std::span<const LaserlineView> views,
                                          std::span<const lumetra_core::Iso3> poses,
                                          const lumetra_core::FxFyCxCySkew& intrinsics,
                                          const lumetra_core::BrownConrady5& distortion,
                                          const lumetra_core::ScheimpflugParams& sensor);

}  // namespace lumetra_pipeline::laser
