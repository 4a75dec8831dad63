// A tilted (Scheimpflug) camera's fit checked against the untilted camera.
//
// The tilt search starts from closed forms that views turning little, or sharing few
// orientations, leave ill-conditioned; its fit can then settle where a tilt trades off
// against the principal point. A pinhole camera whose tangential terms stand in for the
// tilt tells: to first order a small tilt looks like decentring distortion and a shifted
// principal point. Where that pinhole fit explains the pixels clearly better than the
// tilted fit (or its own start had to be refined, the views determining the camera
// weakly), the tilted camera is refined again from the pinhole optimum, tilts at zero;
// from there the tilt is a short way off. The caller keeps that fit where it is clearly
// the better one. Used by the single tilted camera and by each camera of a tilted rig.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "optim/ir.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_pipeline {

// The least difference between the costs of two fits of `dataset` that tells them
// apart: ten times the per-residual variance that `cost` implies (two models with as
// many parameters fit the same noise within a few of those), and never below what the
// refinement's stop rules leave unresolved (a change of 1e-5 of the cost divided by
// the mean point weight, as the refinement sees it).
double significant_cost_difference(const lumetra_core::PlanarDataset& dataset, double cost);

// The pinhole camera with Brown–Conrady distortion, its tangential terms free, fitted
// to the pixels. Its start is the camera start of every planar calibration; `weak` says
// whether that start had to be refined. Its cost serves only to compare with a tilted
// fit, whose significant differences are of order a per cent of the cost: the fit stops
// once a step gains less than a relative 1e-3.
struct PinholeReference {
  lumetra_optim::problems::PlanarIntrinsicsParams params;
  double cost = 0.0;
  bool weak = false;
  lumetra_optim::solver::SolveReport report;  // of the fit that gave `params`
};

// `options` are the closed form's (its tangential flag is freed here), `fix_k3` the
// calibration's hold on k3 and `backend` its solver settings. With `past_false_optimum`
// (the tilted fit settled in a false optimum, false_optimum.hpp), a reference that
// settled in one too is refined again from the best start after it. Empty when the
// start or the fit fails.
std::optional<PinholeReference> pinhole_reference(const lumetra_core::PlanarDataset& dataset,
                                                  lumetra_linear::IterativeIntrinsicsOptions options, bool fix_k3,
                                                  lumetra_optim::solver::BackendSolveOptions backend,
                                                  bool past_false_optimum = false);

// The reference, refined by `pinhole_reference` without `past_false_optimum`, as it
// would have been with it: where it settled in a false optimum, refined again from the
// best start after it (same `fix_k3`). Whether it changed.
bool refine_reference_past_false_optimum(const lumetra_core::PlanarDataset& dataset, PinholeReference& reference,
                                         bool fix_k3);

// Whether a tilted fit of cost `tilted_cost` is suspect against the pinhole reference:
// the reference's start was weak, or the reference fits clearly better.
bool tilted_fit_suspect(const lumetra_core::PlanarDataset& dataset, const PinholeReference& pinhole,
                        double tilted_cost);

// The tilted camera refined from the untilted one: the pinhole reference with the tilts
// at zero and the coefficients `final_options` hold at zero, refined to its optimum under
// the stop rules `reach` with nothing but those coefficients held, then once more with
// `final_options` and `backend` as the calibration's own run would. `model` is the
// distortion model refined ("none" is refined as Brown–Conrady). `reach` is a start's
// refinement to the end (start_refinement_options) where the views may leave the fit
// crawling along a flat valley, or a screening (screening_options) that only has to
// reach the optimum's basin before the calibration's own run.
struct UntiltedStartFit {
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::BrownConrady5 distortion;
  lumetra_core::ScheimpflugParams sensor;
  std::vector<lumetra_core::Iso3> poses;
  lumetra_optim::problems::ScheimpflugIntrinsicsEstimate estimate;
  // The first refinement used its whole iteration cap: it may not have reached the
  // optimum's basin.
  bool reach_capped = false;
};

std::optional<UntiltedStartFit> untilted_start_fit(const lumetra_core::PlanarDataset& dataset,
                                                   const PinholeReference& pinhole, lumetra_optim::ir::DistortionKind model,
                                                   const lumetra_optim::problems::ScheimpflugIntrinsicsSolveOptions& final_options,
                                                   const lumetra_optim::solver::BackendSolveOptions& backend,
                                                   const lumetra_optim::solver::BackendSolveOptions& reach);

// The distortion a tilted camera's refinement works on. "none" is refined as
// Brown–Conrady: the tilted-sensor problem needs a distortion block.
lumetra_core::DistortionParams tilted_refinement_distortion(lumetra_optim::ir::DistortionKind model,
                                                            const lumetra_core::BrownConrady5& initial);

}  // namespace lumetra_pipeline
