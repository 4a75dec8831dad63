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
#pragma once

#include <cstddef>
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
// [fx, fy, cx, cy] of each camera.
struct SolvedProblem {
  ir::ProblemIR problem;
  solver::ValueMap solution;
  std::vector<ir::ParamId> cameras;
};

// Per camera the larger standard deviation of its fx and fy over the value: +inf where
// the rows leave it undetermined, 0 where the problem holds both. Fails only as
// compiling the description fails (a solution that does not fit it).
error::Result<std::vector<double>> focal_deviations(
    const SolvedProblem& solved, double pixel_floor,
    const solver::SolverComponents& components = residuals::nlls_components());

}  // namespace lumetra_optim::problems
