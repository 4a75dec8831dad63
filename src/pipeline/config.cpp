/*
 * Turns configuration records into options for the linear and optimization layers, looks up export
 * names and checks prior sigmas. Both converters overwrite some fields of default-constructed
 * options, so the rest keep their defaults.
 */
#include "pipeline/config.hpp"

#include "core/fault.hpp"

namespace lumetra_pipeline {

std::string_view name(ExportKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A cast can yield a kind without a table row; a negative one wraps to a huge index, so one
  // comparison covers both ends.
  if (index >= std::size(kExportKindNames)) lumetra_core::fault("export kind {} out of range", static_cast<int>(kind));
  return kExportKindNames[index].name;
}

lumetra_linear::IterativeIntrinsicsOptions iterative_intrinsics_options(const IntrinsicsInitConfig& init,
                                                                       std::optional<std::uint64_t> init_iterations) {
  lumetra_linear::IterativeIntrinsicsOptions options;
  options.distortion_fit.iters = 8;
  options.distortion_fit.fix_tangential = init.fix_tangential;
  options.distortion_fit.fix_k3 = init.fix_k3;
  options.iterations = init_iterations.value_or(init.init_iterations);
  options.zero_skew = init.zero_skew;
  return options;
}

lumetra_optim::solver::BackendSolveOptions backend_options(const SolverConfig& solver,
                                                           std::optional<std::uint64_t> max_iters,
                                                           std::optional<std::uint64_t> verbosity) {
  lumetra_optim::solver::BackendSolveOptions options;
  // An override of 0 counts as given: `value_or` falls back only when the optional is absent, so 0
  // replaces a configured 50.
  options.max_iters = max_iters.value_or(solver.max_iters);
  options.verbosity = verbosity.value_or(solver.verbosity);
  return options;
}

error::Result<void> check_robot_pose_sigmas(const RobotPoseConfig& robot_poses) {
  // Written as "not above zero" so that a NaN is refused too.
  if (!(robot_poses.rot_sigma > 0.0)) {
    return std::unexpected(error::Error::invalid_input("robot_rot_sigma must be positive"));
  }
  // Reached only after the rotation sigma passes, so two bad sigmas report the rotation one.
  if (!(robot_poses.trans_sigma > 0.0)) {
    return std::unexpected(error::Error::invalid_input("robot_trans_sigma must be positive"));
  }
  return {};
}

}  // namespace lumetra_pipeline
