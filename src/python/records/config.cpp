/*
 * Builds the tables that map Python configuration dicts to the fix masks and to the solver,
 * initialization, robot pose and rig settings, plus the table of export kind names. Each getter
 * constructs its table once, on first use, and returns a reference to it from then on. The setting
 * records end with reject_unknown() and the fix masks do not, so the two groups differ in how they
 * treat a key outside the table.
 */
#include "python/records/config.hpp"

#include <string>

namespace lumetra_python {

using lumetra_core::CameraFixMask;
using lumetra_core::DistortionFixMask;
using lumetra_core::IntrinsicsFixMask;
using namespace lumetra_pipeline;

// Skew has no entry here; zero_skew in IntrinsicsInitConfig is a separate setting.
const Record<IntrinsicsFixMask>& Describe<IntrinsicsFixMask>::get() {
  static const auto table = Record<IntrinsicsFixMask>("IntrinsicsFixMask")
                                .field("fx", &IntrinsicsFixMask::fx)
                                .field("fy", &IntrinsicsFixMask::fy)
                                .field("cx", &IntrinsicsFixMask::cx)
                                .field("cy", &IntrinsicsFixMask::cy);
  return table;
}

// The keys match the Brown–Conrady coefficient names. "iters" is absent because it is the Newton
// cap, not a coefficient.
const Record<DistortionFixMask>& Describe<DistortionFixMask>::get() {
  static const auto table = Record<DistortionFixMask>("DistortionFixMask")
                                .field("k1", &DistortionFixMask::k1)
                                .field("k2", &DistortionFixMask::k2)
                                .field("k3", &DistortionFixMask::k3)
                                .field("p1", &DistortionFixMask::p1)
                                .field("p2", &DistortionFixMask::p2);
  return table;
}

// "fx" or "k1" is not a key at this level; each belongs one level down, under "intrinsics" or
// "distortion".
const Record<CameraFixMask>& Describe<CameraFixMask>::get() {
  static const auto table = Record<CameraFixMask>("CameraFixMask")
                                .field("intrinsics", &CameraFixMask::intrinsics)
                                .field("distortion", &CameraFixMask::distortion);
  return table;
}

// Closing the key set means a misspelling such as "max_iter" is refused, instead of being dropped
// while the caller believes the limit was set.
const Record<SolverConfig>& Describe<SolverConfig>::get() {
  static const auto table = Record<SolverConfig>("SolverConfig")
                                .field("max_iters", &SolverConfig::max_iters)
                                .field("verbosity", &SolverConfig::verbosity)
                                .field("robust_loss", &SolverConfig::robust_loss)
                                .reject_unknown();
  return table;
}

// These flags are flat and separate from the fix masks: fix_tangential is one key, where
// DistortionFixMask lists p1 and p2 apart.
const Record<IntrinsicsInitConfig>& Describe<IntrinsicsInitConfig>::get() {
  static const auto table = Record<IntrinsicsInitConfig>("IntrinsicsInitConfig")
                                .field("init_iterations", &IntrinsicsInitConfig::init_iterations)
                                .field("fix_k3", &IntrinsicsInitConfig::fix_k3)
                                .field("fix_tangential", &IntrinsicsInitConfig::fix_tangential)
                                .field("zero_skew", &IntrinsicsInitConfig::zero_skew)
                                .reject_unknown();
  return table;
}

// The unit suffix is part of the key, so "min_motion_angle" without "_deg" counts as unknown.
const Record<HandeyeInitConfig>& Describe<HandeyeInitConfig>::get() {
  static const auto table = Record<HandeyeInitConfig>("HandeyeInitConfig")
                                .field("handeye_mode", &HandeyeInitConfig::handeye_mode)
                                .field("min_motion_angle_deg", &HandeyeInitConfig::min_motion_angle_deg)
                                .reject_unknown();
  return table;
}

// The table binds each key on its own and sets no rule between refine and the two sigmas.
const Record<RobotPoseConfig>& Describe<RobotPoseConfig>::get() {
  static const auto table = Record<RobotPoseConfig>("RobotPoseConfig")
                                .field("refine", &RobotPoseConfig::refine)
                                .field("rot_sigma", &RobotPoseConfig::rot_sigma)
                                .field("trans_sigma", &RobotPoseConfig::trans_sigma)
                                .reject_unknown();
  return table;
}

// Only the key is bound here; the table has no camera count to compare reference_camera_idx with.
const Record<RigConfig>& Describe<RigConfig>::get() {
  static const auto table = Record<RigConfig>("RigConfig")
                                .field("reference_camera_idx", &RigConfig::reference_camera_idx)
                                .field("refine_intrinsics_in_rig_ba", &RigConfig::refine_intrinsics_in_rig_ba)
                                .reject_unknown();
  return table;
}

// A plain Enum, not a TaggedEnum, so there is no "type" key. The spellings come from
// kExportKindNames, which is the place to change them.
const Enum<ExportKind>& Describe<ExportKind>::get() {
  static const auto table = Enum<ExportKind>("ExportKind").units(kExportKindNames);
  return table;
}

}  // namespace lumetra_python
