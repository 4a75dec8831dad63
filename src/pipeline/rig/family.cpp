/*
 * Turns each camera's views in a rig into a refined single camera, then judges whether the result
 * may enter the rig solve. Bootstrap filters out the views a camera missed, estimates or takes
 * over its intrinsics, distortion, tilt and poses, and files the poses by rig view. Refinement
 * collects those poses again through the same index map, solves each camera alone and can retry
 * from mirrored poses or from an untilted start. The solve options come from one function per
 * camera kind, so solves, retries and the final check all work on the same problem. Failures
 * travel as error values, mostly with the camera's index added.
 */
#include "pipeline/rig/family.hpp"

#include <array>
#include <cmath>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/interrupt.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "pipeline/camera_start.hpp"
#include "pipeline/false_optimum.hpp"
#include "pipeline/mirror_poses.hpp"
#include "pipeline/target_pose.hpp"
#include "pipeline/tilt_check.hpp"
#include "pipeline/view_spread.hpp"

namespace lumetra_pipeline::rig {

namespace problems = lumetra_optim::problems;

// ---------------------------------------------------------------------------------
// Views of one camera

Result<void> require_brown_conrady(const SensorMode& sensor, std::string_view what) {
  // A null pointer means the rig has no tilt settings, and such a rig passes whatever its
  // distortion model is.
  const ScheimpflugMode* tilted = scheimpflug_settings(sensor);
  if (tilted == nullptr || tilted->distortion_model == lumetra_optim::ir::DistortionKind::BrownConrady5) return {};
  return std::unexpected(error::Error::invalid_input(
      fmt::format("rig Scheimpflug {} supports only the BrownConrady5 distortion model, got {}", what,
                  lumetra_optim::ir::debug_name(tilted->distortion_model))));
}

// Dropping the empty slots renumbers the views, so the original positions are recorded beside
// them. With views {A, none, B, C} the dataset holds A, B, C and the indices are {0, 2, 3}. Both
// lists grow in the same iteration and must stay parallel, because poses are later stored and
// looked up through them.
Result<CameraViews> views_to_planar_dataset(const OptionalViews& views) {
  std::vector<lumetra_core::View<lumetra_core::NoMeta>> kept;
  std::vector<std::size_t> indices;
  for (std::size_t v = 0; v < views.size(); ++v) {
    if (!views[v]) continue;
    kept.push_back(*views[v]);
    indices.push_back(v);
  }
  // The count is taken after filtering: a rig with ten views still fails here for a camera that
  // saw the target in two of them.
  if (kept.size() < 3) return std::unexpected(error::Error::insufficient_data(3, kept.size()));
  auto dataset = lumetra_core::PlanarDataset::create(std::move(kept));
  if (!dataset) return std::unexpected(error::Error(std::move(dataset.error())));
  return CameraViews{std::move(*dataset), std::move(indices)};
}

// The wrapping changes the error kind as well as the text: both too few views and a dataset that
// could not be created reach the caller as a numerical error naming the camera.
Result<CameraViews> camera_planar_views(const OptionalViews& views, std::size_t camera) {
  auto out = views_to_planar_dataset(views);
  if (!out) {
    return std::unexpected(error::Error::numerical(
        fmt::format("camera {} has insufficient views: {}", camera, out.error().to_string())));
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Bootstrap

Result<void> validate_seed_lengths(const RigIntrinsicsSeeds& seeds, std::size_t num_cameras, bool scheimpflug) {
  // An empty list counts as present, so it fails for a rig with at least one camera. The match has
  // to be exact because the bootstrap later indexes these lists by camera without a bounds check.
  auto check = [&](std::size_t length, const char* name) -> Result<void> {
    if (length == num_cameras) return {};
    return std::unexpected(
        error::Error::invalid_input(fmt::format("{} length ({}) != num_cameras ({})", name, length, num_cameras)));
  };
  if (seeds.per_cam_intrinsics) {
    if (auto ok = check(seeds.per_cam_intrinsics->size(), "per_cam_intrinsics"); !ok) return ok;
  }
  if (seeds.per_cam_distortion) {
    if (auto ok = check(seeds.per_cam_distortion->size(), "per_cam_distortion"); !ok) return ok;
  }
  // For a pinhole rig the tilt seeds are not read at all, so their length is not checked either.
  if (scheimpflug && seeds.per_cam_sensors) {
    if (auto ok = check(seeds.per_cam_sensors->size(), "per_cam_sensors"); !ok) return ok;
  }
  return {};
}

std::pair<std::vector<std::string>, std::vector<std::string>> classify_seed_provenance(const RigIntrinsicsSeeds& seeds,
                                                                                       bool scheimpflug) {
  std::vector<std::string> manual;
  std::vector<std::string> automatic;
  // The order of the calls below fixes the order of names in both lists. With only a distortion
  // seed on a tilted rig, manual is {per_cam_distortion} and automatic is {per_cam_intrinsics,
  // per_cam_sensors}.
  auto sort = [&](bool present, const char* name) { (present ? manual : automatic).emplace_back(name); };
  sort(seeds.per_cam_intrinsics.has_value(), "per_cam_intrinsics");
  sort(seeds.per_cam_distortion.has_value(), "per_cam_distortion");
  if (scheimpflug) sort(seeds.per_cam_sensors.has_value(), "per_cam_sensors");
  return {std::move(manual), std::move(automatic)};
}

// Intrinsics and distortion are settled first, since the poses depend on them. The seed lists are
// indexed directly, so their lengths must have been validated before. A manual distortion without
// manual intrinsics still runs the full estimate, from which only the intrinsics are then used.
Result<CameraBootstrap> build_camera_for_index(std::size_t camera, const RigIntrinsicsSeeds& seeds,
                                               const lumetra_core::PlanarDataset& dataset,
                                               const lumetra_linear::IterativeIntrinsicsOptions& options) {
  CameraBootstrap out;
  if (seeds.per_cam_intrinsics) {
    out.camera.k = (*seeds.per_cam_intrinsics)[camera];
    // Without a manual distortion: no distortion, and no Newton iterations either.
    out.camera.dist = seeds.per_cam_distortion ? (*seeds.per_cam_distortion)[camera] : BrownConrady5{};
  } else {
    auto estimate = planar_camera_start(dataset, options);
    if (!estimate) {
      return std::unexpected(error::Error::numerical(
          fmt::format("intrinsics estimation failed for camera {}: {}", camera, estimate.error().to_string())));
    }
    out.camera.k = estimate->intrinsics;
    out.camera.dist = seeds.per_cam_distortion ? (*seeds.per_cam_distortion)[camera] : estimate->distortion;
    // A refined start's poses belong to its own distortion.
    if (estimate->refined && !seeds.per_cam_distortion) {
      out.poses = std::move(estimate->refined->camera_se3_target);
      return out;
    }
  }
  // Reached with manual intrinsics, with a start that was not refined, or with a manual
  // distortion. In each case there are no poses that match the chosen camera, so they are derived
  // from the intrinsics alone.
  auto poses = estimate_poses_for_camera(camera, dataset, out.camera.k);
  if (!poses) return std::unexpected(std::move(poses.error()));
  out.poses = std::move(*poses);
  return out;
}

lumetra_linear::ScheimpflugIntrinsicsInitOptions scheimpflug_init_options(
    const lumetra_linear::IterativeIntrinsicsOptions& options, const ScheimpflugMode& mode,
    const std::optional<ScheimpflugParams>& manual_sensor) {
  lumetra_linear::ScheimpflugIntrinsicsInitOptions out;
  // The mode's seed joins the grid unless it lies beyond the tilt limit (a NaN fails
  // that test too) or the grid already holds it.
  auto append_seed = [&](std::vector<double>& seeds, double seed) {
    // The limit is the default of the options object, as nothing here overrides it. Each axis is
    // tested on its own, so an out-of-range tilt_x seed does not keep tilt_y from being added.
    if (!(std::abs(seed) <= out.max_abs_tilt)) return;
    for (double s : seeds) {
      // The small tolerance treats angles that differ only by rounding as the same seed, so that
      // the search does not score the same tilt twice.
      if (std::abs(s - seed) < 1e-12) return;
    }
    seeds.push_back(seed);
  };
  append_seed(out.tilt_x_seeds, mode.init_tilt_x);
  append_seed(out.tilt_y_seeds, mode.init_tilt_y);
  out.distortion_fit = options.distortion_fit;
  // A coefficient the camera's own refinement holds is not fitted here either: held,
  // it would keep whatever share of the tilt the closed form gave it (tangential terms
  // and a small tilt move the image alike). It stays at zero instead.
  const auto& held = mode.distortion_mask_in_percam_ba;
  // One switch covers both tangential terms, so holding either p1 or p2 leaves both out of the
  // closed-form fit. With p1 held and p2 free, p2 is not fitted here but can still move in the
  // camera's own refinement. The "or" also keeps a restriction that the caller's options already
  // set.
  out.distortion_fit.fix_tangential = out.distortion_fit.fix_tangential || held.p1 || held.p2;
  out.distortion_fit.fix_k3 = out.distortion_fit.fix_k3 || held.k3;
  out.iterations = options.iterations;
  out.zero_skew = options.zero_skew;
  // This has to come after the mode's seeds were appended: the assignments replace the whole
  // lists, so that exactly one tilt pair remains. Appending afterwards would put the mode's angles
  // in competition with the manual ones.
  if (manual_sensor) {
    // A manual tilt is scored as given; no grid around it.
    out.tilt_x_seeds = {manual_sensor->tilt_x};
    out.tilt_y_seeds = {manual_sensor->tilt_y};
    out.refine_rounds = 0;
  }
  return out;
}

// Pinhole cameras and cameras with manual intrinsics take the direct route; the others go through
// the tilt search, with the direct route as fallback. On a tilted rig every successful path sets
// the sensor, and on a pinhole rig it stays empty, which callers use to tell the two apart.
Result<CameraBootstrap> build_camera_bootstrap_for_index(std::size_t camera, const RigIntrinsicsSeeds& seeds,
                                                         const lumetra_core::PlanarDataset& dataset,
                                                         const lumetra_linear::IterativeIntrinsicsOptions& options,
                                                         const SensorMode& sensor) {
  const ScheimpflugMode* tilted = scheimpflug_settings(sensor);
  const std::optional<ScheimpflugParams> manual_sensor =
      tilted && seeds.per_cam_sensors ? std::optional((*seeds.per_cam_sensors)[camera]) : std::nullopt;

  // Given intrinsics leave the tilt search nothing to estimate them for, so it is skipped. The
  // tilt is then the manual one, or else the mode's initial angles taken as they are, without
  // scoring.
  if (tilted == nullptr || seeds.per_cam_intrinsics) {
    auto boot = build_camera_for_index(camera, seeds, dataset, options);
    if (!boot) return std::unexpected(std::move(boot.error()));
    if (tilted) boot->sensor = manual_sensor.value_or(ScheimpflugParams{tilted->init_tilt_x, tilted->init_tilt_y});
    return boot;
  }

  auto init = lumetra_linear::estimate_scheimpflug_intrinsics_iterative(
      dataset, scheimpflug_init_options(options, *tilted, manual_sensor));
  if (!init) {
    // The tilt search's closed forms can fail on views that turn little; the camera then
    // starts untilted from the pinhole start, and its refinement is checked against the
    // untilted camera (`untilted_camera_refit`).
    if (auto boot = build_camera_for_index(camera, seeds, dataset, options)) {
      boot->sensor = manual_sensor.value_or(ScheimpflugParams{tilted->init_tilt_x, tilted->init_tilt_y});
      return boot;
    }
    // Only reached when both routes failed. The message carries the tilt search's error; that of
    // the pinhole fallback is dropped.
    return std::unexpected(error::Error::numerical(fmt::format(
        "Scheimpflug intrinsics initialization failed for camera {}: {}", camera, init.error().to_string())));
  }
  CameraBootstrap out;
  out.camera.k = init->intrinsics;
  // The search options do not carry a manual distortion, so it replaces the fitted one only
  // afterwards. The intrinsics and poses stay those found with the search's own distortion, and
  // the later refinement has to reconcile them.
  out.camera.dist = seeds.per_cam_distortion ? (*seeds.per_cam_distortion)[camera] : init->distortion;
  out.sensor = manual_sensor.value_or(init->sensor);
  out.poses = std::move(init->camera_se3_target);
  return out;
}

// All or nothing: one view without a pose fails the camera. Skipping it would shift the later
// poses against the dataset's views, which are matched by position.
Result<std::vector<Iso3>> estimate_poses_for_camera(std::size_t camera, const lumetra_core::PlanarDataset& dataset,
                                                    const FxFyCxCySkew& intrinsics) {
  std::vector<Iso3> poses;
  poses.reserve(dataset.views.size());
  for (std::size_t j = 0; j < dataset.views.size(); ++j) {
    Result<Iso3> pose = estimate_target_pose(intrinsics, dataset.views[j].obs);
    if (!pose) {
      return std::unexpected(error::Error::numerical(
          fmt::format("pose estimation failed for cam {} view {}: {}", camera, j, pose.error().to_string())));
    }
    poses.push_back(*pose);
  }
  return poses;
}

// Cameras are handled independently, and the results are appended in index order, so position c in
// the cameras and sensors belongs to camera c. Views are checked before any estimate is made, so
// that a camera with unusable views is reported as such and not as a failed fit.
Result<RigIntrinsicsBootstrap> bootstrap_rig_intrinsics(
    std::size_t num_cameras, std::size_t num_views, const std::function<OptionalViews(std::size_t)>& camera_views,
    const RigIntrinsicsSeeds& seeds, const lumetra_linear::IterativeIntrinsicsOptions& options,
    const SensorMode& sensor) {
  const bool scheimpflug = scheimpflug_settings(sensor) != nullptr;
  // Must precede the loop, which reads the seed lists by camera index.
  if (auto ok = validate_seed_lengths(seeds, num_cameras, scheimpflug); !ok) return std::unexpected(ok.error());
  RigIntrinsicsBootstrap out;
  std::tie(out.manual, out.automatic) = classify_seed_provenance(seeds, scheimpflug);
  // Every slot starts empty and is filled only for views the camera saw. An empty slot is
  // therefore how later stages recognise that no pose exists for that view and camera.
  out.per_view_poses.assign(num_views, std::vector<std::optional<Iso3>>(num_cameras));
  if (scheimpflug) out.sensors.emplace();

  for (std::size_t c = 0; c < num_cameras; ++c) {
    lumetra_core::check_interrupt();
    auto views = camera_planar_views(camera_views(c), c);
    if (!views) return std::unexpected(std::move(views.error()));
    // Every camera's own refinement frees its intrinsics, given or not.
    if (auto text = undetermined_views(views->dataset)) {
      return std::unexpected(error::Error::invalid_input(fmt::format("camera {}: {}", c, *text)));
    }
    // Copies count once: a camera with fewer distinct views has too few.
    if (auto distinct = check_distinct_poses(views->dataset); !distinct) {
      return std::unexpected(error::Error::numerical(
          fmt::format("camera {} has insufficient views: {}", c, distinct.error().to_string())));
    }
    auto boot = build_camera_bootstrap_for_index(c, seeds, views->dataset, options, sensor);
    if (!boot) return std::unexpected(std::move(boot.error()));
    // Translates from the camera's own view numbering to the rig's. For a camera that saw rig
    // views 0, 2 and 5, the pose at j = 1 goes to per_view_poses[2][c], and rows 1, 3 and 4 stay
    // empty in this column.
    for (std::size_t j = 0; j < boot->poses.size() && j < views->view_indices.size(); ++j) {
      const std::size_t v = views->view_indices[j];
      if (v < out.per_view_poses.size()) out.per_view_poses[v][c] = boot->poses[j];
    }
    // Pushed for every camera so that the sensors stay parallel to the cameras. The zero-tilt
    // default is a formality, since the bootstrap sets a sensor for each camera of a tilted rig.
    if (out.sensors) out.sensors->push_back(boot->sensor.value_or(ScheimpflugParams{}));
    out.cameras.push_back(boot->camera);
  }
  return out;
}

// ---------------------------------------------------------------------------------
// Refinement

Result<std::vector<Iso3>> initial_camera_poses(const PerViewCameraPoses& poses, std::span<const std::size_t> view_indices,
                                               std::size_t camera, const char* missing_text) {
  // The reverse of the storing step in bootstrap_rig_intrinsics: the result follows view_indices,
  // so entry j is the start pose of view j in the camera's planar dataset.
  std::vector<Iso3> out;
  out.reserve(view_indices.size());
  for (std::size_t v : view_indices) {
    // The two bounds tests come first because the slot may only be read once both hold. A table
    // that is too small and an empty slot give the same error.
    if (v >= poses.size() || camera >= poses[v].size() || !poses[v][camera]) {
      return std::unexpected(error::Error::not_available(missing_text));
    }
    out.push_back(*poses[v][camera]);
  }
  return out;
}

namespace {

// The refined camera, poses and mean error of a pinhole estimate of camera `camera`.
Result<RefinedCamera> refined_pinhole_camera(std::size_t camera, problems::PlanarIntrinsicsEstimate estimate) {
  // The solver's parameters need not be expressible as a pinhole camera, so the conversion is
  // checked before anything is taken from the estimate.
  auto refined = estimate.params.pinhole_camera();
  if (!refined) {
    return std::unexpected(error::Error::numerical(
        fmt::format("camera {} result not pinhole-compatible: {}", camera, refined.error().to_string())));
  }
  // Only the pose vector is moved out; the errors and the report read after it are untouched by
  // that. The empty second field marks a camera without tilt.
  return RefinedCamera{*refined,
                       std::nullopt,
                       std::move(estimate.params.camera_se3_target),
                       estimate.mean_reproj_error,
                       estimate.report.final_cost,
                       estimate.report.linearization.record,
                       ended_by_lower_cap(estimate.report)};
}

}  // namespace

// Three steps that can fail, each reported with the camera index: building the parameters,
// solving, and converting back. The poses must be in the order of the dataset's views.
Result<RefinedCamera> refine_pinhole_camera(std::size_t camera, const lumetra_core::PlanarDataset& dataset,
                                            const PinholeCamera& initial, std::vector<Iso3> poses,
                                            const lumetra_optim::ir::RobustLoss& loss,
                                            const lumetra_optim::solver::BackendSolveOptions& backend) {
  auto params = problems::PlanarIntrinsicsParams::from_pinhole(initial, std::move(poses));
  if (!params) {
    return std::unexpected(error::Error::numerical(
        fmt::format("failed to build params for camera {}: {}", camera, params.error().to_string())));
  }
  const problems::PlanarIntrinsicsSolveOptions solve = pinhole_percam_solve_options(loss);
  auto estimate = problems::optimize_planar_intrinsics(dataset, *params, solve, backend);
  if (!estimate) {
    return std::unexpected(error::Error::numerical(
        fmt::format("optimization failed for camera {}: {}", camera, estimate.error().to_string())));
  }
  // Works on the estimate before it is converted, so the camera, poses, cost and linearisation
  // returned below all come from the same, final fit. It receives the same solve options, which
  // keeps the costs comparable.
  refine_past_false_optimum(dataset, *estimate, lumetra_optim::ir::DistortionKind::BrownConrady5, solve);
  return refined_pinhole_camera(camera, std::move(*estimate));
}

// Also used by the mirror-pose retry and by check_percam_cameras_fixed. Changing an option here
// changes all of them together, as it must: otherwise costs of different problems would be
// compared, or the check would judge a problem that was not solved.
problems::PlanarIntrinsicsSolveOptions pinhole_percam_solve_options(const lumetra_optim::ir::RobustLoss& loss) {
  problems::PlanarIntrinsicsSolveOptions options;
  options.robust_loss = loss;
  // The flags are positional and the third one is k3.
  options.fix_distortion = {false, false, true, false, false};
  return options;
}

Result<RefinedCamera> refine_scheimpflug_camera(std::size_t camera, const lumetra_core::PlanarDataset& dataset,
                                                const PinholeCamera& initial, const ScheimpflugParams& tilt,
                                                std::vector<Iso3> poses, const ScheimpflugMode& mode,
                                                const lumetra_optim::ir::RobustLoss& loss,
                                                const lumetra_optim::solver::BackendSolveOptions& backend) {
  auto params = problems::ScheimpflugIntrinsicsParams::create(initial.k, initial.dist, tilt, std::move(poses));
  // Unlike the solver failure below, this error is passed on without the camera index.
  if (!params) return std::unexpected(error::Error(std::move(params.error())));
  auto estimate = problems::optimize_scheimpflug_intrinsics_staged(dataset, *params,
                                                                   scheimpflug_percam_solve_options(mode, loss),
                                                                   rig_staged_options(), backend);
  if (!estimate) {
    return std::unexpected(error::Error::numerical(fmt::format(
        "Scheimpflug intrinsics optimization failed for camera {}: {}", camera, estimate.error().to_string())));
  }
  return refined_scheimpflug_camera(std::move(*estimate));
}

problems::ScheimpflugStagedInitOptions rig_staged_options() {
  problems::ScheimpflugStagedInitOptions out;
  out.final_judged_by_cost = true;
  return out;
}

// The distortion mask is the one scheimpflug_init_options consults, so a p1, p2 or k3 held here
// was not fitted by the tilt search either. The retries and the focal length check take their
// options from here too.
problems::ScheimpflugIntrinsicsSolveOptions scheimpflug_percam_solve_options(const ScheimpflugMode& mode,
                                                                             const lumetra_optim::ir::RobustLoss& loss) {
  problems::ScheimpflugIntrinsicsSolveOptions options;
  options.robust_loss = loss;
  options.fix_distortion = mode.distortion_mask_in_percam_ba;
  options.fix_scheimpflug = mode.fix_scheimpflug;
  return options;
}

// Takes the estimate by value so that the poses can be moved out instead of copied. The report is
// left whole and is still read after the move.
RefinedCamera refined_scheimpflug_camera(problems::ScheimpflugIntrinsicsEstimate estimate) {
  RefinedCamera out;
  out.camera.k = estimate.params.intrinsics;
  out.camera.dist = estimate.params.distortion_bc5();
  out.sensor = estimate.params.sensor;
  out.poses = std::move(estimate.params.camera_se3_target);
  out.mean_reproj_error = estimate.mean_reproj_error;
  out.final_cost = estimate.report.final_cost;
  out.linearization = estimate.report.linearization.record;
  out.ended_by_lower_cap = ended_by_lower_cap(estimate.report);
  return out;
}

// An optional improvement that reports no failure: where the parameters cannot be built, no better
// fit is found or the conversion fails, the refined camera stays exactly as it was passed in.
void refine_camera_past_mirror_poses(const lumetra_core::PlanarDataset& dataset, RefinedCamera& refined,
                                     const ScheimpflugMode* tilted, const lumetra_optim::ir::RobustLoss& loss,
                                     const lumetra_optim::solver::BackendSolveOptions& backend) {
  if (refined.ended_by_lower_cap) return;
  if (tilted != nullptr && refined.sensor) {
    // The poses are handed over as a copy, since the existing result has to survive if the retry
    // brings nothing better.
    auto settled = problems::ScheimpflugIntrinsicsParams::create(refined.camera.k, refined.camera.dist,
                                                                 *refined.sensor, refined.poses);
    if (!settled) return;
    auto past = refinement_past_mirror_poses(dataset, *settled, refined.final_cost,
                                             scheimpflug_percam_solve_options(*tilted, loss), silent(backend));
    if (past) refined = refined_scheimpflug_camera(std::move(*past));
    // Keeps a tilted camera out of the pinhole path below, which would return it without its
    // sensor.
    return;
  }
  auto settled = problems::PlanarIntrinsicsParams::from_pinhole(refined.camera, refined.poses);
  if (!settled) return;
  auto past = refinement_past_mirror_poses(dataset, *settled, refined.final_cost, pinhole_percam_solve_options(loss),
                                           silent(backend));
  if (!past) return;
  // The index 0 is a placeholder: it appears only in the conversion's error text, and that error
  // is discarded here.
  if (auto camera = refined_pinhole_camera(0, std::move(*past))) refined = std::move(*camera);
}

// Goes from cheap to costly: first whether the tilt is free at all, then whether a pinhole
// reference gives reason for doubt, and only then a second fit. The tilted result may itself be an
// error; every read of it is therefore guarded, and a successful refit can rescue a camera whose
// own refinement failed.
std::optional<RefinedCamera> untilted_camera_refit(const lumetra_core::PlanarDataset& dataset,
                                                   const Result<RefinedCamera>& tilted, const ScheimpflugMode& mode,
                                                   const IntrinsicsInitConfig& init,
                                                   const lumetra_optim::ir::RobustLoss& loss,
                                                   const lumetra_optim::solver::BackendSolveOptions& backend) {
  // One held axis is enough to stop. The refit starts at zero tilt, so a held axis would be stuck
  // at zero instead of the angle the mode prescribes.
  if (mode.fix_scheimpflug.tilt_x || mode.fix_scheimpflug.tilt_y) return std::nullopt;
  // A tilted fit that settled in a false optimum (false_optimum.hpp) is suspect, and its
  // pinhole reference, where it settled in one as well, starts again.
  const bool false_optimum =
      tilted && tilted->sensor &&
      settled_in_false_optimum(dataset, lumetra_core::CameraParams::tilted(tilted->camera.k, tilted->camera.dist,
                                                                          *tilted->sensor),
                               tilted->poses);
  const auto pinhole = pinhole_reference(dataset, iterative_intrinsics_options(init), init.fix_k3, backend, false_optimum);
  // Without a pinhole reference there is nothing to compare with or start from. With one, the
  // refit goes on if the tilted fit failed, sits in a false optimum, or is suspect by its cost;
  // the tests are ordered so that the cost is read only from a fit that exists.
  if (!pinhole || (tilted && !false_optimum && !tilted_fit_suspect(dataset, *pinhole, tilted->final_cost))) {
    return std::nullopt;
  }
  lumetra_core::check_interrupt();
  auto fit = untilted_start_fit(dataset, *pinhole, mode.distortion_model, scheimpflug_percam_solve_options(mode, loss),
                                backend, start_refinement_options());
  if (!fit) return std::nullopt;
  // A lower cost alone is not enough; the gain must exceed the significant difference. If that
  // were 5 at a tilted cost of 100, a refit at 97 would be dropped and one at 94 kept. Written as
  // a negated "less than", the test also rejects a refit whose cost is NaN. A failed tilted fit
  // has no cost to beat, so the refit is then accepted directly.
  if (tilted && !(fit->estimate.report.final_cost <
                  tilted->final_cost - significant_cost_difference(dataset, tilted->final_cost))) {
    return std::nullopt;
  }
  return refined_scheimpflug_camera(std::move(fit->estimate));
}

// Rebuilds each camera's refinement problem at its stored solution and asks whether the views
// determine the focal length there. The cameras, sensors and poses must therefore come from the
// same per-camera refinement. A mix of stages would describe a point that the solver never
// reached.
Result<void> check_percam_cameras_fixed(std::size_t num_cameras,
                                        const std::function<OptionalViews(std::size_t)>& camera_views,
                                        const std::vector<PinholeCamera>& cameras,
                                        const std::optional<std::vector<ScheimpflugParams>>& sensors,
                                        const PerViewCameraPoses& poses, const SensorMode& sensor,
                                        const lumetra_optim::ir::RobustLoss& loss,
                                        std::span<const std::shared_ptr<const lumetra_optim::solver::Linearization>>
                                            linearizations) {
  const ScheimpflugMode* tilted = scheimpflug_settings(sensor);
  for (std::size_t c = 0; c < num_cameras && c < cameras.size(); ++c) {
    auto views = camera_planar_views(camera_views(c), c);
    if (!views) return std::unexpected(std::move(views.error()));
    // The dataset is filtered anew from the same views, so its indices pick the matching poses. A
    // view the camera saw but has no stored pose for ends the check with an error.
    auto camera_se3_target = initial_camera_poses(poses, views->view_indices, c, "per-camera target poses");
    if (!camera_se3_target) return std::unexpected(std::move(camera_se3_target.error()));
    const std::span<const lumetra_core::View<lumetra_core::NoMeta>> own(views->dataset.views);
    // The problem each camera's own refinement solved (refine_pinhole_camera,
    // scheimpflug_percam_solve_options).
    auto solved = [&]() -> lumetra_optim::error::Result<problems::SolvedProblem> {
      if (tilted && sensors && c < sensors->size()) {
        auto solution = problems::ScheimpflugIntrinsicsParams::create(cameras[c].k, cameras[c].dist, (*sensors)[c],
                                                                     *camera_se3_target);
        if (!solution) return std::unexpected(std::move(solution.error()));
        return problems::scheimpflug_intrinsics_solved(own, *solution, scheimpflug_percam_solve_options(*tilted, loss));
      }
      auto solution = problems::PlanarIntrinsicsParams::from_pinhole(cameras[c], *camera_se3_target);
      if (!solution) return std::unexpected(std::move(solution.error()));
      return problems::planar_intrinsics_solved(own, *solution, pinhole_percam_solve_options(loss));
    }();
    if (!solved) return std::unexpected(error::Error(std::move(solved.error())));
    // Passes on the linearisation kept from the refinement, where one was supplied for this
    // camera. With the default empty list the problem goes on without it.
    if (c < linearizations.size()) solved->linearization = linearizations[c];
    // Passed as a function, so the view geometry is computed only if the check asks for it. It
    // refers to this iteration's dataset and poses and must not outlive the iteration.
    const auto seen = [&] {
      return std::vector<ViewsSeen>{views_seen(observations_of(views->dataset.views), *camera_se3_target)};
    };
    const std::array<std::size_t, 1> name{c};
    if (auto ok = check_focal_lengths_fixed(*solved, seen, name); !ok) return ok;
  }
  return {};
}

// Collects all diverged cameras before refusing, so that one message names them together. Mean
// errors of 0.4, 72 and 50 px list only the second camera, as "1 of 3", because exactly 50 still
// passes.
Result<void> guard_percam_reproj_errors(std::span<const double> errors) {
  const std::vector<std::string> entries = diverged_camera_entries(errors);
  if (entries.empty()) return {};
  return std::unexpected(error::Error::numerical(
      fmt::format("per-camera intrinsics diverged for {} of {} cameras ({}); refusing to poison the rig solve \u2014 "
                  "check detections/init for these cameras",
                  entries.size(), errors.size(), fmt::join(entries, ", "))));
}

}  // namespace lumetra_pipeline::rig
