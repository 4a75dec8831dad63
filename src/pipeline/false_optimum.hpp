// A refinement that settled in a false optimum is started again.
//
// A strong-barrel or fisheye-like lens can lead the closed form, sound as it looks, to
// a focal length far off with distortion that makes up for it, and the refinement from
// there settles in that basin: a camera that misses every view's points by up to a few
// pixels, smoothly over the target, where the true camera fits them to their noise.
// Such a misfit shows in the residuals (optim/problems/misfit.hpp) twice: neighbouring
// points carry nearly the same residual, and a homography of each view's image takes
// most of it up, for what the wrong focal length cannot give the views is their
// perspective. Real corners share part of their errors too, and pass the first test
// now and then; they fail the second by a wide margin. Where a camera that starts from
// planar intrinsics shows both, starts under a few assumed bends of the lens
// (linear/radial_start.hpp) are refined, the caller's refinement runs again from the
// best of them, and the lower cost wins. Where they end at the same optimum or above it
// (a lens the model cannot fit leaves smooth residuals too), the result stands as it
// was.
//
// The calibrations that ask: the single camera, each pinhole camera of a rig (and of
// the hand-eye rigs), the hand-eye camera and an untilted laser device, after their
// camera's refinement. A tilted camera, whose pinhole reference can never fit its
// pixels, asks about its own tilted fit, and only then starts its pinhole reference
// again (tilt_check.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "optim/ir.hpp"
#include "optim/problems/misfit.hpp"
#include "optim/problems/planar.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_pipeline {

// The first test, the residuals' smoothness: they show a smooth misfit below this
// ratio. Noise gives 1.01–1.08 (fitted residuals lose a little of their smooth part to
// the fit), the real corners of a lens the model fits 0.63–0.93; a false optimum
// 0.09–0.17 on exact pixels and 0.15–0.75 at 0.3–1 px, where its misfit is about the
// noise.
inline constexpr double kFalseOptimumRatio = 0.8;
// Below this ratio, a smooth misfit of at least kFalseOptimumMisfitPx shows one too: at
// 0.3–1 px a false optimum's misfit of 0.2–2.6 px can hide under the noise up to a
// ratio of 0.98 (views turned 4–7° facing the camera: 0.22 px at 0.81, 0.23 px at 0.97,
// 0.27 px at 0.97), where the real corners' is 0.05 px at 0.86–0.92 and noise's nothing
// (on every sound set of bench/false_optimum_detector.py, 0–2 px, and on 1,000 right
// results at 0.1–1 px of bench/false_optima.py's views, at ratios from 1.007 up).
inline constexpr double kFalseOptimumNoisyRatio = 0.99;
inline constexpr double kFalseOptimumMisfitPx = 0.2;
// A misfit below this root-mean-square error is no false optimum: a refinement of exact
// pixels stopped by its tolerance short of the rounding level leaves smooth residuals
// of 1e-6 px, a laser device's plane pulls its exact target pixels by 2e-3 px; no false
// optimum fits better than a few hundredths of a pixel.
inline constexpr double kFalseOptimumFloorPx = 1e-2;
// A smooth misfit below this size is taken for a lens the model cannot quite fit, not a
// false optimum: a fisheye-like rational lens (fx 500, k4 0.4) in Brown–Conrady leaves
// 0.01–0.02 px on exact pixels of the part of its field that it images with a radius
// slope above 0.2 (0.04–0.05 px over its whole monotonic field), and there every bend
// of the search comes back to the same optimum at several times the cost of the
// calibration. The smallest strong-barrel false optimum seen leaves 0.056 px (exact
// pixels of four views turned 4°, bench/false_optimum_detector.py), the others
// 0.18–2.9 px. Under 0.1 px of noise or more, the test could not see such a misfit.
inline constexpr double kFalseOptimumMisfitFloorPx = 0.03;
// A start after a false optimum counts only where it lowers the plain cost by more than
// this share: the calibrations stop within about 1e-5 of an optimum's cost, and a lens
// that the model cannot fit leaves the candidates at that same optimum, where the
// result stays as it was; a false optimum costs several per cent above the true one
// even under 1 px of noise.
inline constexpr double kFalseOptimumGain = 1e-4;
// Fewer neighbouring pairs than this tell nothing.
inline constexpr std::size_t kFalseOptimumMinPairs = 20;

// Whether residuals of this smoothness show a smooth misfit: the first test.
bool shows_smooth_misfit(const lumetra_optim::problems::ResidualSmoothness& smoothness);

// Whether they show it under noise several times its size (a ratio of
// kFalseOptimumRatio or more: the second branch of the first test). Real corners do not
// reach that: their shared misfit comes with the noise it hides in, at ratios of
// 0.63–0.77 where it reaches 0.2 px (a stereo pair) and of 0.86–0.93 at 0.05 px (a
// robot's camera). A false optimum hidden so deep can lose its perspective in the
// noise (a fisheye-like lens through four views at 1 px: a homography takes up less
// than the noise would), and shows one without the second test.
bool smooth_misfit_under_noise(const lumetra_optim::problems::ResidualSmoothness& smoothness);

// The second test, the perspective misfit (misfit.hpp's PerspectiveMisfit, the view
// that gains most left out): a false optimum shows where the homographies of the views
// take up more than noise would, by at least kPerspectiveSigmas standard deviations of
// what noise takes up (a χ² over two degrees of freedom a view), and that excess stands
// for a misfit of at least kPerspectiveMisfitPx or kPerspectiveShare of the residuals.
// Measured at the optimum:
//   real corners (two cameras of a stereo pair, 13 views each, 4–5-view subsets; a
//   robot's camera, 4–28 views of 408 corners): at most 0.05 px beyond the noise, shares
//   up to 0.04, at up to 12 times the noise's gain (many corners a view);
//   noise (barrel and examples' cameras, 0.1–1 px): none;
//   false optima of a strong barrel (4–20 views turned 4–25°): 0.15–1.4 px beyond the
//   noise at 0.3–1 px, at 2.6–60 times its gain; on exact pixels 0.5–0.98 of the
//   residuals;
//   false optima of a fisheye-like lens in the rational model (4–8 views turned
//   4–12°), whose extra terms take up more of the misfit: 0.03–0.08 px, 0.09–0.14 of
//   the residuals on exact pixels and at 0.1 px, at 21–32 standard deviations.
inline constexpr double kPerspectiveSigmas = 2.5;
inline constexpr double kPerspectiveMisfitPx = 0.1;
inline constexpr double kPerspectiveShare = 0.08;

// Whether views of this perspective misfit show a false optimum: the second test.
bool shows_perspective_misfit(const lumetra_optim::problems::PerspectiveMisfit& perspective);

// The statistic reads at most about this many points: every k-th view, k as small as
// keeps the views read within it. A false optimum misses every view alike, and a few
// thousand points fix the statistic to about ±0.02, so that a large calibration pays
// no more for its test than one of some twenty views.
inline constexpr std::size_t kFalseOptimumPoints = 2000;

// Every how many views the statistic reads: every view of a set of at most
// kFalseOptimumPoints points, every k-th of a larger one.
template <class M>
std::size_t smoothness_stride(const std::vector<lumetra_core::View<M>>& views) {
  return 1 + lumetra_core::num_points(views) / (kFalseOptimumPoints + 1);
}

// `camera` built and `read(obs, model, pose)` called for every view of `views` the
// tests read (as kFalseOptimumPoints says), with its pose of camera_se3_target (one per
// view); false when the camera cannot be built.
template <class M, class Read>
bool read_views(const std::vector<lumetra_core::View<M>>& views, const lumetra_core::CameraParams& camera,
                std::span<const lumetra_core::Iso3> camera_se3_target, Read&& read) {
  auto model = camera.build();
  if (!model) return false;
  const std::size_t stride = smoothness_stride(views);
  for (std::size_t v = 0; v < views.size() && v < camera_se3_target.size(); v += stride) {
    read(views[v].obs, *model, camera_se3_target[v]);
  }
  return true;
}

// The smoothness of the residuals of `views` seen by `camera` at camera_se3_target, over
// the views read. Empty when the camera cannot be built.
template <class M>
std::optional<lumetra_optim::problems::ResidualSmoothness> residual_smoothness(
    const std::vector<lumetra_core::View<M>>& views, const lumetra_core::CameraParams& camera,
    std::span<const lumetra_core::Iso3> camera_se3_target) {
  lumetra_optim::problems::MisfitAccumulator sum;
  const auto read = [&](const auto& obs, const auto& model, const auto& pose) {
    sum.add_view(lumetra_optim::problems::view_residuals(obs, model, pose));
  };
  const bool built = read_views(views, camera, camera_se3_target, read);
  if (!built) return std::nullopt;
  return sum.result();
}

// The perspective misfit of `views` seen by `camera` at camera_se3_target, over the
// views read. Empty when the camera cannot be built.
template <class M>
std::optional<lumetra_optim::problems::PerspectiveMisfit> perspective_misfit(
    const std::vector<lumetra_core::View<M>>& views, const lumetra_core::CameraParams& camera,
    std::span<const lumetra_core::Iso3> camera_se3_target) {
  lumetra_optim::problems::PerspectiveAccumulator sum;
  const auto read = [&](const auto& obs, const auto& model, const auto& pose) {
    if (auto view = lumetra_optim::problems::view_perspective(obs, model, pose)) sum.add_view(*view);
  };
  const bool built = read_views(views, camera, camera_se3_target, read);
  if (!built) return std::nullopt;
  return sum.result();
}

// Whether `camera` (a tilted sensor's too) at camera_se3_target, as a refinement of
// `dataset` left them, settled in a false optimum: a smooth misfit under noise, or one
// that the perspective misfit shows too. `settled`, the same for a planar refinement.
bool settled_in_false_optimum(const lumetra_core::PlanarDataset& dataset, const lumetra_core::CameraParams& camera,
                              std::span<const lumetra_core::Iso3> camera_se3_target);
bool settled_in_false_optimum(const lumetra_core::PlanarDataset& dataset,
                              const lumetra_optim::problems::PlanarIntrinsicsParams& settled);

// Whether `settled` (a camera and the target pose of every view of `dataset`) fits the
// points to their noise: its residuals lie within camera_start.hpp's kScreenFloorPx of
// the pixels (root mean square: exact pixels refined to their rounding), or show no smooth misfit and
// no smooth part beyond kFalseOptimumSettledShare of their size. A refinement that its
// stop rules (not its cap) ended there has settled at the optimum the pixels fix, and
// a shortcut of the starts may take it for the optimum the whole search would reach.
// Residuals with a smooth part do not fit to noise, whether or not they show a false
// optimum: the corners of a real camera share part of their errors, and a false
// optimum of a fisheye-like lens, whose misfit the views' perspective barely shows
// (0.09–0.14 of the residuals, on exact pixels too), looks the same; the search tells
// them apart by their costs. Nor does a floor of a hundredth of a pixel: exact pixels
// of such a lens through views that barely turn have false optima 0.003 px from them.
bool fits_to_noise(const lumetra_core::PlanarDataset& dataset,
                   const lumetra_optim::problems::PlanarIntrinsicsParams& settled);

// Where `settled` (a camera and the target pose of every view of `dataset`, as a
// refinement left them) ended in a false optimum, the refinement that replaces it: the
// starts under the bends of kFalseOptimumBends, the camera in `model` (with what `solve`
// holds at its value in `settled`), refined by `solve` under the stop rules of a start's
// refinement (start_refinement_options), and the best of them when it fits the targets
// better than `settled` by more than kFalseOptimumGain (both costs under `solve`).
// Empty otherwise: `settled` stands. The bends run in the rounds kFalseOptimumRounds
// gives, each round's candidates on the worker pool (candidate_search.hpp) under the
// bound of the best cost so far, and a round whose best candidate has settled (its
// stop rules, not its cap, ended it) where its residuals show no false optimum ends the
// search. The result does not depend on the thread count. Its stop rules are stricter
// than any calibration's, so that a caller's refinement from it would only repeat it:
// the caller takes it as its own. None where `model` has no distortion or `solve` holds
// k1: there is no bend to take out. A caller whose refinement a cap below
// kWeakStartIters ended does not ask: that refinement has not settled anywhere, and
// stands as it is.
std::optional<lumetra_optim::problems::PlanarIntrinsicsEstimate> refinement_past_false_optimum(
    const lumetra_core::PlanarDataset& dataset, const lumetra_optim::problems::PlanarIntrinsicsParams& settled,
    lumetra_optim::ir::DistortionKind model, const lumetra_optim::problems::PlanarIntrinsicsSolveOptions& solve);

// `estimate`, a planar refinement of `dataset` by `solve` in `model`, replaced by the
// refinement past its false optimum where there is one. A refinement that a cap below
// kWeakStartIters ended stands (`ended_by_lower_cap`). Whether it was replaced.
bool refine_past_false_optimum(const lumetra_core::PlanarDataset& dataset,
                               lumetra_optim::problems::PlanarIntrinsicsEstimate& estimate,
                               lumetra_optim::ir::DistortionKind model,
                               const lumetra_optim::problems::PlanarIntrinsicsSolveOptions& solve);

// The bends κ1 (radii in units of the observed pixels' half-diagonal; κ2 = κ1², a
// barrel whose bend levels off towards the corners) whose starts are tried, in the
// order they are tried. A strong barrel lens bends the pixels its views cover by about
// −0.1 to −1 in these units, and the refinement from a bend reaches the lens's optimum
// from well beyond the next bend: on every false optimum of 4–20 views of a k1 −0.3,
// k2 0.1 lens (fx 600 on 1280 × 960, views turned 4–25°, bench/false_optima.py) one of
// these five reaches the truth.
inline constexpr double kFalseOptimumBends[] = {-1.0, -0.35, -0.6, -1.3, -0.15};

// How many bends of kFalseOptimumBends each round refines. A refinement from a bend
// that is not the lens's own crawls along the valley where focal length and distortion
// trade off (35–300 iterations, where the refinement that settled in the false optimum
// took 15–50), so a round refines only as many as it must: the first bend alone
// reaches the truth (and ends the search) on about five of six false optima of the
// barrel lens above, and the next two pairs run two at a time on the worker pool.
inline constexpr std::size_t kFalseOptimumRounds[] = {1, 2, 2};

// A round's best candidate ends the search where its smooth misfit (the statistic's
// `misfit_px`) is at most this share of its root-mean-square error: noise leaves none
// (below 0.03 of it, measured on the barrel lens's optima at 0.1–1 px), a false optimum
// that hides under 1 px of noise about 0.19.
inline constexpr double kFalseOptimumSettledShare = 0.1;

}  // namespace lumetra_pipeline
