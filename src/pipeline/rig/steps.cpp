#include "pipeline/rig/steps.hpp"

namespace lumetra_pipeline::rig {

problems::RigExtrinsicsSolveOptions rig_ba_solve_options(const lumetra_optim::ir::RobustLoss& loss,
                                                         bool refine_intrinsics, bool tilted,
                                                         std::size_t num_cameras, std::size_t reference) {
  problems::RigExtrinsicsSolveOptions out;
  out.robust_loss = loss;
  const bool held = !refine_intrinsics;
  out.default_camera_fix.intrinsics = {held, held, held, held};
  // k3 stays at its per-camera value either way: the rig adds no view that would
  // constrain it better. Behind a tilted sensor so do p1 and p2: a decentred lens,
  // a tilted sensor and a turned camera all move the image alike, and with the three
  // free together the camera's turn in the rig is lost by degrees.
  const bool tangential_held = held || tilted;
  out.default_camera_fix.distortion = {held, held, true, tangential_held, tangential_held};
  // The reference camera's pose defines the rig frame.
  out.fix_extrinsics.assign(num_cameras, false);
  if (reference < num_cameras) out.fix_extrinsics[reference] = true;
  return out;
}

}  // namespace lumetra_pipeline::rig
