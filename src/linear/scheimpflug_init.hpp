// First complete camera for a Scheimpflug (tilted-sensor) camera from a planar dataset
// alone: pinhole intrinsics, Brown–Conrady distortion, the two sensor tilts and one
// target pose per view. Its result seeds the nonlinear Scheimpflug refinements.
//
// The method is a search over candidate tilts. A candidate is a tilt together with the
// intrinsics K used to take that tilt out of the observed pixels. Candidates come from
//   * the homography decomposition (homography_decomp.hpp): a zero-skew camera with
//     tilts fitted to the image of the absolute conic, from every pair of seeds;
//   * the seed grid: every (tilt_x seed, tilt_y seed) pair within ±max_abs_tilt, with
//     the intrinsics of an ordinary, tilt-blind iterative estimate.
// A candidate is scored by untilting the pixels with (K, tilt), re-estimating
// intrinsics K′ and distortion d on the untilted data, mapping the pixels to those of
// an ideal (untilted, distortion-free) camera K′ to recover each view's pose, and then
// measuring the mean reprojection error of the full tilted camera (K′, d′, tilt) on the
// observed pixels. Small penalties on the tangential distortion and on the tilt itself
// are added: without radial distortion a sensor tilt is indistinguishable from a change
// of intrinsics and pose (K·H factors as an upper-triangular matrix times a rotation),
// so among equally good explanations the least tilted one wins.
//
// The best candidate of a round is then refined on a 3×3 grid of tilts around it whose
// spacing halves every round. Every candidate that cannot be scored is dropped without
// a trace; the call fails only on its option checks, on the baseline estimate, on a
// non-finite seed, or when no candidate at all could be scored.
//
// Pure: no state, no logging. The decomposition's fits and the candidates of each round
// run on the worker pool (core/parallel.hpp) and are then taken in list order, so the
// result is the same on any number of threads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "linear/distortion_fit.hpp"
#include "linear/error.hpp"
#include "linear/homography_decomp.hpp"
#include "linear/iterative_intrinsics.hpp"

namespace lumetra_linear::scheimpflug_init {

struct ScheimpflugIntrinsicsInitOptions {
  // Tilt angles (radians) of the seed grid and of the decomposition starts.
  std::vector<double> tilt_x_seeds{-0.16, -0.12, -0.08, -0.04, 0.0, 0.04, 0.08, 0.12, 0.16};
  std::vector<double> tilt_y_seeds{-0.04, -0.02, 0.0, 0.02, 0.04};
  // Passed to every intrinsics estimate.
  DistortionFitOptions distortion_fit{8, true, true};
  std::size_t iterations = 2;
  // Local refinement rounds after the first scoring round; the first refinement grid
  // is ±refine_step around the round's best tilt, and the step halves each round.
  std::size_t refine_rounds = 2;
  double refine_step = 0.02;
  // No candidate tilt (either axis) exceeds this in absolute value.
  double max_abs_tilt = 0.3;
  // Passed to every intrinsics estimate; the scored intrinsics also get skew 0.
  bool zero_skew = true;
};

struct ScheimpflugInitResult {
  std::vector<lumetra_core::Iso3> camera_se3_target;  // one per view, in view order
  // k1 = k2 = k3 = 0, p1 and p2 within [−0.05, 0.05].
  lumetra_core::BrownConrady5 distortion;
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::ScheimpflugParams sensor;  // exactly the winning candidate's tilt
  double mean_reproj_error = 0.0;          // pixels, without the score's penalties
};

// A successfully scored candidate: the result it would give plus its score.
struct ScoredCandidate {
  ScheimpflugInitResult result;
  double score = 0.0;
};

error::Result<ScheimpflugInitResult> estimate_scheimpflug_intrinsics_iterative(
    const lumetra_core::PlanarDataset& dataset, ScheimpflugIntrinsicsInitOptions options);

// Scores one candidate on the dataset (see the header comment); the error says why the
// candidate could not be scored. The initialiser drops those errors.
// `sources`, when given, are the views' target points prepared once for every
// candidate (`ViewSources` of the same views); the score is the same without them.
error::Result<ScoredCandidate> score_candidate(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                                               const CandidateSeed& candidate,
                                               const ScheimpflugIntrinsicsInitOptions& options,
                                               const ViewSources* sources = nullptr);

// The views with the tilt taken out of every pixel: K⁻¹, then H⁻¹ with the division by
// the third component, then K again. Distortion is left in place.
error::Result<std::vector<lumetra_core::View<lumetra_core::NoMeta>>> untilt_dataset(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views, const lumetra_core::FxFyCxCySkew& k,
    const lumetra_core::HomographySensor& sensor);

// The pixels an untilted, distortion-free camera with intrinsics K′ would see: K′⁻¹,
// H⁻¹ with the division, Brown–Conrady undistortion with d (d.iters, 0 meaning 20),
// then K′ again.
error::Result<std::vector<lumetra_core::View<lumetra_core::NoMeta>>> ideal_dataset(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views, const lumetra_core::FxFyCxCySkew& k,
    const lumetra_core::HomographySensor& sensor, const lumetra_core::BrownConrady5& distortion);

// A copy of the view with new pixels (one per point, in order) and the same target
// points, weights and metadata. A failed view construction is the `Core` error.
error::Result<lumetra_core::View<lumetra_core::NoMeta>> make_view_like(
    const lumetra_core::View<lumetra_core::NoMeta>& view, std::vector<Eigen::Vector2d> points_2d);

}  // namespace lumetra_linear::scheimpflug_init

namespace lumetra_linear {
using scheimpflug_init::estimate_scheimpflug_intrinsics_iterative;
using scheimpflug_init::ScheimpflugInitResult;
using scheimpflug_init::ScheimpflugIntrinsicsInitOptions;
}  // namespace lumetra_linear
