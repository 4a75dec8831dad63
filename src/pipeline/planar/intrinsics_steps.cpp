#include "pipeline/planar/intrinsics_steps.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/numfmt.hpp"
#include "pipeline/init_source.hpp"
#include "pipeline/planar/family.hpp"

namespace lumetra_pipeline::planar {

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::CameraParams;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::Iso3;
using lumetra_core::numfmt::Num;
using lumetra_optim::ir::DistortionKind;
namespace problems = lumetra_optim::problems;

// The initial camera of a distortion model other than Brown–Conrady, seeded from the
// Brown–Conrady estimate; Brown–Conrady itself needs none (the state's own fields
// describe it).
std::optional<CameraParams> initial_camera_for(DistortionKind model, const FxFyCxCySkew& k,
                                    const BrownConrady5& d) {
  if (model == DistortionKind::BrownConrady5) return std::nullopt;
  CameraParams camera;
  camera.intrinsics = k;
  camera.distortion = distortion_from_brown_conrady(model, d);
  return camera;
}

// A failure of the init step: logged with the error's display text.
template <class T>
Result<T> init_failed(PlanarSession& session, error::Error e) {
  session.log_failure("init", e.to_string());
  return std::unexpected(std::move(e));
}

}  // namespace

Result<PlanarInitResult> step_init_with_seed(PlanarSession& session, PlanarManualInit seed,
                                             std::optional<std::uint64_t> init_iterations) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  const lumetra_core::PlanarDataset& input = *session.input();
  const PlanarIntrinsicsConfig& config = session.config();
  const std::size_t num_views = input.views.size();

  std::vector<std::string> manual;
  std::vector<std::string> automatic;
  FxFyCxCySkew intrinsics;
  BrownConrady5 distortion;
  std::vector<Eigen::Matrix3d> homographies;
  // The closed-form estimate, made only when the intrinsics are not given.
  std::optional<PlanarBootstrap> boot;

  if (seed.intrinsics) {
    manual.emplace_back("intrinsics");
    intrinsics = *seed.intrinsics;
    // Computed even when the poses are given: the state keeps them, and a view the
    // homography cannot handle is worth reporting before any refinement.
    auto hs = estimate_view_homographies(input.views);
    if (!hs) return init_failed<PlanarInitResult>(session, std::move(hs.error()));
    homographies = std::move(*hs);
  } else {
    automatic.emplace_back("intrinsics");
    auto estimated = planar_bootstrap(
        input, iterative_intrinsics_options(config.init, init_iterations));
    if (!estimated) return init_failed<PlanarInitResult>(session, std::move(estimated.error()));
    boot = std::move(*estimated);
    intrinsics = boot->intrinsics;
    homographies = std::move(boot->homographies);
  }

  if (seed.distortion) {
    manual.emplace_back("distortion");
    distortion = *seed.distortion;
  } else {
    automatic.emplace_back("distortion");
    // With given intrinsics nothing was estimated: no distortion at all.
    distortion = boot ? boot->distortion : BrownConrady5{};
  }

  std::vector<Iso3> poses;
  if (seed.poses) {
    auto given = take_manual_list(session, "init", "poses", std::move(*seed.poses), num_views, manual);
    if (!given) return std::unexpected(std::move(given.error()));
    poses = std::move(*given);
  } else if (boot) {
    automatic.emplace_back("poses");
    poses = std::move(boot->poses);
  } else {
    automatic.emplace_back("poses");
    auto recovered = recover_planar_poses_from_homographies(homographies, intrinsics);
    if (!recovered) return init_failed<PlanarInitResult>(session, std::move(recovered.error()));
    poses = std::move(*recovered);
  }

  PlanarState& state = session.state();
  state.initial_camera = initial_camera_for(config.distortion_model, intrinsics, distortion);
  state.homographies = std::move(homographies);
  state.initial_intrinsics = intrinsics;
  state.initial_distortion = distortion;
  state.initial_poses = poses;
  state.final_cost.reset();
  state.final_reproj_error.reset();
  state.final_num_iters.reset();

  session.log_success_with_notes(
      "init", fmt::format("fx={:.1}, fy={:.1}, cx={:.1}, cy={:.1} {}", Num{intrinsics.fx}, Num{intrinsics.fy},
                          Num{intrinsics.cx}, Num{intrinsics.cy}, format_init_source(manual, automatic)));
  return PlanarInitResult{.intrinsics = intrinsics, .distortion = distortion, .poses = std::move(poses)};
}

Result<PlanarOptimizeResult> step_optimize(PlanarSession& session, std::optional<std::uint64_t> max_iters,
                                           std::optional<std::uint64_t> verbosity) {
  if (auto ok = session.validate(); !ok) return std::unexpected(std::move(ok.error()));
  auto initial = session.state().initial_params();
  if (!initial) return std::unexpected(error::Error::not_available("initial params (call step_init first)"));
  const PlanarIntrinsicsConfig& config = session.config();

  problems::PlanarIntrinsicsSolveOptions solve_options;
  solve_options.robust_loss = config.solver.robust_loss;
  solve_options.fix_intrinsics = config.fix_camera.intrinsics;
  solve_options.fix_distortion = config.fix_camera.distortion;
  solve_options.fix_poses.assign(config.fix_poses.begin(), config.fix_poses.end());

  auto estimate = problems::optimize_planar_intrinsics(
      *session.input(), *initial, std::move(solve_options), backend_options(config.solver, max_iters, verbosity));
  if (!estimate) {
    session.log_failure("optimize", estimate.error().to_string());
    return std::unexpected(error::Error(std::move(estimate.error())));
  }

  const PlanarOptimizeResult result{.final_cost = estimate->report.final_cost,
                                    .mean_reproj_error = estimate->mean_reproj_error,
                                    .num_iters = static_cast<std::uint64_t>(estimate->report.num_iters)};
  PlanarState& state = session.state();
  state.final_cost = result.final_cost;
  state.final_reproj_error = result.mean_reproj_error;
  state.final_num_iters = result.num_iters;
  session.set_output(std::move(*estimate));
  session.log_success_with_notes(
      "optimize", fmt::format("cost={:.2e}, reproj_err={:.3}px", Num{result.final_cost}, Num{result.mean_reproj_error}));
  return result;
}

Result<void> run_calibration(PlanarSession& session) {
  if (auto init = step_init_with_seed(session, PlanarManualInit{}); !init) {
    return std::unexpected(std::move(init.error()));
  }
  if (auto optimized = step_optimize(session); !optimized) return std::unexpected(std::move(optimized.error()));
  return {};
}

}  // namespace lumetra_pipeline::planar
