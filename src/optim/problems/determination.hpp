// How well a solved problem's measurements fix chosen parameters (a camera's focal
// lengths): their standard deviations from the solution's own information matrix.
//
// Linearised at the solution x̂, the problem's rows r(x̂ + δ) ≈ r + J·δ carry the
// information I = Jᵀ·W·J, W holding each row's inverse noise variance, and an entry θ_j
// has the standard deviation √((I⁻¹)_jj) with every other free parameter estimated
// too. A direction of the parameters that the rows do not see (I singular along it)
// leaves each entry it touches undetermined: its deviation is infinite.
//
// The rows and their noise:
//   * reprojection rows, at the residuals' own noise: per camera (the intrinsics block
//     of the rows) σ = median |r| / 0.6745 over that camera's rows, its square times
//     N / (N − P) for the N reprojection rows and the P columns they move (a median,
//     so that a few gross detection errors in a plain least-squares fit do not pass
//     for noise); never below `pixel_floor` pixels (weighted as the camera's points
//     are, on their mean weight): exact pixels fit to rounding, and rounding is no
//     measurement;
//   * robot-pose priors at their own scale (their rows are already the correction over
//     its sigma), so that a call with robot stations is judged with what the stations
//     tell;
//   * laser rows are left out: a laser line on the target tells about its plane, and
//     judging a camera by them would need their own noise floor for little gain.
// The loss-corrected rows are used as the solver saw them (a robust loss that took a
// point out takes its information out too).
//
// Most blocks are read together with few others: the pose of one view, the robot-pose
// correction of one station. Such blocks are eliminated one at a time (their Schur
// complement on the rest), and the rest, at most a few dozen columns, is solved dense
// with its eigenvalues: directions whose eigenvalue (columns scaled to unit
// information) is below kUndetermined of the largest count as not fixed.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/problems/multicam_builder.hpp"
#include "optim/problems/planar_builder.hpp"
#include "optim/residuals/components.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_optim::problems {

// Eigenvalues this far below the largest (columns at unit information) are directions
// the rows leave free: the rounding of a Jacobian that is singular in exact arithmetic
// reaches about 1e-16.
inline constexpr double kUndetermined = 1e-15;

// One stored entry of a parameter block.
struct JudgedEntry {
  ir::ParamId block;
  std::size_t index = 0;
};

// The standard deviation of each entry over its own absolute value at `solution` (the
// values of every block of `problem`, by name, as its initial-value map holds them):
// +inf where the rows leave it undetermined, 0 for an entry the problem holds fixed.
// Fails only as compiling the description fails (a solution that does not fit it).
error::Result<std::vector<double>> relative_deviations(
    const ir::ProblemIR& problem, const solver::ValueMap& solution, std::span<const JudgedEntry> entries,
    double pixel_floor, const solver::SolverComponents& components = residuals::nlls_components());

// The entries fx and fy of each of these intrinsics blocks ([fx, fy, cx, cy]).
std::vector<JudgedEntry> focal_entries(std::span<const ir::ParamId> intrinsics_blocks);

// Per camera the larger of its two deviations from `relative_deviations` of
// `focal_entries` (fx, fy of each camera in turn).
std::vector<double> larger_per_camera(std::span<const double> focal_deviations);

// The larger of the deviations of fx and fy of the one camera of a planar reprojection
// description whose initial values are a solution.
error::Result<double> single_camera_focal_deviation(const PlanarReprojectionIr& built, double pixel_floor);

// The same for every camera (`blocks`) of a multi-camera description whose initial
// values are a solution, in camera order.
error::Result<std::vector<double>> multicam_focal_deviations(const ir::ProblemIR& problem,
                                                             const solver::ValueMap& solution,
                                                             const MultiCamBlockIds& blocks, double pixel_floor);

}  // namespace lumetra_optim::problems
