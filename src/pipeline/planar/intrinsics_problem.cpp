/*
 * Turns what the init step stored into the refinement's starting point, rejects unusable views and
 * zero iteration counts, and builds the export from a finished estimate.
 */
#include "pipeline/planar/intrinsics_problem.hpp"

#include <utility>

#include "pipeline/planar/family.hpp"

namespace lumetra_pipeline::planar {

using lumetra_core::BrownConrady5;
using lumetra_core::PinholeCamera;

std::optional<PlanarIntrinsicsParams> PlanarState::initial_params() const {
  if (!initial_poses) return std::nullopt;
  // Once this is set, `initial_intrinsics` and `initial_distortion` are not read, so changing them
  // alone does not move the start.
  if (initial_camera) {
    auto params = PlanarIntrinsicsParams::create(*initial_camera, *initial_poses);
    // A camera and poses that `create` rejects also give nothing, which `step_optimize` reports
    // just as if init had not run.
    if (!params) return std::nullopt;
    return std::move(*params);
  }
  if (!initial_intrinsics) return std::nullopt;
  PinholeCamera camera;
  camera.k = *initial_intrinsics;
  camera.dist = initial_distortion.value_or(BrownConrady5{});
  auto params = PlanarIntrinsicsParams::from_pinhole(camera, *initial_poses);
  if (!params) return std::nullopt;
  return std::move(*params);
}

Result<void> PlanarIntrinsicsProblem::validate_input(const Input& input) {
  return check_planar_views(input.views, "need >= 4 for homography");
}

Result<void> PlanarIntrinsicsProblem::validate_config(const Config& config) {
  // Tested first: with both counts at 0 the error names max_iters.
  if (config.solver.max_iters == 0) return std::unexpected(error::Error::invalid_input("max_iters must be positive"));
  if (config.init.init_iterations == 0) {
    return std::unexpected(error::Error::invalid_input("init_iterations must be positive"));
  }
  return {};
}

Result<PlanarIntrinsicsExport> PlanarIntrinsicsProblem::export_(const Input& input, const Output& output,
                                                                const Config&) {
  return single_camera_export<PlanarIntrinsicsExport>(input, output);
}

}  // namespace lumetra_pipeline::planar
