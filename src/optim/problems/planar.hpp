// Planar intrinsics problem: refines the intrinsics and lens distortion of one camera
// with an untilted sensor, together with the pose of a planar target in every view, in
// one nonlinear least-squares solve started from closed-form values.
//
// The description is the shared planar reprojection description (planar_builder.hpp)
// without a sensor block: "cam" [fx, fy, cx, cy], "dist" (the model's coefficients;
// absent for a camera without distortion) and "pose/{v}" (camera_se3_target of view v),
// with one weighted reprojection residual per observed point.
//
// Fix masks. The intrinsics flags fix entries of "cam"; the five distortion flags fix
// the coefficients they name in whatever model the camera has, and the division lambda
// follows k1 (`distortion_fixed_indices` with the extra terms free). The terms only
// the richer models have (rational k4..k6, thin-prism s1..s4) are never fixed by a
// flag: the default configuration holds k3, and a rational model whose k4..k6 went
// with it would be Brown–Conrady in disguise. A view listed in fix_poses keeps its
// whole pose. A fixed parameter comes back exactly as it went in, bit for bit: the
// estimate carries the caller's own pose for a fixed view rather than a renormalised
// copy of it.
//
// The mean reprojection error is measured with the refined camera model, unweighted,
// over the points in front of the camera; a solution that leaves no point in front of
// the camera is an error, not a mean of zero. A degenerate solved camera
// (solved_camera.hpp) is a numerical error, checked before the mean is measured.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/camera.hpp"
#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/problems/determination.hpp"
#include "optim/problems/planar_builder.hpp"
#include "optim/residuals/components.hpp"
#include "optim/solver/backend.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_optim::problems {

// Initial values and solution of the planar intrinsics problem.
struct PlanarIntrinsicsParams {
  lumetra_core::CameraParams camera;
  std::vector<lumetra_core::Iso3> camera_se3_target;  // one per view, in view order

  // Fails with InsufficientData {need 1, got 0} on an empty pose list.
  static error::Result<PlanarIntrinsicsParams> create(lumetra_core::CameraParams camera,
                                                      std::vector<lumetra_core::Iso3> camera_se3_target);
  // Pinhole projection, the camera's Brown–Conrady distortion (iters included), identity
  // sensor and its intrinsics (skew included). Same failure as `create`.
  static error::Result<PlanarIntrinsicsParams> from_pinhole(const lumetra_core::PinholeCamera& camera,
                                                            std::vector<lumetra_core::Iso3> camera_se3_target);

  // The core's pinhole camera: Brown–Conrady copied with its iters, no distortion as
  // five zeros with iters 0; other models fail with InvalidInput naming the model's
  // variant index ("... got Discriminant(2)"). The sensor is not examined.
  error::Result<lumetra_core::PinholeCamera> pinhole_camera() const;
  // The run-time camera of the camera part (`CameraParams::build`).
  lumetra_core::error::Result<lumetra_core::AnyCamera> build_camera() const;

  bool operator==(const PlanarIntrinsicsParams&) const = default;
};

struct PlanarIntrinsicsSolveOptions {
  ir::RobustLoss robust_loss;                // applied to every reprojection residual
  lumetra_core::IntrinsicsFixMask fix_intrinsics;
  lumetra_core::DistortionFixMask fix_distortion;
  std::vector<std::size_t> fix_poses;        // view indices; repeats allowed
};

struct PlanarIntrinsicsEstimate {
  PlanarIntrinsicsParams params;
  solver::SolveReport report;
  double mean_reproj_error = 0.0;  // pixels, unweighted
};

// The planar reprojection options of this problem: the caller's loss and fix masks, no
// bounds, no sensor block, the distortion kind of `distortion`.
PlanarReprojectionIrOptions planar_intrinsics_ir_options(const PlanarIntrinsicsSolveOptions& opts,
                                                         const lumetra_core::DistortionParams& distortion);

// Checks (in this order, before anything is built): the sensor is identity; one
// initial pose per view; every fix_poses entry is a view index. Then builds, validates,
// solves with NllsBackend, unpacks and measures the mean reprojection error.
error::Result<PlanarIntrinsicsEstimate> optimize_planar_intrinsics(
    const lumetra_core::PlanarDataset& dataset, const PlanarIntrinsicsParams& initial,
    PlanarIntrinsicsSolveOptions opts, const solver::BackendSolveOptions& backend_opts);

// The same on a list of views, optionally with other solver components (tests).
error::Result<PlanarIntrinsicsEstimate> optimize_planar_intrinsics_with_backend(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views, const PlanarIntrinsicsParams& initial,
    PlanarIntrinsicsSolveOptions opts, const solver::BackendSolveOptions& backend_opts,
    const solver::SolverComponents& components = residuals::nlls_components());

// The problem that `opts` describes at a solution, as its judgement reads it
// (determination.hpp).
error::Result<SolvedProblem> planar_intrinsics_solved(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                                                      const PlanarIntrinsicsParams& solution,
                                                      const PlanarIntrinsicsSolveOptions& opts);

// Mean pixel distance between the observed points and the camera's projections of the
// target points under the paired poses (as many pairs as the shorter list), skipping
// points at or behind the camera. Fails with the core's InvalidInput "no valid
// projections for error computation" when no point is counted.
error::Result<double> planar_mean_reproj_error(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                                               const lumetra_core::AnyCamera& camera,
                                               std::span<const lumetra_core::Iso3> camera_se3_target);

}  // namespace lumetra_optim::problems
