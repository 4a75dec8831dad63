// Payload tables of the configuration records shared by the pipelines, the fix masks
// and the export kind.
//
// The five shared configurations reject keys they do not know and require every key;
// the masks ignore unknown keys (a misspelt flag surfaces as a missing one). Inside a
// record read through the neutral form (the rig sensor mode) a `DistortionFixMask` is
// read by the neutral rules: booleans must be bool, and a sequence of the five flags
// in declaration order is accepted as well.
#pragma once

#include "core/fix_mask.hpp"
#include "pipeline/config.hpp"
#include "python/convert.hpp"
#include "python/records/solver.hpp"

namespace lumetra_python {

// {"fx", "fy", "cx", "cy"}: any objects, by truth value.
template <>
struct Describe<lumetra_core::IntrinsicsFixMask> {
  static const Record<lumetra_core::IntrinsicsFixMask>& get();
};

// {"k1", "k2", "k3", "p1", "p2"}: any objects, by truth value.
template <>
struct Describe<lumetra_core::DistortionFixMask> {
  static const Record<lumetra_core::DistortionFixMask>& get();
};

// {"intrinsics": IntrinsicsFixMask, "distortion": DistortionFixMask}.
template <>
struct Describe<lumetra_core::CameraFixMask> {
  static const Record<lumetra_core::CameraFixMask>& get();
};

// {"max_iters", "verbosity", "robust_loss"}.
template <>
struct Describe<lumetra_pipeline::SolverConfig> {
  static const Record<lumetra_pipeline::SolverConfig>& get();
};

// {"init_iterations", "fix_k3", "fix_tangential", "zero_skew"}.
template <>
struct Describe<lumetra_pipeline::IntrinsicsInitConfig> {
  static const Record<lumetra_pipeline::IntrinsicsInitConfig>& get();
};

// {"handeye_mode", "min_motion_angle_deg"}.
template <>
struct Describe<lumetra_pipeline::HandeyeInitConfig> {
  static const Record<lumetra_pipeline::HandeyeInitConfig>& get();
};

// {"refine", "rot_sigma", "trans_sigma"}.
template <>
struct Describe<lumetra_pipeline::RobotPoseConfig> {
  static const Record<lumetra_pipeline::RobotPoseConfig>& get();
};

// {"reference_camera_idx", "refine_intrinsics_in_rig_ba"}.
template <>
struct Describe<lumetra_pipeline::RigConfig> {
  static const Record<lumetra_pipeline::RigConfig>& get();
};

// One of the eight export kind strings; written as that string.
template <>
struct Describe<lumetra_pipeline::ExportKind> {
  static const Enum<lumetra_pipeline::ExportKind>& get();
};

}  // namespace lumetra_python
