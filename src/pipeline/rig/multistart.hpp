// Multistart of a Scheimpflug camera's own refinement in the rig hand-eye pipeline.
//
// A tilted sensor and a turned camera with a shifted principal point explain a planar
// target's views almost equally well, so a single refinement from the bootstrap can
// settle in the wrong valley. When the bootstrap used no manual seed, each Scheimpflug
// camera is instead refined from several starts:
//
//   1. candidates: the bootstrap parameters first, then the closed-form Scheimpflug
//      initialisation at each of nine tilt_x seeds (−0.16 … 0.16 in steps of 0.04,
//      tilt_y 0), with its fitted distortion dropped; a candidate within 1e-4 rad of
//      both tilts and 1 px of both focal lengths of an earlier one is left out. All
//      nine initialisations run before any refinement;
//   2. each candidate, in list order, is refined by the staged refinement swept only
//      at its own tilt, with no view held;
//   3. the lowest finite mean error over the weighted points (`fitted_mean_error`)
//      wins (an earlier candidate on a tie), and a candidate that reaches below
//      0.45 px ends the search.
//
// A failing initialisation or refinement is remembered (the latest replaces earlier
// ones) and reported only when no candidate gave a finite result. The closed form and
// the refinement are handed in (`MultistartSolvers`), so tests can watch and steer them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/dataset.hpp"
#include "linear/error.hpp"
#include "linear/scheimpflug_init.hpp"
#include "optim/error.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "optim/solver/backend.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline::rig {

namespace problems = lumetra_optim::problems;
using error::Result;

// The tilt_x seeds of the closed-form starts, in the order they are tried.
inline constexpr double kMultistartTiltSeeds[] = {-0.16, -0.12, -0.08, -0.04, 0.0, 0.04, 0.08, 0.12, 0.16};
// A refined mean error below this (px) ends a camera's search.
inline constexpr double kMultistartGoodEnough = 0.45;

// One Scheimpflug camera as the per-camera stage hands it over; the recovery
// (recovery.hpp) works from these records.
struct ScheimpflugCameraWork {
  problems::ScheimpflugIntrinsicsParams initial_params;  // bootstrap: camera, tilt, one pose per view
  lumetra_core::PlanarDataset dataset;                    // the camera's views, in rig view order
  std::vector<std::size_t> view_indices;                  // rig view of each dataset view
  std::size_t camera_index = 0;
};

struct MultistartSolvers {
  std::function<lumetra_linear::error::Result<lumetra_linear::ScheimpflugInitResult>(
      const lumetra_core::PlanarDataset&, const lumetra_linear::ScheimpflugIntrinsicsInitOptions&)>
      initialise;
  std::function<lumetra_optim::error::Result<problems::ScheimpflugIntrinsicsEstimate>(
      const lumetra_core::PlanarDataset&, const problems::ScheimpflugIntrinsicsParams&,
      problems::ScheimpflugIntrinsicsSolveOptions, const problems::ScheimpflugStagedInitOptions&,
      const lumetra_optim::solver::BackendSolveOptions&)>
      refine;

  // The closed-form initialiser and the staged refinement.
  static MultistartSolvers library();
};

// The closed form at one tilt_x seed: tilt_y 0, one refinement pass, tangential terms
// held whatever the configuration says, k3, the rounds and zero skew as configured.
lumetra_linear::ScheimpflugIntrinsicsInitOptions multistart_init_options(double tilt_x_seed,
                                                                         const IntrinsicsInitConfig& intrinsics);

// The staged refinement of one candidate: swept at its own tilts only, seed runs
// capped at `max_iters` (at most 20; 1 for 0), the last run judged as in the plain
// per-camera refinement (`rig_staged_options`).
problems::ScheimpflugStagedInitOptions multistart_staged_options(const problems::ScheimpflugIntrinsicsParams& candidate,
                                                                 std::size_t max_iters);

// Whether `candidate` repeats one of `list`: both tilts within 1e-4 and both focal
// lengths within 1 px (all strict).
bool is_duplicate_candidate(const problems::ScheimpflugIntrinsicsParams& candidate,
                            const std::vector<problems::ScheimpflugIntrinsicsParams>& list);

struct MultistartSettings {
  IntrinsicsInitConfig intrinsics;
  // The candidates' refinement options (no view held; the caller's masks and loss).
  problems::ScheimpflugIntrinsicsSolveOptions solve;
  lumetra_optim::solver::BackendSolveOptions backend;
};

// Camera `camera`'s best refined estimate over the candidates. Fails with the `Optim`
// error of a closed-form result the parameter record refuses, else (no finite result)
// with the latest candidate failure — `Numerical` "Scheimpflug linear multistart failed
// for camera {}, tilt_x={}: {}" or "Scheimpflug intrinsics optimization failed for
// camera {}: {}" — or `Numerical` "all Scheimpflug intrinsics multistart candidates
// failed for camera {}". Checks for an interrupt before every initialisation and every
// refinement.
Result<problems::ScheimpflugIntrinsicsEstimate> refine_scheimpflug_multistart(
    std::size_t camera, const lumetra_core::PlanarDataset& dataset,
    const problems::ScheimpflugIntrinsicsParams& bootstrap, const MultistartSettings& settings,
    const MultistartSolvers& solvers = MultistartSolvers::library());

}  // namespace lumetra_pipeline::rig
