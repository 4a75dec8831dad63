/*
 * Refines one camera's intrinsics and distortion together with a target pose per view, and reports
 * the mean pixel error of the result. The solve checks its input, builds the shared planar
 * description, runs the backend, then unpacks the blocks into a camera model and poses on which
 * the error is measured. Each step returns its error at once, so an estimate exists only when all
 * of them succeeded. The same option mapping serves the solve and the later rebuilding of the
 * problem at its solution, which keeps the two descriptions alike.
 */
#include "optim/problems/planar.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "optim/params.hpp"
#include "optim/problems/blocks.hpp"
#include "optim/problems/point_weights.hpp"
#include "optim/problems/reproj_stats.hpp"
#include "optim/problems/solved_camera.hpp"

namespace lumetra_optim::problems {

namespace {

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

}  // namespace

// ---------------------------------------------------------------------------------
// PlanarIntrinsicsParams

error::Result<PlanarIntrinsicsParams> PlanarIntrinsicsParams::create(
    lumetra_core::CameraParams camera, std::vector<lumetra_core::Iso3> camera_se3_target) {
  // The only check made here; whether the pose count matches the views can be tested only once the
  // views are known, in the solve.
  if (camera_se3_target.empty()) return std::unexpected(error::Error::insufficient_data(1, 0));
  return PlanarIntrinsicsParams{std::move(camera), std::move(camera_se3_target)};
}

// Builds the run-time parameter form with an identity sensor, the one kind of sensor the solve
// accepts, and leaves the check of the poses to `create`.
error::Result<PlanarIntrinsicsParams> PlanarIntrinsicsParams::from_pinhole(
    const lumetra_core::PinholeCamera& camera, std::vector<lumetra_core::Iso3> camera_se3_target) {
  lumetra_core::CameraParams params;
  params.projection = lumetra_core::Pinhole{};
  params.distortion = camera.dist;
  params.sensor = lumetra_core::IdentitySensor{};
  params.intrinsics = camera.k;
  return create(std::move(params), std::move(camera_se3_target));
}

error::Result<lumetra_core::PinholeCamera> PlanarIntrinsicsParams::pinhole_camera() const {
  lumetra_core::PinholeCamera out;
  // The intrinsics must hold FxFyCxCySkew: `std::get` throws for another alternative, unlike an
  // unsupported distortion, which is returned as an error.
  out.k = std::get<lumetra_core::FxFyCxCySkew>(camera.intrinsics);
  if (const auto* bc = std::get_if<lumetra_core::BrownConrady5>(&camera.distortion)) {
    out.dist = *bc;
  } else if (std::holds_alternative<lumetra_core::NoDistortion>(camera.distortion)) {
    out.dist = lumetra_core::BrownConrady5{};  // five zeros, iters 0
  } else {
    return std::unexpected(
        invalid(fmt::format("pinhole_camera() requires BrownConrady5 or None distortion, got Discriminant({})",
                            camera.distortion.index())));
  }
  return out;
}

lumetra_core::error::Result<lumetra_core::AnyCamera> PlanarIntrinsicsParams::build_camera() const {
  return camera.build();
}

// ---------------------------------------------------------------------------------
// The problem

PlanarReprojectionIrOptions planar_intrinsics_ir_options(const PlanarIntrinsicsSolveOptions& opts,
                                                         const lumetra_core::DistortionParams& distortion) {
  // Options not set here keep their defaults. The distortion kind must be stored before the fixed
  // indices are computed, because they depend on which coefficients that kind has.
  PlanarReprojectionIrOptions ir_opts;
  ir_opts.robust_loss = opts.robust_loss;
  ir_opts.camera.distortion = params::distortion_kind(distortion);
  ir_opts.camera.tilted_sensor = false;
  ir_opts.intrinsics_fixed = opts.fix_intrinsics.to_indices();
  ir_opts.distortion_fixed =
      distortion_fixed_indices(ir_opts.camera.distortion, opts.fix_distortion, ExtraDistortionTerms::Free);
  ir_opts.fixed_views = opts.fix_poses;
  return ir_opts;
}

error::Result<double> planar_mean_reproj_error(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                                               const lumetra_core::AnyCamera& camera,
                                               std::span<const lumetra_core::Iso3> camera_se3_target) {
  // A non-finite error is summed like any other: it shows in the mean instead of
  // being hidden.
  const auto [sum, count] = sum_planar_pixel_errors(views, camera, camera_se3_target, NonFiniteErrors::Count);
  // Guards the division below. Otherwise errors of 0.2, 0.4 and 0.6 pixels give 1.2 / 3 = 0.4,
  // whatever weights the points had in the solve.
  if (count == 0) return std::unexpected(no_valid_projections());
  return sum / static_cast<double>(count);
}

// Runs on the dataset's views with the default solver components; all checks happen in the call
// below.
error::Result<PlanarIntrinsicsEstimate> optimize_planar_intrinsics(
    const lumetra_core::PlanarDataset& dataset, const PlanarIntrinsicsParams& initial,
    PlanarIntrinsicsSolveOptions opts, const solver::BackendSolveOptions& backend_opts) {
  return optimize_planar_intrinsics_with_backend(dataset.views, initial, std::move(opts), backend_opts);
}

error::Result<PlanarIntrinsicsEstimate> optimize_planar_intrinsics_with_backend(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views, const PlanarIntrinsicsParams& initial,
    PlanarIntrinsicsSolveOptions opts, const solver::BackendSolveOptions& backend_opts,
    const solver::SolverComponents& components) {
  const std::size_t n = views.size();
  const lumetra_core::CameraParams& camera = initial.camera;

  // 1–3: input checks, in this order, before anything is built.
  if (!std::holds_alternative<lumetra_core::IdentitySensor>(camera.sensor)) {
    return std::unexpected(invalid(
        "planar intrinsics supports only the identity sensor; use a Scheimpflug problem type for tilted sensors"));
  }
  // The unpacking loop reads one initial pose for each view index, so the two counts must be
  // equal.
  if (initial.camera_se3_target.size() != n) {
    return std::unexpected(
        invalid(fmt::format("initial pose count {} != view count {}", initial.camera_se3_target.size(), n)));
  }
  // With 5 views, index 4 passes and index 5 is refused. The flags set after the solve are indexed
  // by these values without another check.
  for (std::size_t v : opts.fix_poses) {
    if (v >= n) return std::unexpected(invalid(fmt::format("fix_poses index {} out of range for {} views", v, n)));
  }

  // 4–5: description and initial values.
  const PlanarReprojectionIrOptions ir_opts = planar_intrinsics_ir_options(opts, camera.distortion);
  // Reached only after the input checks, so their messages come before any trouble with the
  // intrinsics type.
  const lumetra_core::FxFyCxCySkew& intrinsics = std::get<lumetra_core::FxFyCxCySkew>(camera.intrinsics);
  error::Result<PlanarReprojectionIr> built =
      build_planar_reprojection_ir(views, intrinsics, camera.distortion, initial.camera_se3_target, ir_opts);
  if (!built) return std::unexpected(std::move(built.error()));

  // 6–7: validate and solve (the backend validates first), divided by the mean weight.
  error::Result<solver::BackendSolution> solved = solve_with_weights(
      built->ir, built->initial, PointWeights::of_views(views), backend_opts, components);
  if (!solved) return std::unexpected(std::move(solved.error()));
  const SolvedBlocks solution(*solved);
  const PlanarBlockIds& ids = built->blocks;

  // 8: unpack.
  error::Result<lumetra_core::FxFyCxCySkew> solved_intrinsics = params::unpack_intrinsics(solution[ids.intrinsics]);
  if (!solved_intrinsics) return std::unexpected(std::move(solved_intrinsics.error()));
  // Unpacking only turns numbers back into a type; this separate check rejects a degenerate result
  // before a camera is built from it.
  if (auto e = check_solved_intrinsics(*solved_intrinsics)) return std::unexpected(std::move(*e));

  // Stays NoDistortion when the description has no "dist" block. Otherwise the coefficients are
  // unpacked with the same distortion kind they were described with, since their meaning depends
  // on it.
  lumetra_core::DistortionParams solved_distortion = lumetra_core::NoDistortion{};
  if (ids.distortion) {
    error::Result<params::DistortionVariant> unpacked =
        params::unpack_distortion_params(ir_opts.camera.distortion, solution[*ids.distortion]);
    if (!unpacked) return std::unexpected(std::move(unpacked.error()));
    solved_distortion = std::move(*unpacked);
  }

  // One flag per view makes repeats in `fix_poses` harmless: {2, 0, 2} with 4 views gives true,
  // false, true, false.
  std::vector<bool> pose_fixed(n, false);
  for (std::size_t v : opts.fix_poses) pose_fixed[v] = true;
  std::vector<lumetra_core::Iso3> solved_poses;
  solved_poses.reserve(n);
  for (std::size_t v = 0; v < n; ++v) {
    // The flag and the caller's pose go along with the block id so that a fixed view can return
    // the given pose instead of the one read from the solution.
    error::Result<lumetra_core::Iso3> pose = solution.pose(ids.poses[v], pose_fixed[v], initial.camera_se3_target[v]);
    if (!pose) return std::unexpected(std::move(pose.error()));
    solved_poses.push_back(*pose);
  }

  // 9: the refined camera model (an identity sensor always builds).
  lumetra_core::CameraParams solved_camera;
  solved_camera.projection = lumetra_core::Pinhole{};
  solved_camera.distortion = std::move(solved_distortion);
  // Copied from the input, which the first check has shown to be the identity sensor.
  solved_camera.sensor = camera.sensor;
  solved_camera.intrinsics = *solved_intrinsics;
  // The model is built, and the error measured on it, while `solved_camera` and `solved_poses` are
  // still whole; both are moved into the estimate afterwards.
  lumetra_core::error::Result<lumetra_core::AnyCamera> model = solved_camera.build();
  if (!model) return std::unexpected(error::Error(std::move(model.error())));

  // 10: mean reprojection error of the refined model.
  error::Result<double> mean = planar_mean_reproj_error(views, *model, solved_poses);
  // A solve that converged can still fail here, when its solution leaves no point to count.
  if (!mean) return std::unexpected(std::move(mean.error()));

  // 11: the estimate.
  error::Result<PlanarIntrinsicsParams> solved_params =
      PlanarIntrinsicsParams::create(std::move(solved_camera), std::move(solved_poses));
  // `create` fails only on an empty pose list, and `solved_poses` has one entry per view.
  if (!solved_params) return std::unexpected(std::move(solved_params.error()));
  return PlanarIntrinsicsEstimate{std::move(*solved_params), solved->report, *mean};
}

// Nothing is solved here: the description is built again with the solution in the place of the
// initial values. Of the solve's input rules only the intrinsics type is tested, so `solution` and
// `opts` should be ones that the solve accepted for these views.
error::Result<SolvedProblem> planar_intrinsics_solved(std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
                                                      const PlanarIntrinsicsParams& solution,
                                                      const PlanarIntrinsicsSolveOptions& opts) {
  const lumetra_core::CameraParams& camera = solution.camera;
  const auto* intrinsics = std::get_if<lumetra_core::FxFyCxCySkew>(&camera.intrinsics);
  // Tested through a pointer so that another intrinsics type becomes an error value instead of an
  // exception.
  if (intrinsics == nullptr) return std::unexpected(invalid("planar intrinsics needs fx, fy, cx, cy, skew"));
  error::Result<PlanarReprojectionIr> built =
      build_planar_reprojection_ir(views, *intrinsics, camera.distortion, solution.camera_se3_target,
                                   planar_intrinsics_ir_options(opts, camera.distortion));
  if (!built) return std::unexpected(std::move(built.error()));
  // The camera list has a single entry, the "cam" block. The residual weights are those the
  // builder wrote, without the solve's division by the mean weight.
  return SolvedProblem{std::move(built->ir), std::move(built->initial), {built->blocks.intrinsics}, nullptr};
}

}  // namespace lumetra_optim::problems
