// The weights a dataset gives its measurements (target points, laser pixels).
//
// A weight w is an inverse variance: a measurement's residual is √w times its error
// (in pixels, or in the laser residual's own unit), a robust loss acts on that
// weighted residual, a robot-pose prior is the pose correction over its sigma, and the
// reported final cost is half the squared norm of the loss-corrected residual vector.
// So weights in px⁻² balance the pixels against the robot-pose sigmas, and a loss's
// scale is in weighted pixels. Only with neither a loss nor a prior does a common
// factor of all weights leave the minimiser where it is.
//
// The solve itself is not indifferent to the scale of its cost: the
// Levenberg–Marquardt loop stops on absolute changes of the cost (1e-5) and below an
// absolute cost (1e-10), and its column scaling 1 / (1 + ‖J_j‖) and the clamps of its
// damping are absolute too. Weights of 1e-6 everywhere shrink the cost by that factor,
// and the loop would stop after its first step, a refinement that returns its
// closed-form start. So `solve_with_weights` solves the problem divided by one
// constant c, the mean measurement weight, and multiplies the cost it reports by c
// again. The divided problem has the caller's minimiser only when every term is
// divided alike:
//   measurement weights   w   → w / c          (residual √w·e becomes √w·e / √c)
//   prior weights         w_i → w_i / √c       (the prior's residual is linear in w_i)
//   Huber and Cauchy scale a  → a / √c         (ρ′ reads s / a² and s → s / c)
//   Arctan scale          a   → a / c          (ρ′ reads s² / a²)
// Every block's squared norm s then becomes s / c with its ρ′ unchanged, so the
// loss-corrected cost is the caller's cost over c, term by term. Any c > 0 is exact in
// that sense. The laser problems take c as the mean over the target-point weights and
// the per-pixel laser weights together, although their residuals also carry the
// configured calib_weight and laser_weight: that is as right as any other constant,
// and the mean only keeps the divided cost near the scale the stop rules were set for.
// Weights of 1 everywhere (the usual case, and every dataset without weights) give
// c = 1, and then nothing is touched: the description stays as it is, bit for bit.
//
// Weights that are all 0 say that nothing was measured: such a refinement has nothing
// to fit and would return its start as refined, so it fails with InsufficientData
// {need 1, got 0}. That check reads the caller's dataset; a copy derived from it (the
// thinned views of a seed sweep) never fails it on the caller's behalf.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/observation.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/residuals/components.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_optim::problems {

class PointWeights {
 public:
  // The points k < min(|points_3d|, |points_2d|) of a view: the residuals it gives.
  void add(const lumetra_core::CorrespondenceView& obs);
  // Every observed slot of a rig view's cameras.
  void add(const std::vector<std::optional<lumetra_core::CorrespondenceView>>& slots);
  void add(const lumetra_core::RigViewObs& obs) { add(obs.cameras); }
  // `count` measurements weighted by `weights` (empty: each weighs 1).
  void add(std::span<const double> weights, std::size_t count);
  void add(const PointWeights& other);

  // The observations of every view (a planar or laser view, or any record with `obs`).
  template <class Views>
  static PointWeights of_views(const Views& views) {
    PointWeights out;
    for (const auto& view : views) out.add(view.obs);
    return out;
  }

  // There are measurements and every one weighs 0.
  bool all_zero() const { return count_ > 0 && !(sum_ > 0.0); }
  // The mean weight; 1 without measurements.
  double mean() const { return count_ == 0 ? 1.0 : sum_ / static_cast<double>(count_); }

 private:
  double sum_ = 0.0;
  std::size_t count_ = 0;
};

// The loss of a residual block whose squared norm is divided by c: the same ρ′ at the
// divided norm (Huber and Cauchy scales over √c, Arctan's over c).
ir::RobustLoss divided_loss(ir::RobustLoss loss, double c);

// InsufficientData {need 1, got 0} when the weights are all zero.
std::optional<error::Error> check_not_all_zero(const PointWeights& weights);

// `NllsBackend::solve` of `problem` divided by the mean c of `weights` (the
// measurements it was built from): measurement weights over c, prior weights over √c,
// loss scales by their own rule (above); the report's cost multiplied back by c, the
// cost of the caller's weights, as are the costs a watch of `options` reads. Fails first with `check_not_all_zero`. `problem` is
// left divided.
error::Result<solver::BackendSolution> solve_with_weights(
    ir::ProblemIR& problem, const solver::ValueMap& initial, const PointWeights& weights,
    const solver::BackendSolveOptions& options,
    const solver::SolverComponents& components = residuals::nlls_components());

}  // namespace lumetra_optim::problems
