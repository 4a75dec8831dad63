// How well a solved problem's measurements fix its cameras' focal lengths: the focal
// length's standard deviation from the solution's own information matrix.
//
// A solved problem is judged as its description stands at its solution
// (`SolvedProblem`): the same blocks, fixed entries and residuals the solve had, every
// block at its solved value.
//
// The rows and their noise. The judgement reads
//   * reprojection rows at the residuals' own noise: per camera (the intrinsics block
//     of the rows) σ = median |r| / 0.6745 over that camera's rows, its square times
//     N / (N − P) for the N reprojection rows and the P columns they move (a median,
//     so that a few gross detection errors in a plain least-squares fit do not pass
//     for noise); never below `pixel_floor` pixels (weighted as the camera's points
//     are, on their mean weight): exact pixels fit to rounding, and rounding is no
//     measurement;
//   * robot-pose priors at their own scale (their rows are already the correction over
//     its sigma), so that a call with robot stations is judged with what the stations
//     tell;
//   * no laser rows: a laser line on the target tells about its plane, and judging a
//     camera by them would need their own noise floor for little gain.
//
// The deviation (`focal_deviations`). Linearised at the solution x̂, the rows carry the
// information I = Jᵀ·W·J (the loss-corrected rows as the solver saw them, so a robust
// loss that took a point out takes its information out too), and an entry has the
// standard deviation √((I⁻¹)_jj) with every other free parameter estimated too; a
// direction the rows do not see leaves each entry it touches undetermined (+inf). Most
// blocks are read together with few others (the pose of one view, the robot-pose
// correction of one station): they are eliminated one at a time, by projecting their
// rows onto what the block cannot take up (a QR factor of the rows, never their normal
// equations, which square the rows' condition and lose a focal length whose lens terms
// nearly trade off to rounding), and the rest, at most a few dozen columns, is solved
// by its singular values; directions whose singular value (columns scaled to unit
// norm) is below kUndetermined of the largest count as free.
//
// The quick reading (`quick_focal_deviations`). The solve whose solution is judged has
// already formed every unit's products JᵤᵀJᵤ, last at the iterate before its final step
// (`solver::Linearization`, kept where the refinement asks for it with `judged_rows`).
// Summed with the same weights (the same noise from the same residuals), with the
// eliminated blocks taken out by their Schur complements, they give the same
// information, up to that last step and to the rounding of normal equations. So the
// quick reading is only good for passing a camera with a wide margin, and it answers
// only where it can vouch for itself: the kept record belongs to the judged
// description (the same blocks, fixed entries, units and rows), every eliminated block
// is positive definite, the reduced information's smallest eigenvalue (columns scaled
// by the unreduced information) stands far above the rounding that forming it can
// carry, and the last step is within one standard deviation of the solution in the
// information's own metric. Anything else is left to the exact reading.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/residuals/components.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_optim::problems {

// Singular values this far below the largest (columns at unit norm) are directions the
// rows leave free: the rounding of rows that are singular in exact arithmetic reaches
// about 1e-16 of the largest.
inline constexpr double kUndetermined = 1e-12;

// A solved problem: its description, the solution (the values of every block by name,
// as the description's initial-value map holds them) and the intrinsics block
// [fx, fy, cx, cy] of each camera; and, where the solve that found the solution kept
// it, its last linearisation (for the quick reading).
struct SolvedProblem {
  ir::ProblemIR problem;
  solver::ValueMap solution;
  std::vector<ir::ParamId> cameras;
  std::shared_ptr<const solver::Linearization> linearization;
};

// The residual blocks whose rows the judgement reads (reprojections and robot-pose
// priors): what a refinement whose result is judged keeps of its last linearisation
// (`solver::BackendSolveOptions::keep_products_of`).
bool judged_rows(const ir::ResidualBlock& block);

// Per camera the larger standard deviation of its fx and fy over the value: +inf where
// the rows leave it undetermined, 0 where the problem holds both. Fails only as
// compiling the description fails (a solution that does not fit it).
error::Result<std::vector<double>> focal_deviations(
    const SolvedProblem& solved, double pixel_floor,
    const solver::SolverComponents& components = residuals::nlls_components());

// `focal_deviations` read from the solve's kept linearisation (the quick reading): none
// where there is none, where it does not belong to the description, or where it
// cannot vouch for its numbers (above). Where it answers, it agrees with the exact
// reading to well within a factor of two (the last step and rounding aside, it is the
// same information); a caller passes a camera by it only with that margin.
std::optional<std::vector<double>> quick_focal_deviations(const SolvedProblem& solved, double pixel_floor);

}  // namespace lumetra_optim::problems
