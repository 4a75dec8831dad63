// Every view at the better of its two planar poses.
//
// A small or far view of a planar target fits two poses nearly equally, the second
// mirrored about the line of sight (optim/problems/mirror_pose.hpp). A refinement can
// settle with such a view at the worse one: the view's tilt follows the camera while the
// other views pull it into shape, and perspective, which alone tells the two poses
// apart, is weak on that view. The calibration then reports that view turned by tens of
// degrees, and a hand-eye start built on the view's pose finds no motion that agrees
// with the robot's.
//
// So every calibration that takes its view poses from a planar fit asks, after its
// camera's refinement: with the camera held, each view whose mirrored pose is worth
// refining (before its refinement it fits the view's points within
// kMirrorWorthRefining of the view's own fit; near views never are) is refined there,
// six parameters, and where it settles at a lower cost than the view's own pose, the
// calibration is refined again from there and the lower cost wins. Sound data pay one
// pass over their points; a view that moves costs one more refinement of the
// calibration. The rounds run on the calling thread, in view order: the result does not
// depend on the thread count.
//
// The calibrations that ask: the single camera (tilted too), the hand-eye camera before
// its linear hand-eye start, each camera of a rig (and of the hand-eye rigs), and the
// laser device. A view the configuration holds keeps its pose, and a refinement that a
// cap of the caller's below kWeakStartIters ended stands as it is.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_pipeline {

// A calibration is refined again from its views' better poses at most this many times:
// after a refinement the camera has moved, and another view may then fit its other pose
// better (on every layout of bench/mirror_poses.py one round settles it).
inline constexpr std::size_t kMirrorRounds = 3;

// The poses of `dataset`'s views seen by `camera` at camera_se3_target (one per view),
// with every view whose other pose fits it better (camera held) moved there; empty
// where no view moves. The views listed in `held` keep their poses.
std::optional<std::vector<lumetra_core::Iso3>> better_planar_poses(
    const lumetra_core::PlanarDataset& dataset, const lumetra_core::CameraParams& camera,
    std::span<const lumetra_core::Iso3> camera_se3_target, std::span<const std::size_t> held = {});

// Where a view of `settled` (a camera and the target pose of every view of `dataset`,
// as a refinement by `solve` left them at `cost`) has a better pose, the refinement by
// `solve` under `backend` from there, and again from its views' better poses, for up to
// kMirrorRounds rounds; the last one that lowered the cost with every view in front of
// the camera. Empty where no view has a better pose or no refinement from there lowers
// the cost.
std::optional<lumetra_optim::problems::PlanarIntrinsicsEstimate> refinement_past_mirror_poses(
    const lumetra_core::PlanarDataset& dataset, const lumetra_optim::problems::PlanarIntrinsicsParams& settled,
    double cost, const lumetra_optim::problems::PlanarIntrinsicsSolveOptions& solve,
    const lumetra_optim::solver::BackendSolveOptions& backend);
std::optional<lumetra_optim::problems::ScheimpflugIntrinsicsEstimate> refinement_past_mirror_poses(
    const lumetra_core::PlanarDataset& dataset, const lumetra_optim::problems::ScheimpflugIntrinsicsParams& settled,
    double cost, const lumetra_optim::problems::ScheimpflugIntrinsicsSolveOptions& solve,
    const lumetra_optim::solver::BackendSolveOptions& backend);

// `estimate`, a refinement of `dataset` by `solve`, replaced by its refinement past its
// views' mirror poses where there is one (under `backend`). A refinement that a cap
// below kWeakStartIters ended stands as it is (`ended_by_lower_cap`). Whether it was
// replaced.
bool refine_past_mirror_poses(const lumetra_core::PlanarDataset& dataset,
                              lumetra_optim::problems::PlanarIntrinsicsEstimate& estimate,
                              const lumetra_optim::problems::PlanarIntrinsicsSolveOptions& solve,
                              const lumetra_optim::solver::BackendSolveOptions& backend);
bool refine_past_mirror_poses(const lumetra_core::PlanarDataset& dataset,
                              lumetra_optim::problems::ScheimpflugIntrinsicsEstimate& estimate,
                              const lumetra_optim::problems::ScheimpflugIntrinsicsSolveOptions& solve,
                              const lumetra_optim::solver::BackendSolveOptions& backend);

}  // namespace lumetra_pipeline
