// The weights a dataset gives its measurements (target points, laser pixels).
//
// A weight says how much one measurement counts against the others; its scale carries
// no meaning. The solve does not see it that way: the Levenberg–Marquardt loop stops on
// absolute changes of the cost (1e-5) and below an absolute cost (1e-10), its column
// scaling 1 / (1 + ‖J_j‖) and the clamps of its damping are absolute too, and a robust
// loss compares each weighted residual with its own scale in pixels. Weights of 1e-6
// everywhere shrink the cost by that factor, and the loop stops after its first step,
// a refinement that returns its closed-form start. So a problem solves with every
// measurement's weight divided by the mean weight of its dataset
// (`solve_with_relative_weights`): scaling all weights by one constant then changes
// nothing, and weights of 1 (the usual case, and every dataset without weights) leave
// the description as it is, bit for bit. The solve's report states its cost in the
// caller's weights again: the cost times the mean weight, which is the cost of the
// caller's weights exactly when there is neither a robust loss nor a prior.
//
// Weights that are all 0 say that nothing was measured: such a refinement has nothing
// to fit and would return its start as refined, so it fails with InsufficientData
// {need 1, got 0}.
//
// Only measurement weights are divided: the weights of the robot-pose prior come from
// the caller's standard deviations, which have units, and the configured factors of
// the laser problems (calib_weight, laser_weight) set the balance between target and
// laser residuals on the scale of weight 1.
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

// InsufficientData {need 1, got 0} when the weights are all zero.
std::optional<error::Error> check_not_all_zero(const PointWeights& weights);

// `NllsBackend::solve` of `problem` with the weight of every reprojection and laser
// residual divided by the mean of `weights` (the measurements it was built from), and
// the report's cost multiplied back by it. Fails first with `check_not_all_zero`.
// `problem` is left with the divided weights.
error::Result<solver::BackendSolution> solve_with_relative_weights(
    ir::ProblemIR& problem, const solver::ValueMap& initial, const PointWeights& weights,
    const solver::BackendSolveOptions& options,
    const solver::SolverComponents& components = residuals::nlls_components());

}  // namespace lumetra_optim::problems
