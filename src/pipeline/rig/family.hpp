// The per-camera stages that both rig pipelines run before the rig is assembled.
//
// Bootstrap. Every camera is treated as an independent single camera: the views in
// which it saw the target become a planar dataset, and a closed-form estimate gives
// its intrinsics and Brown–Conrady distortion (for Scheimpflug rigs also its tilt,
// from the tilt search) and the target pose in each of those views. Manual seeds per
// camera may replace the intrinsics, the distortion and the tilt.
//
// Refinement. Each camera is then refined alone by the single-camera problems, from
// the bootstrap, on the same views. The divergence guard refuses the whole stage when
// any camera ends with a mean error above 50 px or not finite, so that a broken camera
// never reaches the rig solve.
//
// Indices. "view {}" in a per-camera message counts that camera's own views (the
// views of its planar dataset), not the rig views; `CameraViews::view_indices` maps
// one to the other.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "linear/scheimpflug_init.hpp"
#include "optim/ir.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "optim/solver/backend.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/result_guard.hpp"
#include "pipeline/rig/sensor_mode.hpp"
#include "pipeline/rig/state.hpp"

namespace lumetra_pipeline::rig {

using error::Result;
using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::PinholeCamera;
using lumetra_core::ScheimpflugParams;

// ---------------------------------------------------------------------------------
// Views of one camera

// For every rig view in order: this camera's observation as a view without metadata,
// or nothing where the camera did not see the target (or the view has no slot for it).
using OptionalViews = std::vector<std::optional<lumetra_core::View<lumetra_core::NoMeta>>>;

template <class M>
OptionalViews extract_camera_views(const lumetra_core::RigDataset<M>& dataset, std::size_t camera) {
  OptionalViews out;
  out.reserve(dataset.views.size());
  for (const auto& view : dataset.views) {
    const auto& slots = view.obs.cameras;
    if (camera < slots.size() && slots[camera]) {
      out.push_back(lumetra_core::View<lumetra_core::NoMeta>{*slots[camera], {}});
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// The same rig dataset without its views' metadata (the rig bundle adjustment reads
// observations only).
template <class M>
lumetra_core::RigDataset<lumetra_core::NoMeta> without_meta(const lumetra_core::RigDataset<M>& dataset) {
  lumetra_core::RigDataset<lumetra_core::NoMeta> out;
  out.num_cameras = dataset.num_cameras;
  out.views.reserve(dataset.views.size());
  for (const auto& view : dataset.views) out.views.push_back({view.obs, {}});
  return out;
}

// The input check of both rig pipelines, first failure returned: fewer than 3 views
// (`InsufficientData` {3, n}); fewer than 2 cameras (`InsufficientData` {2, n}); per
// view in order, "view {} has {} cameras, expected {}", then "view {} has no
// observations from any camera". The observations themselves are not examined.
template <class M>
Result<void> validate_rig_dataset(const lumetra_core::RigDataset<M>& dataset) {
  if (dataset.views.size() < 3) return std::unexpected(error::Error::insufficient_data(3, dataset.views.size()));
  if (dataset.num_cameras < 2) return std::unexpected(error::Error::insufficient_data(2, dataset.num_cameras));
  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    const auto& slots = dataset.views[v].obs.cameras;
    if (slots.size() != dataset.num_cameras) {
      return std::unexpected(error::Error::invalid_input(
          fmt::format("view {} has {} cameras, expected {}", v, slots.size(), dataset.num_cameras)));
    }
    bool any = false;
    for (const auto& slot : slots) any = any || slot.has_value();
    if (!any) {
      return std::unexpected(
          error::Error::invalid_input(fmt::format("view {} has no observations from any camera", v)));
    }
  }
  return {};
}

// The configuration check both rig pipelines share: a Scheimpflug rig accepts only the
// Brown–Conrady model, `InvalidInput` "rig Scheimpflug {what} supports only the
// BrownConrady5 distortion model, got {}" with the model's variant name.
Result<void> require_brown_conrady(const SensorMode& sensor, std::string_view what);

// One camera's planar dataset and, for each of its views, the rig view it came from.
struct CameraViews {
  lumetra_core::PlanarDataset dataset;
  std::vector<std::size_t> view_indices;
};

// Keeps the present views in rig-view order. Fewer than 3 is `InsufficientData`
// {need 3, got n}; a view the planar dataset refuses is its `Core` error.
Result<CameraViews> views_to_planar_dataset(const OptionalViews& views);

// `views_to_planar_dataset` with its error wrapped as `Numerical` "camera {} has
// insufficient views: {}".
Result<CameraViews> camera_planar_views(const OptionalViews& views, std::size_t camera);

// ---------------------------------------------------------------------------------
// Bootstrap

// Manual per-camera seeds; a present list has one entry per camera.
struct RigIntrinsicsSeeds {
  std::optional<std::vector<FxFyCxCySkew>> per_cam_intrinsics;
  std::optional<std::vector<BrownConrady5>> per_cam_distortion;
  std::optional<std::vector<ScheimpflugParams>> per_cam_sensors;  // Scheimpflug rigs only

  bool operator==(const RigIntrinsicsSeeds&) const = default;
};

// Per-call override of the bootstrap step.
struct RigIntrinsicsInitOptions {
  std::optional<std::uint64_t> init_iterations;
};

struct RigIntrinsicsBootstrap {
  std::vector<PinholeCamera> cameras;                      // one per camera
  std::optional<std::vector<ScheimpflugParams>> sensors;   // Scheimpflug rigs only
  PerViewCameraPoses per_view_poses;                       // [rig view][camera]
  std::vector<std::string> manual;                         // seed parts given
  std::vector<std::string> automatic;                      // seed parts estimated
};

// What one camera's bootstrap gives: its camera, its tilt (Scheimpflug rigs) and one
// camera_se3_target per view of its planar dataset.
struct CameraBootstrap {
  PinholeCamera camera;
  std::optional<ScheimpflugParams> sensor;
  std::vector<Iso3> poses;
};

// A present list whose length is not `num_cameras`: `InvalidInput` "per_cam_intrinsics
// length ({}) != num_cameras ({})", then the same for per_cam_distortion, then (only
// for Scheimpflug rigs) per_cam_sensors.
Result<void> validate_seed_lengths(const RigIntrinsicsSeeds& seeds, std::size_t num_cameras, bool scheimpflug);

// (manual parts, estimated parts) in the order per_cam_intrinsics, per_cam_distortion,
// per_cam_sensors; the last is listed only for Scheimpflug rigs. A present list counts
// as manual whatever it holds.
std::pair<std::vector<std::string>, std::vector<std::string>> classify_seed_provenance(const RigIntrinsicsSeeds& seeds,
                                                                                       bool scheimpflug);

// Pinhole camera of one index and its poses (no sensor): manual intrinsics (with the
// manual distortion, or zero distortion with zero Newton iterations) without any
// estimate, or the camera's start (`planar_camera_start`) with a manual distortion
// replacing the estimated one. The poses are those of a refined start, else those the
// intrinsics imply (`estimate_poses_for_camera`).
Result<CameraBootstrap> build_camera_for_index(std::size_t camera, const RigIntrinsicsSeeds& seeds,
                                               const lumetra_core::PlanarDataset& dataset,
                                               const lumetra_linear::IterativeIntrinsicsOptions& options);

// The tilt search's options for one camera: the default seed lists with the mode's
// extra seed appended (when within the tilt limit and not already listed), or only the
// manual tilt without local refinement rounds; the fit settings of `options`.
lumetra_linear::ScheimpflugIntrinsicsInitOptions scheimpflug_init_options(
    const lumetra_linear::IterativeIntrinsicsOptions& options, const ScheimpflugMode& mode,
    const std::optional<ScheimpflugParams>& manual_sensor);

// Camera, tilt (Scheimpflug rigs) and poses of one camera. Scheimpflug cameras without
// manual intrinsics come whole from the tilt search, poses included.
Result<CameraBootstrap> build_camera_bootstrap_for_index(std::size_t camera, const RigIntrinsicsSeeds& seeds,
                                                         const lumetra_core::PlanarDataset& dataset,
                                                         const lumetra_linear::IterativeIntrinsicsOptions& options,
                                                         const SensorMode& sensor);

// camera_se3_target of every view from its homography and K (skew included; no
// distortion, no tilt). Fails with `Numerical` "pose estimation failed for cam {} view
// {}: {}", the view counted among the camera's own views.
Result<std::vector<Iso3>> estimate_poses_for_camera(std::size_t camera, const lumetra_core::PlanarDataset& dataset,
                                                    const FxFyCxCySkew& intrinsics);

// Every camera in index order; the first failing camera ends it with nothing kept.
Result<RigIntrinsicsBootstrap> bootstrap_rig_intrinsics(
    std::size_t num_cameras, std::size_t num_views, const std::function<OptionalViews(std::size_t)>& camera_views,
    const RigIntrinsicsSeeds& seeds, const lumetra_linear::IterativeIntrinsicsOptions& options,
    const SensorMode& sensor);

// ---------------------------------------------------------------------------------
// Refinement

// Override of a refining step.
struct RigOptimizeOptions {
  std::optional<std::uint64_t> max_iters;
  std::optional<std::uint64_t> verbosity;
};

// The stored pose of every view of a camera, by its rig view index. A missing one is
// `NotAvailable` with the pipeline's text.
Result<std::vector<Iso3>> initial_camera_poses(const PerViewCameraPoses& poses, std::span<const std::size_t> view_indices,
                                               std::size_t camera, const char* missing_text);

struct RefinedCamera {
  PinholeCamera camera;
  std::optional<ScheimpflugParams> sensor;  // Scheimpflug rigs
  std::vector<Iso3> poses;                  // one per view of the camera's dataset
  double mean_reproj_error = 0.0;           // pixels
  double final_cost = 0.0;                  // of the refinement
  // The refinement's last linearisation, for the judgement of the camera.
  std::shared_ptr<const lumetra_optim::solver::Linearization> linearization;
  // A cap of the caller's below kWeakStartIters ended the refinement (ended_by_lower_cap).
  bool ended_by_lower_cap = false;
};

// Options of a pinhole camera's own refinement: the configured loss, all intrinsics
// free, k3 held (a single camera's views rarely constrain it, and the rig bundle
// adjustment keeps it fixed as well), k1, k2, p1, p2 free, every pose free.
lumetra_optim::problems::PlanarIntrinsicsSolveOptions pinhole_percam_solve_options(
    const lumetra_optim::ir::RobustLoss& loss);

// One pinhole camera refined on its own views, under `pinhole_percam_solve_options`.
Result<RefinedCamera> refine_pinhole_camera(std::size_t camera, const lumetra_core::PlanarDataset& dataset,
                                            const PinholeCamera& initial, std::vector<Iso3> poses,
                                            const lumetra_optim::ir::RobustLoss& loss,
                                            const lumetra_optim::solver::BackendSolveOptions& backend);

// Options of a Scheimpflug camera's own refinement: the configured loss, the mode's
// distortion and tilt masks, no intrinsics held, no bounds, and no target pose held.
// Holding one would hold it at its closed-form value, which ignores the tilt and the
// distortion, and the camera would bend around it (a fit well above the noise).
lumetra_optim::problems::ScheimpflugIntrinsicsSolveOptions scheimpflug_percam_solve_options(
    const ScheimpflugMode& mode, const lumetra_optim::ir::RobustLoss& loss);

// The staged refinement's defaults, its last run judged by cost when the loss is none:
// a camera whose last run lowers the cost keeps it, and so its free principal point.
lumetra_optim::problems::ScheimpflugStagedInitOptions rig_staged_options();

// The refined camera, tilt, poses and mean error of a Scheimpflug estimate.
RefinedCamera refined_scheimpflug_camera(lumetra_optim::problems::ScheimpflugIntrinsicsEstimate estimate);

// One Scheimpflug camera refined by the staged refinement with `rig_staged_options`
// and the options of `scheimpflug_percam_solve_options`.
Result<RefinedCamera> refine_scheimpflug_camera(std::size_t camera, const lumetra_core::PlanarDataset& dataset,
                                                const PinholeCamera& initial, const ScheimpflugParams& tilt,
                                                std::vector<Iso3> poses, const ScheimpflugMode& mode,
                                                const lumetra_optim::ir::RobustLoss& loss,
                                                const lumetra_optim::solver::BackendSolveOptions& backend);

// A Scheimpflug camera's own refinement checked against the untilted camera
// (pipeline/tilt_check.hpp): where a pinhole fit of the camera's views with free
// tangential terms fits them clearly better than `tilted` (or `tilted` failed, or the
// pinhole's start had to be refined), the camera is refined again from the pinhole
// optimum with its tilt at zero, under `scheimpflug_percam_solve_options`; that fit is
// returned where it is clearly the better one. Empty where `tilted` stands.
std::optional<RefinedCamera> untilted_camera_refit(const lumetra_core::PlanarDataset& dataset,
                                                   const Result<RefinedCamera>& tilted, const ScheimpflugMode& mode,
                                                   const IntrinsicsInitConfig& init,
                                                   const lumetra_optim::ir::RobustLoss& loss,
                                                   const lumetra_optim::solver::BackendSolveOptions& backend);

// `refined`, a camera's own refinement on `dataset` (under pinhole_percam_solve_options,
// or with `tilted` scheimpflug_percam_solve_options), refined again from its views'
// better poses where a view's other pose fits it better (pipeline/mirror_poses.hpp),
// and replaced where that costs less. One that a lower cap of the caller's ended stands.
void refine_camera_past_mirror_poses(const lumetra_core::PlanarDataset& dataset, RefinedCamera& refined,
                                     const ScheimpflugMode* tilted, const lumetra_optim::ir::RobustLoss& loss,
                                     const lumetra_optim::solver::BackendSolveOptions& backend);

// The divergence guard (pipeline/result_guard.hpp) on a rig's result: the cameras
// (seen through their tilts where `sensors` holds them), the views of `input` seen at
// cam_se3_rig[c]·rig_se3_target[v] to name the one that carries the error, each
// camera's mean error, and the stage's own cause and advice for that view (see
// `ResultCheck`).
template <class M>
Result<void> guard_rig_result(std::string_view stage, const lumetra_core::RigDataset<M>& input,
                              const std::vector<PinholeCamera>& cameras,
                              const std::optional<std::vector<ScheimpflugParams>>& sensors,
                              std::span<const Iso3> cam_se3_rig, std::span<const Iso3> rig_se3_target,
                              std::span<const double> errors, std::function<std::string()> cause = {},
                              std::string_view view_advice = ResultCheck{}.view_advice) {
  ResultCheck check;
  check.stage = stage;
  check.errors.assign(errors.begin(), errors.end());
  check.cause = std::move(cause);
  check.view_advice = view_advice;
  for (const PinholeCamera& camera : cameras) check.cameras.push_back(camera.k);
  check.view_errors = [&] {
    if (sensors) {
      const auto tilted = lumetra_core::cameras_with_tilts(cameras, *sensors);
      return rig_view_errors(input, std::span(tilted), cam_se3_rig, rig_se3_target);
    }
    return rig_view_errors(input, std::span(cameras), cam_se3_rig, rig_se3_target);
  };
  return guard_result(check);
}

// Each camera's own views must fix the camera the per-camera stage refined (`cameras`,
// with `sensors` for a Scheimpflug rig, at the stored poses), in the problem that stage
// solved (view_spread.hpp): the first camera, in index order, whose focal length they
// do not fix is refused, named ("camera {}: the {} views do not fix the focal length
// …").
Result<void> check_percam_cameras_fixed(std::size_t num_cameras,
                                        const std::function<OptionalViews(std::size_t)>& camera_views,
                                        const std::vector<PinholeCamera>& cameras,
                                        const std::optional<std::vector<ScheimpflugParams>>& sensors,
                                        const PerViewCameraPoses& poses, const SensorMode& sensor,
                                        const lumetra_optim::ir::RobustLoss& loss,
                                        std::span<const std::shared_ptr<const lumetra_optim::solver::Linearization>>
                                            linearizations = {});

// Refuses per-camera errors above 50 px (strictly) or not finite: `Numerical`
// "per-camera intrinsics diverged for {} of {} cameras ({}); refusing to poison the
// rig solve — check detections/init for these cameras", listing "camera {}: {:.3} px".
Result<void> guard_percam_reproj_errors(std::span<const double> errors);

}  // namespace lumetra_pipeline::rig
