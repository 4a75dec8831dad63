#include "pipeline/camera_start.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "core/iso3.hpp"
#include "linear/planar_pose.hpp"
#include "pipeline/cheirality.hpp"

namespace lumetra_pipeline {

namespace {

using lumetra_core::Iso3;
using lumetra_linear::IterativeIntrinsicsOptions;
using lumetra_linear::IterativeIntrinsicsResult;
using lumetra_linear::ViewHomographies;
using lumetra_optim::ir::DistortionKind;
namespace problems = lumetra_optim::problems;

// Whether some view sees only a part of the target away from its origin.
bool sees_part_without_origin(const lumetra_core::PlanarDataset& dataset) {
  for (const auto& view : dataset.views) {
    if (!lumetra_linear::sees_origin(view.obs.planar_points())) return true;
  }
  return false;
}

// The closed form is sound when it succeeded, its principal point lies among the
// observed pixels, every view sees the target's origin, and the pose its intrinsics
// imply for every view of `raw` puts the view's observed points in front of the camera.
// Where the views leave the principal point ill-conditioned it lands hundreds or
// thousands of pixels outside them. Views that see part of a target away from its
// origin, through strong distortion, can leave the closed form's focal lengths far off
// with the principal point among the pixels all the same; on steep views such focal
// lengths turn a view's points behind the camera, where the refinement cannot reach
// them.
bool sound(const lumetra_core::PlanarDataset& dataset, const ViewHomographies& raw,
           const IterativeIntrinsicsResult& closed, const lumetra_linear::PixelBounds& bounds) {
  if (!bounds.contains(closed.intrinsics.cx, closed.intrinsics.cy) || sees_part_without_origin(dataset)) return false;
  const Eigen::Matrix3d k = closed.intrinsics.k_matrix();
  for (const auto& [view, h] : raw) {
    const lumetra_core::CorrespondenceView& obs = dataset.views[view].obs;
    const auto pose = lumetra_linear::estimate_planar_pose_from_h(k, h, obs.planar_points());
    if (pose && points_behind(*pose, obs) > 0) return false;
  }
  return true;
}

PlanarCameraStart closed_form_start(const IterativeIntrinsicsResult& closed) {
  return PlanarCameraStart{.intrinsics = closed.intrinsics, .distortion = closed.distortion, .refined = {}};
}

// A closed-form camera as the refinement's initial values: the pinhole Brown–Conrady
// camera and the pose its intrinsics imply for every view, about `anchor`. Nothing when
// a view has no homography or its pose cannot be recovered.
std::optional<problems::PlanarIntrinsicsParams> candidate_params(
    const lumetra_core::PlanarDataset& dataset, const ViewHomographies& raw,
    const lumetra_core::FxFyCxCySkew& intrinsics, const lumetra_core::BrownConrady5& distortion,
    lumetra_linear::PoseAnchor anchor = lumetra_linear::PoseAnchor::Origin) {
  if (raw.size() != dataset.views.size()) return std::nullopt;
  const Eigen::Matrix3d k = intrinsics.k_matrix();
  std::vector<Iso3> poses;
  poses.reserve(raw.size());
  for (const auto& [view, h] : raw) {
    auto pose = lumetra_linear::estimate_planar_pose_from_h(k, h, dataset.views[view].obs.planar_points(), anchor);
    if (!pose) return std::nullopt;
    poses.push_back(*pose);
  }
  lumetra_core::PinholeCamera camera;
  camera.k = intrinsics;
  camera.dist = distortion;
  auto params = problems::PlanarIntrinsicsParams::from_pinhole(camera, std::move(poses));
  if (!params) return std::nullopt;
  return std::move(*params);
}

struct Refined {
  problems::PlanarIntrinsicsParams params;
  double cost = 0.0;
};

// `initial` refined to its optimum, or nothing when the refinement fails: the
// candidate then does not count.
std::optional<Refined> refine(const lumetra_core::PlanarDataset& dataset, const problems::PlanarIntrinsicsParams& initial,
                              const IterativeIntrinsicsOptions& options) {
  lumetra_core::check_interrupt();
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = options.distortion_fit.fix_k3;
  solve.fix_distortion.p1 = options.distortion_fit.fix_tangential;
  solve.fix_distortion.p2 = options.distortion_fit.fix_tangential;
  auto refined = problems::optimize_planar_intrinsics(dataset, initial, std::move(solve), start_refinement_options());
  if (!refined) return std::nullopt;
  return Refined{.params = std::move(refined->params), .cost = refined->report.final_cost};
}

// Step 1: the closed form `closed` when it succeeded; the closed form with the
// principal point held at the centre of the observed pixels; and the focal lengths at
// that centre without distortion (no distortion pass), the start of the classic method,
// which a richer model sometimes needs to find its optimum. Each with the poses its
// intrinsics imply. Where views see part of the target away from its origin, each again
// with its poses about the observed points' centroids: from focal lengths far off, the
// poses about the origin start the refinement in another basin more often than not.
std::vector<problems::PlanarIntrinsicsParams> start_candidates(
    const lumetra_core::PlanarDataset& dataset, const IterativeIntrinsicsOptions& options, const ViewHomographies& raw,
    const lumetra_linear::error::Result<IterativeIntrinsicsResult>& closed) {
  std::vector<IterativeIntrinsicsResult> closed_forms;
  if (closed) closed_forms.push_back(*closed);
  if (const auto bounds = lumetra_linear::observed_pixel_bounds(dataset)) {
    IterativeIntrinsicsOptions centred = options;
    centred.principal_point = bounds->centre();
    if (auto at_centre = lumetra_linear::estimate_intrinsics_iterative(dataset, centred, &raw)) {
      closed_forms.push_back(*at_centre);
    }
    centred.iterations = 0;
    if (auto undistorted = lumetra_linear::estimate_intrinsics_iterative(dataset, centred, &raw)) {
      closed_forms.push_back(*undistorted);
    }
  }
  std::vector<lumetra_linear::PoseAnchor> anchors{lumetra_linear::PoseAnchor::Origin};
  if (sees_part_without_origin(dataset)) anchors.push_back(lumetra_linear::PoseAnchor::ObservedCentroid);
  std::vector<problems::PlanarIntrinsicsParams> out;
  for (const lumetra_linear::PoseAnchor anchor : anchors) {
    for (const IterativeIntrinsicsResult& closed_form : closed_forms) {
      if (auto params = candidate_params(dataset, raw, closed_form.intrinsics, closed_form.distortion, anchor)) {
        out.push_back(std::move(*params));
      }
    }
  }
  return out;
}

// The lowest-cost refinement of `initials`, each with its distortion replaced by
// `model`'s seeded from its Brown–Conrady coefficients (unchanged for Brown–Conrady).
std::optional<Refined> best_refinement(const lumetra_core::PlanarDataset& dataset,
                                       const std::vector<problems::PlanarIntrinsicsParams>& initials,
                                       const IterativeIntrinsicsOptions& options, DistortionKind model) {
  std::optional<Refined> best;
  for (problems::PlanarIntrinsicsParams initial : initials) {
    const auto& brown_conrady = std::get<lumetra_core::BrownConrady5>(initial.camera.distortion);
    initial.camera.distortion = distortion_from_brown_conrady(model, brown_conrady);
    auto refined = refine(dataset, initial, options);
    if (refined && (!best || refined->cost < best->cost)) best = std::move(refined);
  }
  return best;
}

// Steps 2 and 3: the candidates refined and compared. `closed` is the closed form of
// the same dataset and options.
lumetra_linear::error::Result<PlanarCameraStart> refined_camera_start(
    const lumetra_core::PlanarDataset& dataset, const IterativeIntrinsicsOptions& options, const ViewHomographies& raw,
    DistortionKind model, lumetra_linear::error::Result<IterativeIntrinsicsResult> closed) {
  std::vector<problems::PlanarIntrinsicsParams> candidates = start_candidates(dataset, options, raw, closed);
  auto best = best_refinement(dataset, candidates, options, DistortionKind::BrownConrady5);
  if (!best) {
    if (!closed) return std::unexpected(std::move(closed.error()));
    return closed_form_start(*closed);
  }
  const auto brown_conrady = std::get<lumetra_core::BrownConrady5>(best->params.camera.distortion);
  if (model != DistortionKind::BrownConrady5) {
    // A richer model from the Brown–Conrady winner (its poses included), whose fit its
    // refinement can only improve on, and from every candidate directly: its extra
    // terms trade off against the focal length, and any one start may settle in a
    // false optimum of theirs.
    candidates.push_back(std::move(best->params));
    best = best_refinement(dataset, candidates, options, model);
    if (!best) {
      if (!closed) return std::unexpected(std::move(closed.error()));
      return closed_form_start(*closed);
    }
  }
  return PlanarCameraStart{.intrinsics = std::get<lumetra_core::FxFyCxCySkew>(best->params.camera.intrinsics),
                           .distortion = brown_conrady,
                           .refined = std::move(best->params)};
}

}  // namespace

lumetra_linear::error::Result<PlanarCameraStart> planar_camera_start(const lumetra_core::PlanarDataset& dataset,
                                                                     const IterativeIntrinsicsOptions& options,
                                                                     const ViewHomographies* raw_given,
                                                                     DistortionKind model, StartRefinement refinement) {
  ViewHomographies raw_computed;
  if (raw_given == nullptr) raw_computed = lumetra_linear::iterative_intrinsics::raw_view_homographies(dataset);
  const ViewHomographies& raw = raw_given != nullptr ? *raw_given : raw_computed;

  auto closed = lumetra_linear::estimate_intrinsics_iterative(dataset, options, &raw);
  if (!options.zero_skew) {
    if (!closed) return std::unexpected(std::move(closed.error()));
    return closed_form_start(*closed);
  }
  const auto bounds = lumetra_linear::observed_pixel_bounds(dataset);
  if (refinement == StartRefinement::WhereWeak && closed && (!bounds || sound(dataset, raw, *closed, *bounds))) {
    return closed_form_start(*closed);
  }
  return refined_camera_start(dataset, options, raw, model, std::move(closed));
}

bool start_keeps_what_is_held(const lumetra_core::CameraFixMask& held, const IntrinsicsInitConfig& init,
                              bool holds_poses) {
  const bool intrinsics = held.intrinsics.fx || held.intrinsics.fy || held.intrinsics.cx || held.intrinsics.cy;
  const bool distortion = held.distortion.k1 || held.distortion.k2 || (held.distortion.k3 && !init.fix_k3) ||
                          ((held.distortion.p1 || held.distortion.p2) && !init.fix_tangential);
  return !holds_poses && !intrinsics && !distortion;
}

bool unsettled_past_weak_start_iters(const lumetra_optim::solver::SolveReport& report) {
  return report.num_iters > kWeakStartIters || (report.num_iters == kWeakStartIters && report.capped);
}

bool ended_by_lower_cap(const lumetra_optim::solver::SolveReport& report) {
  return report.capped && report.num_iters < kWeakStartIters;
}

bool failed_for_its_start(const error::Error& e) {
  if (e.is<error::Numerical>()) return true;
  const auto* optim = e.get_if<error::Optim>();
  return optim != nullptr &&
         (optim->error.is<lumetra_optim::error::Numerical>() || optim->error.is<lumetra_optim::error::Singular>());
}

lumetra_optim::solver::BackendSolveOptions silent(lumetra_optim::solver::BackendSolveOptions options) {
  options.verbosity = 0;
  return options;
}

lumetra_optim::solver::BackendSolveOptions start_refinement_options() {
  lumetra_optim::solver::BackendSolveOptions out;
  out.max_iters = 300;
  out.abs_tol = 0.0;
  out.rel_tol = 1e-12;
  out.min_cost = 1e-24;
  return out;
}

lumetra_core::DistortionParams distortion_from_brown_conrady(DistortionKind model,
                                                             const lumetra_core::BrownConrady5& d) {
  using lumetra_core::BrownConrady5;
  return lumetra_optim::ir::visit_model(model, [&]<class M>() -> lumetra_core::DistortionParams {
    if constexpr (std::is_same_v<M, BrownConrady5>) {
      return d;
    } else {
      std::array<double, M::kNumParams> values{};
      for (std::size_t i = 0; i < M::kNumParams; ++i) {
        const std::size_t from = lumetra_core::coefficient_index<BrownConrady5>(M::kCoefficients[i].name);
        if (from < BrownConrady5::kNumParams) values[i] = d.*BrownConrady5::kCoefficients[from].member;
      }
      return lumetra_core::model_with_coefficients<M>(values, kSeededDistortionIters);
    }
  });
}

std::optional<problems::PlanarIntrinsicsParams> camera_start_params(const lumetra_core::PlanarDataset& dataset,
                                                                    const ViewHomographies& raw,
                                                                    const PlanarCameraStart& start) {
  if (start.refined) return *start.refined;
  return candidate_params(dataset, raw, start.intrinsics, start.distortion);
}

}  // namespace lumetra_pipeline
