#include "pipeline/camera_start.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"
#include "core/iso3.hpp"
#include "core/linalg.hpp"
#include "linear/planar_pose.hpp"
#include "pipeline/candidate_search.hpp"
#include "pipeline/cheirality.hpp"
#include "pipeline/false_optimum.hpp"
#include "pipeline/result_guard.hpp"
#include "pipeline/view_spread.hpp"

namespace lumetra_pipeline {

namespace {

using lumetra_core::Iso3;
using lumetra_linear::IterativeIntrinsicsOptions;
using lumetra_linear::IterativeIntrinsicsResult;
using lumetra_linear::ViewHomographies;
using lumetra_optim::ir::DistortionKind;
namespace problems = lumetra_optim::problems;

// The largest root-mean-square distance (in focal lengths) of the observed points from
// their pixels under a sound closed form's camera and poses, and the largest ratio of
// its focal lengths (either way; see `sound`). Pixels that far from square are rarer
// than closed forms that views of part of a target mislead, and only cost such a
// camera the candidates' refinements.
constexpr double kMaxStartMisfit = 0.35;
constexpr double kMaxStartAspect = 1.5;

// Whether some view sees only a part of the target away from its origin.
bool sees_part_without_origin(const lumetra_core::PlanarDataset& dataset) {
  for (const auto& view : dataset.views) {
    if (!lumetra_linear::sees_origin(view.obs.planar_points())) return true;
  }
  return false;
}

// Adds to `sum` the squared pixel errors of `camera` at `camera_se3_target` over the
// observed points of positive weight of `obs`, each error in units of the focal lengths
// (for small errors, the angle between a point's ray and its pixel's), and their number
// to `count`. A point that does not project adds an infinite error.
void add_start_misfit(const lumetra_core::PinholeCamera& camera, const Iso3& camera_se3_target,
                      const lumetra_core::CorrespondenceView& obs, double& sum, std::size_t& count) {
  for (std::size_t i = 0; i < obs.len(); ++i) {
    if (!(obs.weight(i) > 0.0)) continue;
    const auto px = camera.project_point_c(camera_se3_target.transform_point(obs.points_3d[i]));
    const Eigen::Vector2d error = px ? Eigen::Vector2d(*px - obs.points_2d[i])
                                     : Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
    const double x = error.x() / camera.k.fx, y = error.y() / camera.k.fy;
    sum += x * x + y * y;
    ++count;
  }
}

// The closed form is sound when it succeeded, its principal point lies among the
// observed pixels, its focal lengths agree within kMaxStartAspect, and the pose its
// intrinsics imply for every view of `raw` puts the view's observed points in front of
// the camera and near their pixels.
//  * Where the views leave the principal point ill-conditioned it lands hundreds or
//    thousands of pixels outside them.
//  * Views that see part of a target, through strong distortion, can leave the closed
//    form's focal lengths far off (a half or a fifth of the truth, or of each other)
//    with the principal point among the pixels all the same. On steep views such focal
//    lengths turn a view's points behind the camera, where the refinement cannot reach
//    them, or to the edge of its field, where they project far from their pixels and
//    the refinement settles in a false optimum. The closed form's camera must put the
//    observed points within kMaxStartMisfit of their pixels (the root mean square, in
//    focal lengths, with the distortion it estimated). Measured on views through
//    Brown–Conrady, rational, thin-prism and division lenses: closed forms of views
//    that see the whole target stay within 0.21 of their pixels and 0.93–1.12 in
//    aspect; of views that see part of it (about their centroids) those within 0.35
//    and 0.7–1.3 all led the refinement to the optimum the candidates find, those that
//    misled it were 0.67 and more off, or 0.54 in aspect.
bool sound(const lumetra_core::PlanarDataset& dataset, const ViewHomographies& raw,
           const IterativeIntrinsicsResult& closed, const lumetra_linear::PixelBounds& bounds) {
  if (!bounds.contains(closed.intrinsics.cx, closed.intrinsics.cy)) return false;
  const double aspect = closed.intrinsics.fx / closed.intrinsics.fy;
  if (!(aspect * kMaxStartAspect >= 1.0 && aspect <= kMaxStartAspect)) return false;
  lumetra_core::PinholeCamera camera;
  camera.k = closed.intrinsics;
  camera.dist = closed.distortion;
  const Eigen::Matrix3d k = closed.intrinsics.k_matrix();
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& [view, h] : raw) {
    const lumetra_core::CorrespondenceView& obs = dataset.views[view].obs;
    const auto pose = lumetra_linear::estimate_planar_pose_from_h(k, h, obs.planar_points());
    if (!pose) continue;
    if (points_behind(*pose, obs) > 0) return false;
    add_start_misfit(camera, *pose, obs, sum, count);
  }
  return count == 0 || sum <= kMaxStartMisfit * kMaxStartMisfit * static_cast<double>(count);
}

// `dataset` with the target points of every view that does not see the target's
// origin taken about their own centroid (in the target's plane), with the homographies
// of its raw pixels; nothing when every view sees the origin. The closed form of such
// views is the camera's, wherever the target's frame starts, but not its numbers:
// Zhang's constraints weigh each view by the scale of its homography, which is set
// where the frame's origin lies (H / h₃₃, h₃₃ the origin's depth over the
// homography's scale). A view whose origin lies far out, near the camera's plane or
// behind it then outweighs the others by orders of magnitude; about the centroid of
// its points, the depth that sets its scale is theirs.
std::optional<std::pair<lumetra_core::PlanarDataset, ViewHomographies>> about_centroids(
    const lumetra_core::PlanarDataset& dataset) {
  if (!sees_part_without_origin(dataset)) return std::nullopt;
  lumetra_core::PlanarDataset centred = dataset;
  for (auto& view : centred.views) {
    auto& points = view.obs.points_3d;
    if (points.empty() || lumetra_linear::sees_origin(view.obs.planar_points())) continue;
    Eigen::Vector2d centroid = Eigen::Vector2d::Zero();
    for (const auto& p : points) centroid += p.head<2>();
    centroid /= static_cast<double>(points.size());
    for (auto& p : points) p.head<2>() -= centroid;
  }
  ViewHomographies raw = lumetra_linear::iterative_intrinsics::raw_view_homographies(centred);
  return std::pair{std::move(centred), std::move(raw)};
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
    lumetra_linear::PoseAnchor anchor = lumetra_linear::PoseAnchor::OriginWhereSeen) {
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
  // Whether the refinement ended at its iteration cap (no stop rule having fired).
  bool capped = false;
  // A screening's camera and poses as pixels: where they put every point of the
  // dataset (empty after finishing, or where they put a point nowhere).
  std::vector<Eigen::Vector2d> pixels;
};

// Whether a refinement holds the focal length fx at its start (the focal length's
// profile, below) or frees it.
enum class FocalLength { Free, Held };

// What every refinement of a start holds: the distortion coefficients the closed form by
// `options` holds at zero (k3, and p1 and p2, by its flags).
problems::PlanarIntrinsicsSolveOptions start_solve_options(const IterativeIntrinsicsOptions& options) {
  problems::PlanarIntrinsicsSolveOptions solve;
  solve.fix_distortion.k3 = options.distortion_fit.fix_k3;
  solve.fix_distortion.p1 = options.distortion_fit.fix_tangential;
  solve.fix_distortion.p2 = options.distortion_fit.fix_tangential;
  return solve;
}

// `initial` refined under `backend`'s stop rules, or nothing when the refinement fails
// or ends at no camera (result_guard.hpp's usable_camera): the candidate then does not
// count. Along the valley of views that barely turn, a refinement can run the focal
// length down to a fraction of a pixel with distortion that makes up for it, at a cost
// a little below where it started: a start gone astray, not an optimum. `watch` (when
// set) may end the refinement early.
std::optional<Refined> refine(const lumetra_core::PlanarDataset& dataset, const problems::PlanarIntrinsicsParams& initial,
                              const IterativeIntrinsicsOptions& options,
                              lumetra_optim::solver::BackendSolveOptions backend, CandidateWatch watch = {},
                              FocalLength focal_length = FocalLength::Free) {
  lumetra_core::check_interrupt();
  problems::PlanarIntrinsicsSolveOptions solve = start_solve_options(options);
  solve.fix_intrinsics.fx = focal_length == FocalLength::Held;
  backend.watch = std::move(watch);
  auto refined = problems::optimize_planar_intrinsics(dataset, initial, std::move(solve), backend);
  if (!refined || !usable_camera(std::get<lumetra_core::FxFyCxCySkew>(refined->params.camera.intrinsics))) {
    return std::nullopt;
  }
  return Refined{.params = std::move(refined->params),
                 .cost = refined->report.final_cost,
                 .capped = refined->report.capped,
                 .pixels = {}};
}

// The caller's closed form of a dataset, or why it has none.
using ClosedFormResult = lumetra_linear::error::Result<IterativeIntrinsicsResult>;

// Each closed form of `closed_forms` with the poses its intrinsics imply; where views
// see part of the target away from its origin, each again with its poses about the
// observed points' centroids: from focal lengths far off, the poses about the origin
// start the refinement in another basin more often than not.
std::vector<problems::PlanarIntrinsicsParams> with_poses(const lumetra_core::PlanarDataset& dataset,
                                                         const ViewHomographies& raw,
                                                         const std::vector<IterativeIntrinsicsResult>& closed_forms) {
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

// Step 1: the closed form with the principal point held at the centre of the observed
// pixels, and the focal lengths at that centre without distortion (no distortion
// pass), the start of the classic method, which a richer model sometimes needs to find
// its optimum. Empty without observed pixels or where neither has a solution.
std::vector<IterativeIntrinsicsResult> centred_closed_forms(const lumetra_core::PlanarDataset& dataset,
                                                            const IterativeIntrinsicsOptions& options,
                                                            const ViewHomographies& raw) {
  std::vector<IterativeIntrinsicsResult> out;
  if (const auto bounds = lumetra_linear::observed_pixel_bounds(dataset)) {
    IterativeIntrinsicsOptions centred = options;
    centred.principal_point = bounds->centre();
    if (auto at_centre = lumetra_linear::estimate_intrinsics_iterative(dataset, centred, &raw)) {
      out.push_back(*at_centre);
    }
    centred.iterations = 0;
    if (auto undistorted = lumetra_linear::estimate_intrinsics_iterative(dataset, centred, &raw)) {
      out.push_back(*undistorted);
    }
  }
  return out;
}

// Where the camera and poses of `refined` put the points of `dataset`, in order; empty
// where some point does not project.
std::vector<Eigen::Vector2d> predicted_pixels(const lumetra_core::PlanarDataset& dataset, const Refined& refined) {
  auto camera = refined.params.camera.build();
  if (!camera) return {};
  std::vector<Eigen::Vector2d> out;
  out.reserve(lumetra_core::num_points(dataset.views));
  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    const Iso3& pose = refined.params.camera_se3_target[v];
    for (const auto& point : dataset.views[v].obs.points_3d) {
      const auto px = camera->project_point_c(pose.transform_point(point));
      if (!px || !px->allFinite()) return {};
      out.push_back(*px);
    }
  }
  return out;
}

// Whether two screenings ended at the same optimum: their costs agree within a
// relative kSameOptimumCost (or both lie below the screening floor `floor`), they put
// the points within kSameOptimumPx of each other (root mean square), and their
// intrinsics agree within kSameOptimumIntrinsics of the focal length. Their distortion
// coefficients may differ more, where a model's terms trade off against each other
// along a valley; what they predict does not. Intrinsics that differ where the points
// do not are a direction the views leave (nearly) free, along which each may still be
// crawling to an optimum of its own.
bool same_optimum(const Refined& a, const Refined& b, double floor) {
  const bool costs = (a.cost <= floor && b.cost <= floor) ||
                     std::abs(a.cost - b.cost) <= kSameOptimumCost * std::max(a.cost, b.cost);
  if (!costs || a.pixels.empty() || a.pixels.size() != b.pixels.size()) return false;
  const auto& ka = std::get<lumetra_core::FxFyCxCySkew>(a.params.camera.intrinsics);
  const auto& kb = std::get<lumetra_core::FxFyCxCySkew>(b.params.camera.intrinsics);
  const double intrinsics = std::max({std::abs(ka.fx - kb.fx), std::abs(ka.fy - kb.fy), std::abs(ka.cx - kb.cx),
                                      std::abs(ka.cy - kb.cy)});
  if (!(intrinsics <= kSameOptimumIntrinsics * std::abs(ka.fx))) return false;
  double sum = 0.0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += (a.pixels[i] - b.pixels[i]).squaredNorm();
  return sum <= kSameOptimumPx * kSameOptimumPx * static_cast<double>(a.pixels.size());
}

// One candidate screened in `model` under `backend` (screening_options): `initial`, its
// distortion replaced by `model`'s seeded from its Brown–Conrady coefficients
// (unchanged for Brown–Conrady), with the pixels where the screening put the points.
std::optional<Refined> screen_one(const lumetra_core::PlanarDataset& dataset,
                                  problems::PlanarIntrinsicsParams initial, const IterativeIntrinsicsOptions& options,
                                  DistortionKind model, const lumetra_optim::solver::BackendSolveOptions& backend,
                                  CandidateWatch watch) {
  const auto& brown_conrady = std::get<lumetra_core::BrownConrady5>(initial.camera.distortion);
  initial.camera.distortion = distortion_from_brown_conrady(model, brown_conrady);
  auto refined = refine(dataset, initial, options, backend, std::move(watch));
  if (refined) refined->pixels = predicted_pixels(dataset, *refined);
  return refined;
}

// Step 2 in `model`: every candidate of `initials` screened (screen_one).
std::vector<std::optional<Refined>> screen(const lumetra_core::PlanarDataset& dataset,
                                           const std::vector<problems::PlanarIntrinsicsParams>& initials,
                                           const IterativeIntrinsicsOptions& options, DistortionKind model,
                                           const std::optional<CandidateBound>& bound = std::nullopt) {
  const auto backend = screening_options(dataset);
  const auto screen_in_model = [&](std::size_t i, const CandidateWatch& watch) {
    return screen_one(dataset, initials[i], options, model, backend, watch);
  };
  const auto same = [&](std::size_t i, std::size_t j) { return initials[i] == initials[j]; };
  return screen_candidates<Refined>(initials.size(), screen_in_model, same, bound);
}

// A screening already refined to the end: `finished` is the refinement from `from`.
struct Finished {
  problems::PlanarIntrinsicsParams from;
  std::optional<Refined> finished;
};

// The refinement of `from` to the end (start_refinement_options).
std::optional<Refined> refine_to_end(const lumetra_core::PlanarDataset& dataset, const Refined& from,
                                     const IterativeIntrinsicsOptions& options, const CandidateWatch& watch = {}) {
  return refine(dataset, from.params, options, start_refinement_options(), watch);
}

// Whether `finished`, a refinement to the end, settled at the optimum the pixels fix:
// its stop rules, not its cap, ended it, with residuals that are noise (fits_to_noise).
bool settles(const lumetra_core::PlanarDataset& dataset, const std::optional<Refined>& finished) {
  return finished && !finished->capped && fits_to_noise(dataset, finished->params);
}

// The distinct optima of `screened` refined to the end from where their screening left
// them (the one of `known`, when given, taken as it is); the lowest cost wins.
std::optional<Refined> finish(const lumetra_core::PlanarDataset& dataset, std::vector<std::optional<Refined>> screened,
                              const IterativeIntrinsicsOptions& options, const std::optional<Finished>& known = {}) {
  const double floor = screening_floor(dataset);
  return finish_distinct(
      std::move(screened), [floor](const Refined& a, const Refined& b) { return same_optimum(a, b, floor); },
      [&](const Refined& from, const CandidateWatch& watch) {
        if (known && from.params == known->from) return known->finished;
        return refine_to_end(dataset, from, options, watch);
      });
}

// The Brown–Conrady screenings of `candidates`, candidate `first` among them refined on
// to the end as soon as its screening ends (`known`). Where that refinement settles (its
// stop rules, not its cap, ended it) with residuals that are noise (fits_to_noise), it
// is `fitted`, the winner of the search: the other screenings still running end at
// their next iteration and count for nothing. Otherwise every screening runs to its end
// as `screen` runs it, so that which candidates ran never depends on the thread count.
// On views of part of a board the closed form centred on the observed pixels settles
// so in most searches; noisy pixels may leave a neighbouring optimum a little lower in
// cost, its focal length well within the uncertainty, that the whole search would take.
struct FirstSettled {
  std::vector<std::optional<Refined>> screened;
  std::optional<Finished> known;
  std::optional<Refined> fitted;
};

FirstSettled screen_settling_first(const lumetra_core::PlanarDataset& dataset,
                                   const std::vector<problems::PlanarIntrinsicsParams>& candidates,
                                   const IterativeIntrinsicsOptions& options, std::size_t first) {
  FirstSettled out;
  const auto backend = screening_options(dataset);
  std::atomic<bool> settled{false};
  const auto screen_candidate = [&](std::size_t i, const CandidateWatch&) -> std::optional<Refined> {
    CandidateWatch watch;
    if (first < candidates.size() && i != first) {
      watch = [&settled](std::size_t, double, double) { return !settled.load(); };
    }
    auto refined = screen_one(dataset, candidates[i], options, DistortionKind::BrownConrady5, backend,
                              std::move(watch));
    if (refined && i == first) {
      out.known = Finished{.from = refined->params, .finished = refine_to_end(dataset, *refined, options)};
      if (settles(dataset, out.known->finished)) {
        out.fitted = out.known->finished;
        settled.store(true);
      }
    }
    return refined;
  };
  // Candidate `first` is screened first (on one thread, before any other), the others
  // in their order; the screenings come back in candidate order.
  std::vector<std::size_t> order;
  if (first < candidates.size()) order.push_back(first);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i != first) order.push_back(i);
  }
  const auto in_order = [&](std::size_t k, const CandidateWatch& watch) { return screen_candidate(order[k], watch); };
  const auto same = [&](std::size_t k, std::size_t l) { return candidates[order[k]] == candidates[order[l]]; };
  std::vector<std::optional<Refined>> screened = screen_candidates<Refined>(order.size(), in_order, same);
  out.screened.resize(candidates.size());
  for (std::size_t k = 0; k < order.size(); ++k) out.screened[order[k]] = std::move(screened[k]);
  return out;
}

// The index in `candidates` of the first centred closed form with its poses about the
// target's origin (with_poses puts it before its poses about the observed points), or
// one past the last where there is none.
std::size_t first_centred(const std::vector<problems::PlanarIntrinsicsParams>& candidates,
                          const std::vector<IterativeIntrinsicsResult>& centred) {
  if (centred.empty()) return candidates.size();
  const lumetra_core::FxFyCxCySkew& wanted = centred.front().intrinsics;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (std::get<lumetra_core::FxFyCxCySkew>(candidates[i].camera.intrinsics) == wanted) return i;
  }
  return candidates.size();
}

// The valley of the focal length. Views that barely turn see the target nearly facing
// the camera, and a board that faces the camera images alike through a camera whose
// focal length is c times as long, at c times the distance, with each distortion
// coefficient of r^k scaled by c^k (x → x/c, and the pixels f·x·(1 + k1·r² + …) stay as
// they are). The views' small turns fix c, but only barely: a refinement crawls along
// this curved valley (a few 1e-4 of the focal length an iteration, hundreds of
// iterations on views turned 2–4° through a fisheye-like lens), while with the focal
// length held it settles in a few dozen. So the start walks the valley itself: it holds
// fx at a focal length, refines the rest, and steps the focal length along the valley
// to the lowest such cost (the focal length's profile), where a refinement of all of
// them has little left to do.

// The power of c by which the coefficient `name` of any model scales along the valley:
// the radial terms of r², r⁴, r⁶ (k1 and k4, the division model's lambda; k2 and k5;
// k3 and k6) by c², c⁴, c⁶, the tangential terms (p1, p2) and the thin-prism terms of r²
// (s1, s3) by c, those of r⁴ (s2, s4) by c³.
int valley_power(std::string_view name) {
  if (name == "k1" || name == "k4" || name == "lambda") return 2;
  if (name == "k2" || name == "k5") return 4;
  if (name == "k3" || name == "k6") return 6;
  if (name == "s2" || name == "s4") return 3;
  return 1;  // p1, p2, s1, s3
}

// `params` moved along the valley to focal lengths c times as long: fx and fy scaled by
// c, every distortion coefficient by its valley_power, and every view moved along the
// optical axis so that its observed points lie c times as deep (their centroid's depth).
problems::PlanarIntrinsicsParams along_focal_valley(const lumetra_core::PlanarDataset& dataset,
                                                    problems::PlanarIntrinsicsParams params, double c) {
  auto& k = std::get<lumetra_core::FxFyCxCySkew>(params.camera.intrinsics);
  k.fx *= c;
  k.fy *= c;
  std::visit(
      [c]<class M>(M& distortion) {
        for (const auto& coefficient : M::kCoefficients) {
          distortion.*coefficient.member *= std::pow(c, valley_power(coefficient.name));
        }
      },
      params.camera.distortion);
  for (std::size_t v = 0; v < dataset.views.size() && v < params.camera_se3_target.size(); ++v) {
    const auto& points = dataset.views[v].obs.points_3d;
    if (points.empty()) continue;
    const Eigen::Vector3d centroid = lumetra_core::linalg::centroid(points);
    Iso3& pose = params.camera_se3_target[v];
    pose.translation.z() += (c - 1.0) * pose.transform_point(centroid).z();
  }
  return params;
}

// The profile's stop rules: each point refined with fx held under the screening's rules,
// within kProfileIters iterations (17–36 from the neighbouring point, measured); steps
// of kProfileStep in the focal length, at most kProfileSteps of them (a factor of 200
// either way), until the lowest cost has a higher one on either side; then at most
// kProfilePolish parabolas through the lowest and its neighbours, until the vertex
// moves by less than kProfileTol of the focal length.
constexpr std::size_t kProfileIters = 30;
constexpr double kProfileStep = 1.25;
constexpr std::size_t kProfileSteps = 24;
constexpr std::size_t kProfilePolish = 3;
constexpr double kProfileTol = 1e-4;
// A profile whose lowest cost lies more than this share below the seed's has found a
// lower basin along the focal length: a seed at a false optimum whose misfit hides in
// the noise (views turned 7° at 0.3 px, the seed at fx 68 where the pixels' optimum
// is at 526, 0.7 % lower in cost). Crawling seeds of one flat valley, in noise, lie
// within a few 1e-5 of their profile's lowest point.
constexpr double kProfileGain = 1e-4;

// `initial` refined with its fx held (and what `refine` holds).
std::optional<Refined> refine_at_focal_length(const lumetra_core::PlanarDataset& dataset,
                                              const problems::PlanarIntrinsicsParams& initial,
                                              const IterativeIntrinsicsOptions& options) {
  lumetra_optim::solver::BackendSolveOptions backend = screening_options(dataset);
  backend.max_iters = kProfileIters;
  return refine(dataset, initial, options, std::move(backend), {}, FocalLength::Held);
}

// The focal length's profile from `from`: the point of the lowest cost with fx held
// (see above), or nothing when the first refinement fails.
std::optional<Refined> profile_focal_length(const lumetra_core::PlanarDataset& dataset, const Refined& from,
                                            const IterativeIntrinsicsOptions& options) {
  struct Point {
    double log_fx;
    Refined at;
  };
  const auto log_fx = [](const Refined& r) {
    return std::log(std::get<lumetra_core::FxFyCxCySkew>(r.params.camera.intrinsics).fx);
  };
  std::vector<Point> points;
  // The point at log fx `x`, started from the nearest point moved along the valley.
  const auto add = [&](double x) {
    const Point* nearest = &points.front();
    for (const Point& p : points) {
      if (std::abs(p.log_fx - x) < std::abs(nearest->log_fx - x)) nearest = &p;
    }
    auto at = refine_at_focal_length(
        dataset, along_focal_valley(dataset, nearest->at.params, std::exp(x - nearest->log_fx)), options);
    if (!at) return false;
    const double x_at = log_fx(*at);
    points.push_back(Point{.log_fx = x_at, .at = std::move(*at)});
    return true;
  };
  const auto lowest = [&]() -> const Point& {
    return *std::min_element(points.begin(), points.end(),
                             [](const Point& a, const Point& b) { return a.at.cost < b.at.cost; });
  };
  // The nearest points below and above `x` (null where there is none).
  const auto neighbours = [&](double x) {
    std::pair<const Point*, const Point*> out{nullptr, nullptr};
    for (const Point& p : points) {
      if (p.log_fx < x && (!out.first || p.log_fx > out.first->log_fx)) out.first = &p;
      if (p.log_fx > x && (!out.second || p.log_fx < out.second->log_fx)) out.second = &p;
    }
    return out;
  };

  auto first = refine_at_focal_length(dataset, from.params, options);
  if (!first) return std::nullopt;
  const double x0 = log_fx(*first);
  points.push_back(Point{.log_fx = x0, .at = std::move(*first)});
  const double step = std::log(kProfileStep);
  // The walk: from the lowest point towards the side with no higher cost yet.
  for (std::size_t i = 0; i < kProfileSteps + 1; ++i) {
    const Point& best = lowest();
    const double x = best.log_fx, cost = best.at.cost;
    bool above = false, below = false;
    for (const Point& p : points) {
      below = below || (p.log_fx < x && p.at.cost > cost);
      above = above || (p.log_fx > x && p.at.cost > cost);
    }
    if (above && below) break;
    if (!add(above ? x - step : x + step)) break;
  }
  // The polish: the vertex of the parabola (in log fx) through the lowest point and its
  // neighbours.
  for (std::size_t i = 0; i < kProfilePolish; ++i) {
    const Point& best = lowest();
    const auto [below, above] = neighbours(best.log_fx);
    if (!below || !above) break;
    const double a = below->log_fx - best.log_fx, b = above->log_fx - best.log_fx;
    const double ya = below->at.cost - best.at.cost, yb = above->at.cost - best.at.cost;
    const double denominator = a * yb - b * ya;
    if (!(denominator != 0.0)) break;
    const double shift = 0.5 * (a * a * yb - b * b * ya) / denominator;
    if (!(std::abs(shift) >= kProfileTol) || !(shift > a && shift < b)) break;
    if (!add(best.log_fx + shift)) break;
  }
  return lowest().at;
}

// A seed's refinement in the caller's model after which the search cannot return a
// camera, its profile having found no lower basin: its residuals are noise of at least
// kNoisyPx (root mean square per coordinate; no false optimum shows, fits_to_noise),
// and the views leave its focal length free to more than kFreeFocalShare times what a
// calibration may return (view_spread.hpp's judge, focal_deviation_share). Another
// start of the search ends in the same flat valley of the same noise, at a cost a few
// 1e-5 apart, where the judge refuses the camera all the same: on views of a
// fisheye-like lens turned 2–7° at 0.3 and 1 px (bench/fisheye_rational.py), every
// such seed was refused after the whole search, as it is after the caller's
// refinement of it. Exact pixels, whose refinement leaves the misfit of a crawl
// (0.004–0.03 px) rather than noise, and a false optimum, whose misfit is smooth, are
// searched as before.
constexpr double kNoisyPx = 0.05;
constexpr double kFreeFocalShare = 2.0;

// How far the views leave the focal length of `params` free: the calibrations' judge
// (view_spread.hpp's focal_deviation_share) at `params`, refined as the start refines;
// above 1 the judge refuses such a camera. Empty where it cannot be read.
std::optional<double> focal_share(const lumetra_core::PlanarDataset& dataset,
                                  const problems::PlanarIntrinsicsParams& params,
                                  const IterativeIntrinsicsOptions& options) {
  auto solved = problems::planar_intrinsics_solved(dataset.views, params, start_solve_options(options));
  if (!solved) return std::nullopt;
  const auto seen = [&] {
    return std::vector<ViewsSeen>{views_seen(observations_of(dataset.views), params.camera_se3_target)};
  };
  const auto share = focal_deviation_share(*solved, seen);
  if (!share) return std::nullopt;
  return *share;
}

bool leaves_focal_length_free(const lumetra_core::PlanarDataset& dataset, const Refined& reached,
                              const IterativeIntrinsicsOptions& options) {
  const double points = static_cast<double>(lumetra_core::num_points(dataset.views));
  // The cost is half the sum of the squared errors of both coordinates of each point.
  if (!(reached.cost >= kNoisyPx * kNoisyPx * points)) return false;
  if (!fits_to_noise(dataset, reached.params)) return false;
  const auto share = focal_share(dataset, reached.params, options);
  return share && *share > kFreeFocalShare;
}

// Whether the refinement from the profile's lowest point, `finished`, may stand for the
// result of the whole search: it settled (its stop rules, not its cap, ended it, at
// residuals that are noise) no higher than the seed's refinement `reached`, and the
// calibration's judge gives it a verdict that the search's result shares. The search
// may end at another point of a valley this flat, where the judge reads otherwise: on
// views of a fisheye-like lens turned 4–6° at 0.1 px, ±8–10 % at the profile's optimum
// (17–24 % from the truth, 2.0–2.4 of those deviations) where the search's result read
// ±10 % and ±43 %. So the judge must pass the profile's camera with the margin
// kProfilePassShare of its limit, or refuse it by more than kFreeFocalShare times its
// limit (as it does the seed's refinement in leaves_focal_length_free); anything
// between is left to the search. Exact pixels fitted to their rounding have no other
// optimum: there the judge's own limit holds.
constexpr double kProfilePassShare = 0.5;

bool profile_stands(const lumetra_core::PlanarDataset& dataset, const std::optional<Refined>& finished,
                    const Refined& reached, const IterativeIntrinsicsOptions& options) {
  if (!settles(dataset, finished) || !(finished->cost <= reached.cost)) return false;
  const auto share = focal_share(dataset, finished->params, options);
  if (!share) return false;
  const double passes = finished->cost <= screening_floor(dataset) ? 1.0 : kProfilePassShare;
  return *share <= passes || *share > kFreeFocalShare;
}

// Steps 3 and 4 in `model`, richer than Brown–Conrady, from `seed`, the Brown–Conrady
// screening of the lowest cost, and the Brown–Conrady `candidates`. The seed goes
// first: screened in `model` and refined to the end, it is the start where its stop
// rules (not its cap) ended that refinement with residuals that are noise
// (fits_to_noise): no false optimum shows there. Views of part of a board through a
// fisheye-like lens settle there in most searches, for a third of the time that every
// candidate's screening takes. Noisy pixels through such a lens may leave neighbouring
// optima a few tenths of a per cent apart in cost, focal lengths apart well within
// their uncertainty; the whole search would take the lowest of them, the seed takes
// its own. Where the seed's refinement does not settle, the focal length's profile
// from it (profile_focal_length): where that finds a lower basin, the refinement from
// its lowest point is the start where it may stand for the whole search's result
// (profile_stands: on views of a fisheye-like lens turned 2–7° it reaches in a few
// hundred iterations the optimum that the whole search reached in one to two thousand,
// or missed); where it finds none and the views leave the focal length free, in noise,
// far beyond what a calibration returns, the seed's refinement is the start
// (leaves_focal_length_free).
// Otherwise every candidate is screened in `model` beside it and the distinct optima
// finished, the seed's screening and refinement taken as they are: the result is that
// of the whole search.
std::optional<Refined> best_in_model(const lumetra_core::PlanarDataset& dataset,
                                     const IterativeIntrinsicsOptions& options, DistortionKind model,
                                     const std::vector<problems::PlanarIntrinsicsParams>& candidates,
                                     const Refined& seed) {
  std::vector<std::optional<Refined>> seeded = screen(dataset, {seed.params}, options, model);
  std::optional<Finished> known;
  if (seeded.front()) {
    known = Finished{.from = seeded.front()->params, .finished = refine_to_end(dataset, *seeded.front(), options)};
    if (settles(dataset, known->finished)) return known->finished;
    // Still crawling, or settled where its residuals are not noise: the focal length's
    // profile from where the seed got to.
    const Refined& reached = known->finished ? *known->finished : *seeded.front();
    if (const auto profiled = profile_focal_length(dataset, reached, options)) {
      if (profiled->cost < (1.0 - kProfileGain) * reached.cost) {
        // A lower basin along the focal length: the refinement from its lowest point,
        // where that settles at least as low as the seed.
        std::optional<Refined> finished = refine_to_end(dataset, *profiled, options);
        if (profile_stands(dataset, finished, reached, options)) return finished;
      } else if (leaves_focal_length_free(dataset, reached, options)) {
        // None, and views that leave the focal length free in noise: the search cannot
        // return a camera.
        return reached;
      }
    }
  }
  // A richer model from every candidate directly too: its extra terms trade off against
  // the focal length, and any one start may settle in a false optimum of theirs. In a
  // model that nests Brown–Conrady, the seed's refinement ends at or below its
  // Brown–Conrady cost: a candidate settled above that cannot win.
  std::optional<CandidateBound> bound;
  if (nests_brown_conrady(model)) {
    // The seed, screened apart, is the one candidate that reaches the bound.
    bound = CandidateBound{
        .cost = seed.cost, .max_iters = start_refinement_options().max_iters, .exempt = candidates.size()};
  }
  std::vector<std::optional<Refined>> screened = screen(dataset, candidates, options, model, bound);
  screened.push_back(std::move(seeded.front()));
  return finish(dataset, std::move(screened), options, known);
}

// Steps 1 to 4. `closed` is the caller's closed form of the same dataset and options.
lumetra_linear::error::Result<PlanarCameraStart> refined_camera_start(const lumetra_core::PlanarDataset& dataset,
                                                                      const IterativeIntrinsicsOptions& options,
                                                                      const ViewHomographies& raw, DistortionKind model,
                                                                      const ClosedFormResult& closed) {
  // The caller's closed form where it has a solution, then the centred ones. A closed
  // form that is sound but far off (views that barely turn) can crawl to the optimum
  // that both centred ones miss: each of them may settle in a false optimum.
  std::vector<IterativeIntrinsicsResult> closed_forms;
  if (closed) closed_forms.push_back(*closed);
  const std::vector<IterativeIntrinsicsResult> centred = centred_closed_forms(dataset, options, raw);
  closed_forms.insert(closed_forms.end(), centred.begin(), centred.end());
  std::vector<problems::PlanarIntrinsicsParams> candidates = with_poses(dataset, raw, closed_forms);
  // In Brown–Conrady the first centred candidate may settle the search alone; a richer
  // model's search runs from the lowest screening in Brown–Conrady (best_in_model).
  const std::size_t first =
      model == DistortionKind::BrownConrady5 ? first_centred(candidates, centred) : candidates.size();
  FirstSettled screened = screen_settling_first(dataset, candidates, options, first);
  const std::optional<Refined> seed = screened.fitted ? screened.fitted : lowest_cost(screened.screened);
  std::optional<Refined> best;
  if (seed && model != DistortionKind::BrownConrady5) {
    // A richer model from the Brown–Conrady winner (its poses included), whose fit its
    // refinement can only improve on.
    best = best_in_model(dataset, options, model, candidates, *seed);
  } else if (screened.fitted) {
    best = std::move(screened.fitted);
  } else if (seed) {
    best = finish(dataset, std::move(screened.screened), options, screened.known);
  }
  if (!best) {
    if (!closed) return std::unexpected(closed.error());
    return closed_form_start(*closed);
  }
  // The Brown–Conrady camera: the finished one, or in another model the seed's.
  const auto* finished = std::get_if<lumetra_core::BrownConrady5>(&best->params.camera.distortion);
  const auto brown_conrady =
      finished != nullptr ? *finished : std::get<lumetra_core::BrownConrady5>(seed->params.camera.distortion);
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

  if (!options.zero_skew) {
    auto closed = lumetra_linear::estimate_intrinsics_iterative(dataset, options, &raw);
    if (!closed) return std::unexpected(std::move(closed.error()));
    return closed_form_start(*closed);
  }
  const auto bounds = lumetra_linear::observed_pixel_bounds(dataset);
  // Views that see part of the target away from its origin: first the closed form of
  // the views about their own centroids, then the caller's own (about its frame's
  // origin), which is sound now and then where the other is not. The candidates stay
  // those of the caller's frame.
  const bool where_weak = refinement == StartRefinement::WhereWeak;
  if (const auto centred = where_weak ? about_centroids(dataset) : std::nullopt) {
    const auto& [views, views_raw] = *centred;
    auto closed = lumetra_linear::estimate_intrinsics_iterative(views, options, &views_raw);
    if (closed && (!bounds || sound(views, views_raw, *closed, *bounds))) return closed_form_start(*closed);
  }
  // The caller's closed form: the start where it is sound (unless the caller asks for a
  // refined start whatever it is), and one of the candidates otherwise.
  const ClosedFormResult closed = lumetra_linear::estimate_intrinsics_iterative(dataset, options, &raw);
  if (where_weak && closed && (!bounds || sound(dataset, raw, *closed, *bounds))) return closed_form_start(*closed);
  return refined_camera_start(dataset, options, raw, model, closed);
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

double screening_floor(const lumetra_core::PlanarDataset& dataset) {
  return 0.5 * kScreenFloorPx * kScreenFloorPx * static_cast<double>(lumetra_core::num_points(dataset.views));
}

lumetra_optim::solver::BackendSolveOptions screening_options(const lumetra_core::PlanarDataset& dataset) {
  return screening_options(screening_floor(dataset));
}

lumetra_optim::solver::BackendSolveOptions screening_options(double floor) {
  lumetra_optim::solver::BackendSolveOptions out = start_refinement_options();
  out.rel_tol = kScreenRelTol;
  out.min_cost = 2.0 * floor;  // the loop compares ‖r‖², twice the reported cost
  return out;
}

bool nests_brown_conrady(DistortionKind model) {
  if (model == DistortionKind::BrownConrady5) return false;
  return lumetra_optim::ir::visit_model(model, []<class M>() {
    for (const auto& coefficient : lumetra_core::BrownConrady5::kCoefficients) {
      if (lumetra_core::coefficient_index<M>(coefficient.name) >= M::kNumParams) return false;
    }
    return true;
  });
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
