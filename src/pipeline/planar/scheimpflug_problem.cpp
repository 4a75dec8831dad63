/*
 * Gathers the stored initial values into one starting point, rejects unusable views and zero
 * iteration counts, and builds the export from the refined output.
 */
#include "pipeline/planar/scheimpflug_problem.hpp"

#include <utility>

#include "pipeline/planar/family.hpp"

namespace lumetra_pipeline::planar {

std::optional<ScheimpflugIntrinsicsState::InitialValues> ScheimpflugIntrinsicsState::initial_values() const {
  // All four parts are required: unlike in `PlanarState`, a missing distortion is not taken as
  // zeros but leaves no starting point.
  if (!initial_intrinsics || !initial_distortion || !initial_sensor || !initial_poses) return std::nullopt;
  // The values are copies, so later writes to the state do not reach them.
  return InitialValues{.distortion = *initial_distortion,
                       .sensor = *initial_sensor,
                       .intrinsics = *initial_intrinsics,
                       .poses = *initial_poses};
}

Result<void> ScheimpflugIntrinsicsProblem::validate_input(const Input& input) {
  return check_planar_views(input.views, "need >= 4");
}

Result<void> ScheimpflugIntrinsicsProblem::validate_config(const Config& config) {
  // Tested before the solver's cap: with both at 0 the error names init_iterations.
  if (config.init.init_iterations == 0) {
    return std::unexpected(error::Error::invalid_input("init_iterations must be positive"));
  }
  if (config.solver.max_iters == 0) return std::unexpected(error::Error::invalid_input("max_iters must be positive"));
  return {};
}

Result<ScheimpflugIntrinsicsExport> ScheimpflugIntrinsicsProblem::export_(const Input& input, const Output& output,
                                                                          const Config&) {
  return single_camera_export<ScheimpflugIntrinsicsExport>(input, output);
}

}  // namespace lumetra_pipeline::planar
