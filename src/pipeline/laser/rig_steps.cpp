/*
 * Finds one laser plane per camera in two steps over a session, with the upstream calibration held
 * fixed. The init step takes starting planes from the caller's seed, the input or a linear fit, in
 * that order of preference, and leaves them in the session state. The optimize step reads them
 * there, so it needs init to have run, and refines them. The refined estimate becomes the
 * session's output only after the divergence guard on the target errors and, unless switched off,
 * the laser guard have passed; a failure returns before `set_output`.
 */
#include "pipeline/laser/rig_steps.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/numfmt.hpp"
#include "linear/laserline.hpp"
#include "optim/problems/rig_laserline.hpp"
#include "pipeline/config.hpp"
#include "pipeline/result_guard.hpp"
#include "pipeline/laser/device_steps.hpp"
#include "pipeline/laser/laser_guard.hpp"

namespace lumetra_pipeline::laser {

using Error = error::Error;

namespace {

namespace core = lumetra_core;
namespace ll = lumetra_linear::laserline;
namespace problems = lumetra_optim::problems;
using core::numfmt::Num;

// Camera c's plane fitted to its laser pixels of every view that has some, each view
// at the camera's upstream pose. A plane that cannot be fitted fails, naming the
// camera: a made-up starting plane would only hide missing data.
Result<LaserPlane> fit_camera_plane(const RigLaserlineDeviceInput& input, std::size_t c) {
  const RigUpstreamCalibration& up = input.upstream;
  std::vector<ll::LaserlineView> views;
  for (std::size_t v = 0; v < input.dataset.views.size(); ++v) {
    const auto& slots = input.dataset.views[v].laser_pixels;
    // A view without laser pixels for this camera is left out, so positions in `views` need not
    // match the dataset's view numbers.
    if (c >= slots.size() || !slots[c] || slots[c]->empty()) continue;
    // Target to rig, then rig to camera: the product is the target's pose in this camera's frame,
    // the frame the fitted plane is expressed in.
    views.push_back({*slots[c], up.cam_se3_rig[c] * up.rig_se3_target[v]});
  }
  const core::ScheimpflugCamera camera =
      lumetra_optim::problems::tilted_camera(up.intrinsics[c], up.distortion[c], up.sensors[c]);
  auto fit = ll::LaserlinePlaneSolver::from_views(std::span<const ll::LaserlineView>(views), camera);
  if (!fit) {
    if (auto refusal = undetermined_plane_refusal(views, camera, fit.error())) {
      return std::unexpected(std::move(*refusal));
    }
    // An invalid input reads by its reason: the message is an invalid input itself.
    const auto* invalid = fit.error().get_if<lumetra_linear::error::InvalidInput>();
    return std::unexpected(Error::invalid_input(fmt::format("laser plane of camera {} cannot be fitted: {}", c,
                                                            invalid ? invalid->reason : fit.error().to_string())));
  }
  return LaserPlane::make(fit->normal, fit->distance);
}

// The laser guard over every camera's laser pixels in the views its plane was solved
// from (target and laser pixels seen), at the upstream poses.
std::optional<Error> check_rig_laser_fit(const RigLaserlineDeviceInput& input, const RigLaserlineEstimate& estimate) {
  const RigUpstreamCalibration& up = input.upstream;
  for (std::size_t c = 0; c < estimate.laser_planes_cam.size(); ++c) {
    std::vector<double> errors;
    for (std::size_t v = 0; v < input.dataset.views.size(); ++v) {
      const RigLaserlineView& view = input.dataset.views[v];
      // Stricter than `fit_camera_plane`, which takes laser pixels even where the target was not
      // seen: such a view can shape the starting plane but is not measured here.
      if (c >= view.cameras.size() || !view.cameras[c] || c >= view.laser_pixels.size() || !view.laser_pixels[c]) {
        continue;
      }
      problems::append_laser_line_errors_px(up.intrinsics[c], up.distortion[c], up.sensors[c],
                                            up.cam_se3_rig[c] * up.rig_se3_target[v], estimate.laser_planes_cam[c],
                                            *view.laser_pixels[c], errors);
    }
    // Cameras are judged in index order and the first misfit is returned, so a later camera that
    // also fails goes unnamed.
    if (auto e = check_laser_fit(c, std::move(errors))) return e;
  }
  return std::nullopt;
}

}  // namespace

Result<void> step_init_with_seed(RigLaserlineDeviceSession& session, const RigLaserlineDeviceManualInit& seed) {
  if (auto ok = session.validate(); !ok) return ok;  // not logged
  const RigLaserlineDeviceInput& input = *session.input();
  const std::size_t n = input.dataset.num_cameras;

  std::vector<LaserPlane> planes;
  std::string source;
  if (seed.planes_cam) {
    if (seed.planes_cam->size() != n) {
      std::string message = fmt::format("manual planes_cam length ({}) != num_cameras ({})", seed.planes_cam->size(), n);
      session.log_failure("init", message);
      return std::unexpected(Error::invalid_input(std::move(message)));
    }
    planes = *seed.planes_cam;
    source = "(manual: planes_cam)";
  } else if (input.initial_planes_cam) {
    planes = *input.initial_planes_cam;
    source = "(input: initial_planes_cam)";
  } else {
    planes.reserve(n);
    for (std::size_t c = 0; c < n; ++c) {
      core::check_interrupt();
      Result<LaserPlane> plane = fit_camera_plane(input, c);
      // One camera without a plane ends the step: the planes gathered so far are dropped, the
      // state keeps what it held, and this return writes no log entry.
      if (!plane) return std::unexpected(std::move(plane.error()));
      planes.push_back(*plane);
    }
    source = "(auto: linear fit)";
  }

  session.state().initial_planes = std::move(planes);
  session.log_success_with_notes("init", fmt::format("initial planes set {}", source));
  return {};
}

namespace {

// The divergence guard on the cameras' target errors. Each camera's statistics hold
// one mean per view it took part in (a target and laser pixels), in rig-view order.
Result<void> guard_rig_laserline_result(const RigLaserlineDeviceInput& input,
                                        const problems::RigLaserlineEstimate& estimate) {
  ResultCheck check;
  check.stage = "rig laser-line device refinement";
  check.cameras = input.upstream.intrinsics;
  for (const LaserlineStats& stats : estimate.per_camera_stats) check.errors.push_back(stats.mean_reproj_error);
  check.view_errors = [&] {
    const auto& views = input.dataset.views;
    std::vector<ViewPixelErrors> out(views.size());
    for (std::size_t c = 0; c < estimate.per_camera_stats.size(); ++c) {
      const std::vector<double>& means = estimate.per_camera_stats[c].per_view_reproj_errors;
      // `j` runs over the camera's means and moves only on views that took part. With views 0 and
      // 2 taking part out of three, view 0 takes `means[0]`, view 1 is skipped and view 2 takes
      // `means[1]`. The skip test below must therefore match the views the statistics were made
      // from, or later means land on the wrong view.
      std::size_t j = 0;
      for (std::size_t v = 0; v < views.size() && j < means.size(); ++v) {
        const auto& target = views[v].cameras;
        const auto& laser = views[v].laser_pixels;
        if (c >= target.size() || !target[c] || c >= laser.size() || !laser[c] || laser[c]->empty()) continue;
        // Sums and counts are added up over the cameras, not means, so that the number of points
        // behind each mean is kept.
        const ViewPixelErrors e = view_errors_from_mean(means[j++], target[c]->points_3d.size());
        out[v].sum += e.sum;
        out[v].count += e.count;
      }
    }
    return out;
  };
  return guard_result(check);
}

}  // namespace

Result<void> step_optimize(RigLaserlineDeviceSession& session, std::optional<RigLaserlineDeviceOptimizeOptions> options) {
  if (auto ok = session.validate(); !ok) return ok;  // not logged
  const auto& initial = session.state().initial_planes;
  if (!initial) return std::unexpected(Error::not_available("initial planes (call step_init first)"));
  const RigLaserlineDeviceInput& input = *session.input();
  const RigLaserlineDeviceConfig& config = session.config();

  problems::RigLaserlineUpstream upstream;
  upstream.intrinsics = input.upstream.intrinsics;
  upstream.distortion = input.upstream.distortion;
  upstream.sensors = input.upstream.sensors;
  upstream.rig_se3_target = input.upstream.rig_se3_target;
  upstream.cam_to_rig.reserve(input.upstream.cam_se3_rig.size());
  // The solver takes camera-to-rig poses while the upstream stores rig-to-camera ones, hence the
  // inverse; the list keeps camera order.
  for (const core::Iso3& cam_se3_rig : input.upstream.cam_se3_rig) upstream.cam_to_rig.push_back(cam_se3_rig.inverse());

  problems::RigLaserlineSolveOptions solve;
  solve.laser_residual_type = config.laser_residual_type;
  solve.laser_loss = problems::reflection_resistant_laser_loss(config.laser_residual_type);
  const lumetra_optim::solver::BackendSolveOptions backend = backend_options(
      config.solver, options ? options->max_iters : std::nullopt, options ? options->verbosity : std::nullopt);

  auto estimate = problems::optimize_rig_laserline(input.dataset, upstream, *initial, solve, backend);
  if (!estimate) {
    session.log_failure("optimize", estimate.error().to_string());
    return std::unexpected(Error(std::move(estimate.error())));
  }

  if (auto ok = guard_rig_laserline_result(input, *estimate); !ok) {
    session.log_failure("optimize", ok.error().to_string());
    return std::unexpected(std::move(ok.error()));
  }
  // Absent options count as a request for the guard, so a caller must pass options with
  // `check_laser_fit` false to go without it.
  if (!options || options->check_laser_fit) {
    if (auto e = check_rig_laser_fit(input, *estimate)) {
      session.log_failure("optimize", e->to_string());
      return std::unexpected(std::move(*e));
    }
  }

  // Count and mean are taken before `std::move` gives the estimate away.
  const std::size_t planes = estimate->laser_planes_cam.size();
  double sum = 0.0;
  for (const LaserlineStats& stats : estimate->per_camera_stats) sum += stats.mean_reproj_error;
  // Each camera weighs the same whatever its number of points: means of 0.2 and 0.4 px give 0.3.
  // With no planes the divisor of 1 gives 0 instead of NaN.
  const double mean = sum / static_cast<double>(planes > 0 ? planes : 1);
  session.set_output(std::move(*estimate));
  session.log_success_with_notes("optimize",
                                 fmt::format("{} planes calibrated, mean_reproj={:.3}px", planes, Num{mean}));
  return {};
}

Result<void> run_calibration(RigLaserlineDeviceSession& session) {
  // The empty seed leaves the choice to the input's planes or, without those, the linear fit.
  if (auto ok = step_init_with_seed(session, RigLaserlineDeviceManualInit{}); !ok) return ok;
  core::check_interrupt();
  return step_optimize(session);
}

}  // namespace lumetra_pipeline::laser
