// The starting camera of every calibration built on planar views of a target: the
// single camera, each camera of a rig, the hand-eye camera and the laser-line device.
//
// The iterative closed form (Zhang's intrinsics, then the distortion passes) is the
// start wherever it is sound. On views that turn little (a robot turning its wrist),
// that share a few orientations (rasters of translations), or that look through strong
// distortion or a long lens, the full closed form is ill-conditioned: its principal
// point, the part the views determine least, lands far outside the observed pixels, or
// the form has no solution at all. A refinement started there crawls along a flat
// valley and stops at its iteration cap with a wrong camera. There the start is made
// again:
//   1. the candidates are the closed form as it came (when it succeeded), the closed
//      form with the principal point held at the centre of the observed pixels, which
//      solves the focal lengths alone and stays well posed on such views, and the same
//      without its distortion passes; where views see part of the target away from its
//      origin, each also with its views' poses turned about their observed points
//      rather than about the target's origin. The closed form as it came is weak or
//      far off, but on views that barely turn it can crawl to the optimum where both
//      centred ones settle in a false optimum, and through a fisheye-like lens it has
//      been the one start that reached the truth;
//   2. each candidate is screened as a pinhole camera with Brown–Conrady distortion (the
//      closed form's k3 and tangential flags held, every target pose free, plain least
//      squares): refined on all the views until its cost settles to a relative 1e-6 or
//      the points lie within 1e-6 px of their pixels (screening_options). That is the
//      same path a refinement to the end takes, stopped where it has told its basin
//      and its cost. For a caller in Brown–Conrady, the first centred candidate is
//      screened first and refined on to the end: where that settles (its stop rules,
//      not its cap, ended it) with residuals that are noise (fits_to_noise), it is the
//      start and the other screenings end at their next iteration; noisy pixels may
//      leave a neighbouring optimum a little lower in cost that the whole search would
//      take;
//   3. a caller who calibrates another distortion model gets the screened candidate of
//      the lowest cost screened once more in that model (its extra terms starting at
//      zero) and refined to the end. Where that refinement settles (its stop rules, not
//      its cap, ended it) with residuals that are noise, no false optimum showing
//      (false_optimum.hpp's fits_to_noise), it is the start, and no other candidate
//      runs. Where it does not, the start walks the valley along which the focal length
//      and the distortion trade off on views that barely turn (the focal length's
//      profile, camera_start.cpp): where the profile finds a lower basin, the
//      refinement to the end from its lowest point is the start where that settles so,
//      no higher than the seed's, and the calibrations' judge of the focal length
//      (view_spread.hpp) passes it with a wide margin or refuses it by far: a verdict
//      the whole search's result shares; where it finds none, residuals that are noise
//      and views that leave the focal length free far beyond what a calibration may
//      return make the seed's refinement the start as it is: no other start could give
//      a camera the calibration returns. Otherwise every candidate is screened in that
//      model directly beside it: started from a closed form alone, those terms trade off
//      against the focal length and can settle in a false optimum. These shortcuts only
//      reach sooner what the whole search reaches: a refinement that ends at no camera
//      (a focal length below a pixel, run down along the valley) is a failed start, and
//      the search goes on without it;
//   4. the screenings that ended at one optimum stand for one another, and each distinct
//      optimum is refined to the end from where its screening left it, under stop rules
//      of its own (start_refinement_options: on weak views the cost keeps falling,
//      slowly, long after the calibrations' tolerances would stop); the lowest cost
//      wins. Most candidates end at one optimum, so that one refinement finishes them
//      all.
// The candidates run on the worker pool, a start that two candidates share once, and in
// a model that nests Brown–Conrady a candidate whose cost has settled above the
// Brown–Conrady screening's lowest cost ends early: the refinement in that model from
// there ends at or below it (candidate_search.hpp). The result does not depend on the
// thread count.
//
// A sound closed form (it succeeded, its principal point lies among the observed pixels,
// its focal lengths agree, and the poses it implies put every observed point in front
// of the camera and, with its distortion, near its pixel) is returned as it is, bit for
// bit, and costs nothing more. So is the closed form of a configuration that estimates
// the skew: the refinements have no skew, and a refined start would drop it where the
// configuration asked for it.
//
// Views that see only part of the target, away from its origin, take a sound closed
// form too: first that of their points taken about their own centroids (the same
// camera, wherever the target's frame starts, with every view weighed alike), then the
// caller's own. The poses the pipelines recover from it turn each such view about its
// observed points (`PoseAnchor::OriginWhereSeen`), which is the pose of its points
// about their centroid carried back to the target's frame. Where neither is sound, the
// candidates are those of the caller's frame, as for any weak start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/camera.hpp"
#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/fix_mask.hpp"
#include "linear/error.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "optim/ir.hpp"
#include "optim/problems/planar.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/solve_report.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline {

struct PlanarCameraStart {
  // The pinhole Brown–Conrady camera to start from: the closed form's estimate, or the
  // refined camera when the start was refined in Brown–Conrady. In another model a
  // refined start keeps here the refined intrinsics and the Brown–Conrady distortion of
  // the screening it was seeded from (step 3).
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::BrownConrady5 distortion;
  // The refined camera in the caller's model with the target pose of every view, when
  // the closed form was weak; empty for a closed-form start, whose poses the caller
  // recovers from its intrinsics.
  std::optional<lumetra_optim::problems::PlanarIntrinsicsParams> refined;
};

// Where the start is refined: only where the closed form is weak, or always (for a
// caller whose refinement from a closed-form start used its whole iteration cap).
enum class StartRefinement { WhereWeak, Always };

// The start of the camera that sees `dataset`, closed form by `options`, in the
// distortion model `model`. `raw`, when given, holds the homographies of the raw pixels
// (as `estimate_intrinsics_iterative` takes them). When no candidate gives a camera,
// the closed form is the start as it stands, and when it failed too, its error is the
// result: a dataset that cannot be calibrated fails as it always did.
lumetra_linear::error::Result<PlanarCameraStart> planar_camera_start(
    const lumetra_core::PlanarDataset& dataset, const lumetra_linear::IterativeIntrinsicsOptions& options,
    const lumetra_linear::ViewHomographies* raw = nullptr,
    lumetra_optim::ir::DistortionKind model = lumetra_optim::ir::DistortionKind::BrownConrady5,
    StartRefinement refinement = StartRefinement::WhereWeak);

// A start as a refinement's initial values: the refined camera with its poses, or the
// closed-form camera with the pose its intrinsics imply for every view of `raw` (the
// views' homographies, one per view in order). Empty when a view has no homography or
// its pose cannot be recovered.
std::optional<lumetra_optim::problems::PlanarIntrinsicsParams> camera_start_params(
    const lumetra_core::PlanarDataset& dataset, const lumetra_linear::ViewHomographies& raw,
    const PlanarCameraStart& start);

// The stop rules of a start's refinement to the end (step 4 above): on exact pixels of
// views that turn little the cost still falls by a few 1e-6 px² an iteration with the
// principal point pixels away from its optimum, where the calibrations' tolerance on
// the change of the cost (1e-5) stops them; these rules run on until a step changes
// the cost by a relative 1e-12, which is the optimum for any noise, or the cost is at
// rounding level, within 300 iterations.
lumetra_optim::solver::BackendSolveOptions start_refinement_options();

// Whether a refinement that holds `held` (and the views' poses when `holds_poses`) keeps
// at their start only parameters that a new start keeps too: no intrinsics, no pose,
// and a distortion coefficient only where the closed form by `init` holds it at zero
// (k3, and p1 and p2, by its flags). Starting such a refinement again from another
// start then moves nothing its caller fixed.
bool start_keeps_what_is_held(const lumetra_core::CameraFixMask& held, const IntrinsicsInitConfig& init,
                              bool holds_poses);

// A refinement from a sound start settles well within this many iterations (the
// examples' default cap); one still going after them shows its start to be weak, and a
// pipeline may then start it again from a refined start. A refinement that a lower cap
// of the caller's ended first tells nothing about its start: it stands as it is.
inline constexpr std::size_t kWeakStartIters = 50;

// Whether the refinement of `report` was still going after kWeakStartIters iterations.
bool unsettled_past_weak_start_iters(const lumetra_optim::solver::SolveReport& report);

// Whether a cap below kWeakStartIters (the caller's) ended the refinement of `report`.
bool ended_by_lower_cap(const lumetra_optim::solver::SolveReport& report);

// Whether a calibration that failed with `e` may have failed for its start, so that
// another start could succeed: a numerical failure (a closed form without solution, a
// non-finite cost, a singular system). A refusal of the input or of the configuration
// (views that cannot fix the camera, a fix_poses index out of range, a skew that the
// four-parameter intrinsics cannot hold) is not: it comes back as it is.
bool failed_for_its_start(const error::Error& e);

// `options` without any console output: the internal runs that pick or check a start.
lumetra_optim::solver::BackendSolveOptions silent(lumetra_optim::solver::BackendSolveOptions options);

// The screening of a candidate start (steps 2 and 3): start_refinement_options, but
// ending where a step changes the cost by less than a relative kScreenRelTol or where
// the points lie within kScreenFloorPx of their pixels (root mean square). That tells
// the optimum's basin and its cost well enough to compare candidates: screenings of the
// same optimum agree within a relative kSameOptimumCost in cost, put the points within
// kSameOptimumPx of each other (root mean square) and agree in their intrinsics within
// kSameOptimumIntrinsics of the focal length.
inline constexpr double kScreenRelTol = 1e-6;
inline constexpr double kScreenFloorPx = 1e-6;
inline constexpr double kSameOptimumCost = 1e-6;
inline constexpr double kSameOptimumPx = 1e-2;
inline constexpr double kSameOptimumIntrinsics = 1e-5;

// The stop rules of a screening whose floor (the cost, as a report gives it, of points
// kScreenFloorPx from their pixels) is `floor`.
lumetra_optim::solver::BackendSolveOptions screening_options(double floor);

// The floor of a screening of `dataset` (the cost of its points kScreenFloorPx from their
// pixels, root mean square), and the stop rules of such a screening.
double screening_floor(const lumetra_core::PlanarDataset& dataset);
lumetra_optim::solver::BackendSolveOptions screening_options(const lumetra_core::PlanarDataset& dataset);

// Whether `model` has every Brown–Conrady coefficient and more: with its other terms at
// zero it is Brown–Conrady, so its optimum fits at least as well.
bool nests_brown_conrady(lumetra_optim::ir::DistortionKind model);

// Newton cap of an iterative distortion model seeded from Brown–Conrady.
inline constexpr std::uint32_t kSeededDistortionIters = 8;

// The distortion of `model` seeded from a Brown–Conrady estimate: every coefficient the
// model shares (by name) with Brown–Conrady carries over and its other terms start at 0
// (rational and thin prism with iters 8, the division model at lambda 0); Brown–Conrady
// is `d` itself, iters included, and "none" has no coefficients.
lumetra_core::DistortionParams distortion_from_brown_conrady(lumetra_optim::ir::DistortionKind model,
                                                             const lumetra_core::BrownConrady5& d);

}  // namespace lumetra_pipeline
