/*
 * Refines a multi-camera rig against views of a target and then measures the result, once for
 * plain pinhole cameras and once for cameras with tilted sensors. Both variants run through
 * check_solve_and_read, which checks the input, calls the variant's builder, solves with the
 * views' point weights and reads cameras and poses back; the variant then computes its own
 * statistics. The checks have to come first, because the tilted builder and the read-back index
 * the per-camera lists without testing them. Camera poses are solved as camera-to-rig and inverted
 * for the statistics. The first failure ends the call and is returned as its error.
 */
#include "optim/problems/rig.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "core/residual.hpp"
#include "optim/params.hpp"
#include "optim/problems/point_weights.hpp"
#include "optim/problems/solved_camera.hpp"

namespace lumetra_optim::problems {

namespace {

using lumetra_core::Iso3;

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

// The counts both variants check; `sensors` only for the tilted one, after the cameras.
std::optional<error::Error> check_counts(const RigDataset& dataset, std::size_t cameras,
                                         std::optional<std::size_t> sensors, std::size_t cam_to_rig,
                                         std::size_t rig_from_target) {
  // The first mismatch is the one reported: with 3 cameras expected, 2 sensors and 2 camera poses
  // given, the caller hears only about the sensors.
  const std::size_t n = dataset.num_cameras;
  if (cameras != n) return invalid(fmt::format("intrinsics count {} != num_cameras {}", cameras, n));
  // The optional is tested before it is read, because the untilted variant passes nullopt here. A
  // tilted call with an empty list passes 0 instead and fails unless num_cameras is 0 too.
  if (sensors && *sensors != n) return invalid(fmt::format("sensors count {} != num_cameras {}", *sensors, n));
  if (cam_to_rig != n) return invalid(fmt::format("cam_to_rig count {} != num_cameras {}", cam_to_rig, n));
  // Target poses go with the views, not with the cameras, so this count is compared with the
  // number of views.
  if (rig_from_target != dataset.views.size()) {
    return invalid(
        fmt::format("rig_from_target count {} != num_views {}", rig_from_target, dataset.views.size()));
  }
  return std::nullopt;
}

// Common end of both builders: the variants differ in `tilted` and in the tilt fields already set
// on `cameras`. Compares no counts itself.
error::Result<MultiCamReprojectionIr> build(const RigDataset& dataset,
                                            std::vector<RigCameraPart> cameras, std::span<const Iso3> rig_from_target,
                                            const RigExtrinsicsSolveOptions& opts, bool tilted) {
  MultiCamReprojectionIrOptions ir_opts;
  ir_opts.robust_loss = opts.robust_loss;
  ir_opts.tilted_sensor = tilted;
  // The target poses are copied in as start values, next to the indices of the views whose pose is
  // held.
  ir_opts.poses = RigPosesPart{{rig_from_target.begin(), rig_from_target.end()}, opts.fix_rig_poses};
  const auto obs =
      rig_view_observations(std::span<const lumetra_core::RigView<lumetra_core::NoMeta>>(dataset.views));
  return build_multicam_reprojection_ir(obs, cameras, ir_opts);
}


// What both variants read back: cameras, camera poses and per-view target poses.
struct RigSolution {
  std::vector<lumetra_core::PinholeCamera> cameras;
  // Camera coordinates to rig frame, the direction the solve refines; it has to be inverted before
  // it can place a target point in front of a camera.
  std::vector<Iso3> cam_to_rig;
  std::vector<Iso3> rig_from_target;
};

// Reads cameras, then camera poses, then target poses, and stops at the first failure. The initial
// poses come along so that a pose the caller held can be returned exactly as given instead of
// rebuilt from its block.
error::Result<RigSolution> read_rig_solution(const SolvedBlocks& solution, const MultiCamBlockIds& blocks,
                                             std::span<const Iso3> cam_to_rig, std::span<const Iso3> rig_from_target,
                                             const RigExtrinsicsSolveOptions& opts) {
  RigSolution out;
  error::Result<std::vector<lumetra_core::PinholeCamera>> cameras = solved_pinhole_cameras(solution, blocks.cameras);
  if (!cameras) return std::unexpected(std::move(cameras.error()));
  out.cameras = std::move(*cameras);
  // Tested before the poses are read, so a degenerate camera is named ahead of a pose failure and
  // does not reach the statistics.
  if (auto e = check_solved_cameras(out.cameras)) return std::unexpected(std::move(*e));
  for (std::size_t i = 0; i < blocks.cameras.size(); ++i) {
    error::Result<Iso3> pose = solution.pose(blocks.cameras[i].extrinsics, extrinsics_fixed(opts, i), cam_to_rig[i]);
    if (!pose) return std::unexpected(std::move(pose.error()));
    out.cam_to_rig.push_back(*pose);
  }
  for (std::size_t v = 0; v < rig_from_target.size(); ++v) {
    // fix_rig_poses lists view indices, not flags: {0, 3} holds views 0 and 3. The checked `at`
    // throws, rather than reading past the end, if there are fewer pose blocks than views.
    error::Result<Iso3> pose =
        solution.pose(blocks.view_poses.at(v), listed(opts.fix_rig_poses, v), rig_from_target[v]);
    if (!pose) return std::unexpected(std::move(pose.error()));
    out.rig_from_target.push_back(*pose);
  }
  return out;
}

// What both variants share of a solve: the checks (`sensors` only for the tilted one),
// the description `build` makes of the checked problem, its solve, and the cameras and
// poses read back.
struct SolvedRig {
  // Kept whole because callers still need it after the read-back: the report in both variants, the
  // tilt blocks in the tilted one.
  solver::BackendSolution solved;
  MultiCamBlockIds blocks;
  RigSolution read;
};

// Params only has to offer cameras, cam_to_rig and rig_from_target. `build` takes no arguments and
// runs after both checks have passed, so a builder may index the lists by camera and view.
template <class Params, class Build>
error::Result<SolvedRig> check_solve_and_read(const RigDataset& dataset, const Params& initial,
                                              std::optional<std::size_t> sensors,
                                              const RigExtrinsicsSolveOptions& opts,
                                              const solver::BackendSolveOptions& backend_opts, Build build) {
  // Goes before the counts: they are compared with num_cameras and the number of views, which is
  // of use only once the dataset agrees with itself.
  if (auto e = check_multicam_dataset(dataset)) return std::unexpected(std::move(*e));
  if (auto e = check_counts(dataset, initial.cameras.size(), sensors, initial.cam_to_rig.size(),
                            initial.rig_from_target.size())) {
    return std::unexpected(std::move(*e));
  }

  error::Result<MultiCamReprojectionIr> built = build();
  if (!built) return std::unexpected(std::move(built.error()));
  error::Result<solver::BackendSolution> solved =
      solve_with_weights(built->ir, built->initial, PointWeights::of_views(dataset.views), backend_opts);
  if (!solved) return std::unexpected(std::move(solved.error()));

  // The read-back has to finish before the solution and the block ids are moved into the result
  // below.
  error::Result<RigSolution> read =
      read_rig_solution(SolvedBlocks(*solved), built->blocks, initial.cam_to_rig, initial.rig_from_target, opts);
  if (!read) return std::unexpected(std::move(read.error()));
  return SolvedRig{std::move(*solved), std::move(built->blocks), std::move(*read)};
}

}  // namespace

// ---------------------------------------------------------------------------------
// Untilted rig.


double weighted_mean_error(std::span<const double> means, std::span<const std::size_t> counts) {
  // Means of 0.5 and 2.0 px over 300 and 100 points give (150 + 200) / 400 = 0.875 px, where the
  // plain mean of the two cameras would be 1.25 px.
  double sum = 0.0;
  std::size_t total = 0;
  // Stops at the end of the shorter list, so an entry without a partner is ignored.
  for (std::size_t i = 0; i < means.size() && i < counts.size(); ++i) {
    sum += means[i] * static_cast<double>(counts[i]);
    total += counts[i];
  }
  return total == 0 ? 0.0 : sum / static_cast<double>(total);
}

// The lists are taken as they are; the counts are compared in optimize_rig_extrinsics, so a direct
// caller has to bring matching ones.
error::Result<MultiCamReprojectionIr> build_rig_extrinsics_ir(const RigDataset& dataset,
                                                              const RigExtrinsicsParams& initial,
                                                              const RigExtrinsicsSolveOptions& opts) {
  return build(dataset, rig_camera_parts(initial.cameras, initial.cam_to_rig, opts), initial.rig_from_target, opts,
               false);
}

error::Result<RigExtrinsicsEstimate> optimize_rig_extrinsics(RigDataset dataset, RigExtrinsicsParams initial,
                                                             RigExtrinsicsSolveOptions opts,
                                                             const solver::BackendSolveOptions& backend_opts) {
  // The lambda refers to this call's own parameters, which is fine because it is run before
  // check_solve_and_read returns.
  error::Result<SolvedRig> run = check_solve_and_read(dataset, initial, std::nullopt, opts, backend_opts,
                                                       [&] { return build_rig_extrinsics_ir(dataset, initial, opts); });
  if (!run) return std::unexpected(std::move(run.error()));
  RigSolution& read = run->read;

  // The core's statistics fail for a camera without a counted point; that failure is
  // passed on as it is (the `Core` variant).
  auto stats = lumetra_core::compute_rig_reprojection_stats_per_camera(read.cameras, dataset,
                                                                        inverse_poses(read.cam_to_rig),
                                                                        read.rig_from_target);
  if (!stats) return std::unexpected(error::Error(std::move(stats.error())));

  RigExtrinsicsEstimate est;
  std::vector<std::size_t> counts;
  // Mean and count of a camera are pushed together, so the two lists stay in step for the
  // weighting below.
  for (const auto& s : *stats) {
    est.per_cam_reproj_errors.push_back(s.mean);
    counts.push_back(static_cast<std::size_t>(s.count));
  }
  // A camera with count 0 adds nothing to either sum, so its 0 px entry does not pull the mean
  // down.
  est.mean_reproj_error = weighted_mean_error(est.per_cam_reproj_errors, counts);
  est.cameras = std::move(read.cameras);
  est.cam_to_rig = std::move(read.cam_to_rig);
  est.rig_from_target = std::move(read.rig_from_target);
  est.report = run->solved.report;
  return est;
}


// ---------------------------------------------------------------------------------
// Tilted rig.


error::Result<MultiCamReprojectionIr> build_rig_extrinsics_scheimpflug_ir(
    const RigDataset& dataset, const RigExtrinsicsScheimpflugParams& initial,
    const RigExtrinsicsScheimpflugSolveOptions& opts) {
  // The options derive from the untilted ones, so the same helper makes the camera parts; the loop
  // then adds each camera's start tilt and the tilt indices to hold. One sensor per camera is a
  // precondition, since `sensors[i]` is not tested.
  std::vector<RigCameraPart> cameras = rig_camera_parts(initial.cameras, initial.cam_to_rig, opts);
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    cameras[i].tilt = initial.sensors[i];
    cameras[i].tilt_fixed = scheimpflug_fix_of(opts, i).to_indices();
  }
  return build(dataset, std::move(cameras), initial.rig_from_target, opts, true);
}

error::Result<RigExtrinsicsScheimpflugEstimate> optimize_rig_extrinsics_scheimpflug(
    RigDataset dataset, RigExtrinsicsScheimpflugParams initial, RigExtrinsicsScheimpflugSolveOptions opts,
    const solver::BackendSolveOptions& backend_opts) {
  // Passing the sensor count, rather than nullopt, switches on the sensors test in check_counts.
  error::Result<SolvedRig> run =
      check_solve_and_read(dataset, initial, initial.sensors.size(), opts, backend_opts,
                           [&] { return build_rig_extrinsics_scheimpflug_ir(dataset, initial, opts); });
  if (!run) return std::unexpected(std::move(run.error()));
  RigSolution& read = run->read;

  RigExtrinsicsScheimpflugEstimate est;
  // The shared read-back knows nothing of tilts, so they are read here from the same solution. The
  // initial sensors go along because a held tilt comes back as the caller gave it.
  error::Result<std::vector<lumetra_core::ScheimpflugParams>> tilts =
      solved_tilts(SolvedBlocks(run->solved), run->blocks.cameras, initial.sensors, opts);
  if (!tilts) return std::unexpected(std::move(tilts.error()));
  est.sensors = std::move(*tilts);

  // Uses the refined tilts, not the initial ones: cameras, poses and tilts were solved together
  // and fit the points only together.
  error::Result<TiltedReprojError> stats = compute_rig_scheimpflug_reprojection(
      dataset, read.cameras, est.sensors, inverse_poses(read.cam_to_rig), read.rig_from_target);
  if (!stats) return std::unexpected(std::move(stats.error()));

  est.per_cam_reproj_errors = std::move(stats->per_camera);
  est.mean_reproj_error = stats->mean;
  est.cameras = std::move(read.cameras);
  est.cam_to_rig = std::move(read.cam_to_rig);
  est.rig_from_target = std::move(read.rig_from_target);
  est.report = run->solved.report;
  return est;
}

// Compares the list lengths first, then adds up pixel errors per camera across the views and forms
// the means at the end.
error::Result<TiltedReprojError> tilted_rig_reprojection(std::span<const lumetra_core::RigViewObs* const> views,
                                                         std::size_t num_cameras,
                                                         std::span<const lumetra_core::PinholeCamera> cameras,
                                                         std::span<const lumetra_core::ScheimpflugParams> sensors,
                                                         std::span<const Iso3> cam_se3_rig,
                                                         std::span<const Iso3> rig_se3_target) {
  const std::size_t n = num_cameras;
  if (cameras.size() != n) return std::unexpected(invalid(fmt::format("camera count {} != num_cameras {}", cameras.size(), n)));
  if (sensors.size() != n) return std::unexpected(invalid(fmt::format("sensors count {} != num_cameras {}", sensors.size(), n)));
  if (cam_se3_rig.size() != n) {
    return std::unexpected(invalid(fmt::format("cam_se3_rig count {} != num_cameras {}", cam_se3_rig.size(), n)));
  }
  if (rig_se3_target.size() != views.size()) {
    return std::unexpected(
        invalid(fmt::format("rig_se3_target count {} != num_views {}", rig_se3_target.size(), views.size())));
  }
  // Done for the whole list before anything is measured, because the loops below index each view's
  // slots up to n − 1.
  for (std::size_t v = 0; v < views.size(); ++v) {
    const std::size_t slots = views[v]->cameras.size();
    if (slots != n) return std::unexpected(invalid(fmt::format("view {} has {} cameras, expected {}", v, slots, n)));
  }

  // Built once per camera, since the tilts do not change from view to view.
  const std::vector<lumetra_core::ScheimpflugCamera> tilted = lumetra_core::cameras_with_tilts(cameras, sensors);

  std::vector<CameraErrorSum> sums(n);
  for (std::size_t v = 0; v < views.size(); ++v) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto& slot = views[v]->cameras[i];
      // An empty slot means the camera has no observation in this view. Its sum is left untouched,
      // so a camera that is empty in every view is told apart from one whose points all dropped
      // out.
      if (!slot) continue;
      // A zero homography denominator gives inf or NaN: such a point is not counted.
      add_slot_pixel_errors(sums[i], *slot, tilted[i], cam_se3_rig[i] * rig_se3_target[v], NonFiniteErrors::Skip);
    }
  }

  return mean_errors_per_camera(sums);
}

error::Result<TiltedReprojError> compute_rig_scheimpflug_reprojection(
    const RigDataset& dataset, std::span<const lumetra_core::PinholeCamera> cameras,
    std::span<const lumetra_core::ScheimpflugParams> sensors, std::span<const Iso3> cam_se3_rig,
    std::span<const Iso3> rig_se3_target) {
  const auto obs = rig_view_observations(std::span<const lumetra_core::RigView<lumetra_core::NoMeta>>(dataset.views));
  return tilted_rig_reprojection(obs, dataset.num_cameras, cameras, sensors, cam_se3_rig, rig_se3_target);
}


}  // namespace lumetra_optim::problems
