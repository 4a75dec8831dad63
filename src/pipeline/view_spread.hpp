// Views that cannot fix the camera a calibration would return.
//
// Before anything is estimated. Copies of one view leave a family of cameras that fit
// their pixels alike, and a calibration from them would return one member of that family
// as if it had been measured: they are refused with a message that names the fault and
// what to add,
//   "the {n} views show the target at one pose: move and turn it between views"
// where n counts the camera's views. Copies count once: views at fewer than three
// distinct poses are too few views ("insufficient data: need 3, got {}"). A camera whose
// intrinsics the caller gives and the refinement holds needs fewer (with all four given
// and held, any views will do); a parameter held at a value estimated from the same
// views counts as unknown: those views cannot fix it either.
//
// Views that show the target at one orientation (within what the pixels' noise allows:
// linear/view_spread.hpp) are not refused before the fit: without lens distortion they
// leave a family of cameras too, but a lens's distortion, centred on the principal
// point, can fix the camera that one orientation leaves free, and then the fit below
// returns it (exact pixels of a distorting lens at one turned orientation give the
// camera exactly). They are refused before the fit only where the refinement holds an
// intrinsic at a value estimated from them (the judge takes a held value for a known
// one), and where their calibration fails on the way (a focal length run to nothing):
//   "the {n} views show the target at one orientation: turn it between views"
//
// After the refinement. Views that turn a little, or a target that fills a small part
// of a long lens's view, fix the camera only as well as their perspective shows above
// the pixels' noise: a board facing the camera, however it is rolled and moved, leaves
// the focal length free (a camera twice as long sees the board twice as far away
// alike), and nearly facing views leave it to the noise. The calibration then fits the
// pixels to their noise with a focal length tens of per cent off. So every calibration
// judges the camera it would return by the fit itself: the focal length's standard
// deviation from the solution's information matrix at the residuals' own noise
// (optim/problems/determination.hpp; exact pixels taken to carry kFocalPixelFloor), and
// refuses a camera whose fx or fy the views fix only to more than kLargestFocalDeviation
// of its value, or to more than kLargestFocalDeviationFacing where the views turned less
// than kTurnedEnough at the solution (there the fit is far from linear along the focal
// length, and the deviation of one that came out too long falls well short of the
// truth's: one 25–35 % too long can report ±7–10 %):
//   "the {n} views do not fix the focal length (±{} %): {what to do}"
//   "the {n} views do not fix the focal length at all: {what to do}" (beyond ±100 %)
// The limits are measured (docs/accuracy.md): no views of the kinds that fix the camera
// (a few views turned 10–30° among views that barely turn, views that see part of the
// target, wide-angle lenses, steep views, rigs) are refused where a reference
// calibration is right in most runs, and views that barely turn do not come back as
// cameras more than 25 % off, at exact pixels, 0.3 px and 1 px.
// What to do follows from what the views show at the solution (`ViewsSeen`): views
// that turned less than kTurnedEnough between them are told "turn the target 10–30°
// between views"; views that turned, of a target that spans less than kNarrowTarget
// at the camera, are told that the target is too small in the view ("a long lens or a
// far target"); any others "add views turned 10–30° about other axes". A calibration
// that refines its camera together with more than its views (the hand-eye and joint
// calls, whose robot stations can fix the scale) judges its whole solution, after it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dataset.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "core/observation.hpp"
#include "optim/problems/determination.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline {

// The refusal text for `dataset` when its views are copies of one pose that cannot fix
// the intrinsics that are not `known`; empty when they can (or when the test cannot
// judge, e.g. a view without a homography, which the calibration reports on its own).
std::optional<std::string> undetermined_views(const lumetra_core::PlanarDataset& dataset,
                                              const lumetra_core::IntrinsicsFixMask& known = {});

// Whether the views of `dataset` show the target at one orientation (not one pose) that
// cannot fix the intrinsics that are not `known`, and the text that refuses them.
bool at_one_orientation(const lumetra_core::PlanarDataset& dataset, const lumetra_core::IntrinsicsFixMask& known = {});
std::string one_orientation_text(std::size_t views);

// Views at fewer than three distinct poses (copies counting once) for a camera with
// any intrinsic not `known`: `InsufficientData` {need 3, got the distinct poses}.
// Nothing for fewer than three views, which the calibrations refuse as such.
error::Result<void> check_distinct_poses(const lumetra_core::PlanarDataset& dataset,
                                         const lumetra_core::IntrinsicsFixMask& known = {});

// Both as a pipeline error: `InvalidInput` with the text of `undetermined_views`, then
// views at one orientation where the refinement holds (`held`) an intrinsic that is not
// `known`: held at a value estimated from those views, which they cannot fix, it looks
// fixed to the judge after the fit (`InvalidInput` with `one_orientation_text`), then
// `check_distinct_poses`.
error::Result<void> check_views_fix_camera(const lumetra_core::PlanarDataset& dataset,
                                           const lumetra_core::IntrinsicsFixMask& known = {},
                                           const lumetra_core::IntrinsicsFixMask& held = {});

// ---------------------------------------------------------------------------------
// After the refinement

// Pixel noise that exact pixels are taken to carry when a solved camera is judged, px.
inline constexpr double kFocalPixelFloor = 0.00175;
// The largest relative standard deviation of a focal length a calibration returns from
// views that turned (kTurnedEnough), and from views that barely did.
inline constexpr double kLargestFocalDeviation = 0.1;
inline constexpr double kLargestFocalDeviationFacing = 0.06;
// Views whose target normals differ by at least this much turned (degrees).
inline constexpr double kTurnedEnough = 8.0;
// The share of its limit within which the quick reading of a solve (the products its
// last linearisation kept: determination.hpp) passes a camera; any other camera, and
// every refusal, is read exactly.
inline constexpr double kQuickReadingMargin = 0.5;
// A target that spans less than this at the camera shows little perspective (degrees).
inline constexpr double kNarrowTarget = 15.0;

// What the views of one camera show at a solution.
struct ViewsSeen {
  std::size_t views = 0;
  double turn_deg = 0.0;      // the largest angle between two views' target normals
  double target_deg = 0.0;    // the angle the observed points span at the camera, median view
  double distance_m = 0.0;    // the distance to the observed points, median view
};

// The observation of every view of a list (anything with an `obs` correspondence view).
template <class Views>
std::vector<const lumetra_core::CorrespondenceView*> observations_of(const Views& views) {
  std::vector<const lumetra_core::CorrespondenceView*> out;
  out.reserve(views.size());
  for (const auto& view : views) out.push_back(&view.obs);
  return out;
}

// `observations[v]` seen at `camera_se3_target[v]` (as many as the shorter list).
ViewsSeen views_seen(std::span<const lumetra_core::CorrespondenceView* const> observations,
                     std::span<const lumetra_core::Iso3> camera_se3_target);


// What the views of each judged camera show (`views_seen`), one per camera in the
// solved problem's order; asked for only where a verdict depends on it.
using ViewsSeenOf = std::function<std::vector<ViewsSeen>()>;

// Refuses, as `InvalidInput`, the first camera of `solved` (in its order, `seen()[c]`
// what its views show; cameras past its end are not judged) whose focal length the
// views do not fix: the relative standard deviation of its fx or fy exceeds
// kLargestFocalDeviation, or kLargestFocalDeviationFacing where the views turned less
// than kTurnedEnough ("the {n} views do not fix the focal length (±{} %): …", "… at
// all: …" beyond ±100 %). Where `names` are given the text opens with
// "camera {names[c]}: ". Where `solved` carries its solve's linearisation and the quick
// reading of it passes every camera within kQuickReadingMargin of its limit, that is
// the verdict; otherwise every camera is read exactly.
error::Result<void> check_focal_lengths_fixed(const lumetra_optim::problems::SolvedProblem& solved,
                                              const ViewsSeenOf& seen, std::span<const std::size_t> names = {});

// How far the views leave the focal lengths of `solved` free: the largest ratio, over
// its cameras (`seen()[c]` what camera c's views show), of the relative standard
// deviation of fx or fy (the exact reading) to the limit `check_focal_lengths_fixed`
// holds it to; +inf where a focal length is not determined at all. Above 1 that check
// refuses the camera.
error::Result<double> focal_deviation_share(const lumetra_optim::problems::SolvedProblem& solved,
                                            const ViewsSeenOf& seen);

// The backend options of a refinement whose result `check_focal_lengths_fixed` judges:
// `options` that keep the rows the judgement reads (the quick reading's record).
lumetra_optim::solver::BackendSolveOptions kept_for_judgement(lumetra_optim::solver::BackendSolveOptions options);

// `check_focal_lengths_fixed` for the cameras of a rig, named by their index: camera c
// sees its observations of `views` (each with `obs.cameras`, one optional observation
// per camera) at cam_se3_rig[c]·rig_se3_target[v].
template <class RigViews>
error::Result<void> check_rig_focal_lengths_fixed(const lumetra_optim::problems::SolvedProblem& solved,
                                                  const RigViews& views,
                                                  std::span<const lumetra_core::Iso3> cam_se3_rig,
                                                  std::span<const lumetra_core::Iso3> rig_se3_target) {
  const std::size_t cameras = std::min(solved.cameras.size(), cam_se3_rig.size());
  std::vector<std::size_t> names(cameras);
  std::iota(names.begin(), names.end(), std::size_t{0});
  const auto seen = [&] {
    std::vector<ViewsSeen> out;
    for (std::size_t c = 0; c < cameras; ++c) {
      std::vector<const lumetra_core::CorrespondenceView*> observations;
      std::vector<lumetra_core::Iso3> camera_se3_target;
      for (std::size_t v = 0; v < views.size() && v < rig_se3_target.size(); ++v) {
        const auto& slots = views[v].obs.cameras;
        if (c >= slots.size() || !slots[c]) continue;
        observations.push_back(&*slots[c]);
        camera_se3_target.push_back(cam_se3_rig[c] * rig_se3_target[v]);
      }
      out.push_back(views_seen(observations, camera_se3_target));
    }
    return out;
  };
  return check_focal_lengths_fixed(solved, seen, names);
}

// The intrinsics a refinement may take as known: those it holds (`held`) when their
// values are the caller's own (`given`); none otherwise.
lumetra_core::IntrinsicsFixMask known_intrinsics(bool given, const lumetra_core::IntrinsicsFixMask& held);

}  // namespace lumetra_pipeline
