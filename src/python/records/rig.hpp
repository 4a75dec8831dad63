// Payload tables of the rig pipelines' records.
//
//   SensorMode                      tagged by "kind": "Pinhole" (other keys ignored) or
//                                   "Scheimpflug" with its six settings, each optional,
//                                   other keys ignored; read through the neutral form,
//                                   so also ["Scheimpflug", init_tilt_x, ...] by
//                                   position. Read only.
//   RigExtrinsicsConfig             {"intrinsics", "sensor" (default Pinhole), "rig",
//                                   "solver"}; unknown keys rejected. Read only.
//   RigExtrinsicsExport             {"kind", "cameras", "sensors" (None for pinhole
//                                   rigs), "cam_se3_rig", "rig_se3_target",
//                                   "mean_reproj_error", "per_cam_reproj_errors",
//                                   "per_feature_residuals", "image_manifest" (left out
//                                   when absent)}.
//   RigHandeyeConfig                {"intrinsics", "manual_init" (optional), "sensor"
//                                   (default Pinhole), "rig", "handeye_init", "solver",
//                                   "handeye_ba"}; unknown keys rejected. Read only.
//   HandeyeBaConfig                 {"robot_poses", "refine_cam_se3_rig",
//                                   "refine_scheimpflug" (default false)}; unknown keys
//                                   rejected. Read only.
//   RigHandeyeIntrinsicsManualInit  {"per_cam_intrinsics", "per_cam_distortion",
//                                   "per_cam_sensors"}, each optional (None is absent);
//                                   unknown keys ignored. Read only.
//   RigHandeyeExport                {"kind", "cameras", "sensors", "cam_se3_rig",
//                                   "rig_se3_target", "handeye_mode",
//                                   "gripper_se3_rig", "rig_se3_base",
//                                   "base_se3_target", "gripper_se3_target",
//                                   "robot_deltas", "mean_reproj_error",
//                                   "per_cam_reproj_errors", "per_feature_residuals",
//                                   "image_manifest" (left out when absent)}. Read
//                                   back too: `rig_se3_target` defaults to [] and
//                                   `per_feature_residuals` to empty residuals, the
//                                   optional fields to absent; unknown keys ignored;
//                                   no relation between fields is checked.
//   RigUpstreamCalibration          {"intrinsics", "distortion", "sensors",
//                                   "cam_se3_rig", "rig_se3_target"}, all required.
#pragma once

#include "pipeline/rig/extrinsics_problem.hpp"
#include "pipeline/rig/handeye_problem.hpp"
#include "pipeline/rig/sensor_mode.hpp"
#include "python/convert.hpp"
#include "python/records/camera.hpp"
#include "python/records/config.hpp"
#include "python/records/core.hpp"
#include "python/records/manifest.hpp"
#include "python/records/residual.hpp"
#include "python/records/scheimpflug.hpp"
#include "python/records/solver.hpp"

namespace lumetra_python {

template <>
struct Describe<lumetra_pipeline::rig::ScheimpflugMode> {
  static const Record<lumetra_pipeline::rig::ScheimpflugMode>& get();
};

template <>
struct Describe<lumetra_pipeline::rig::SensorMode> {
  static const TaggedEnum<lumetra_pipeline::rig::SensorMode>& get();
};

template <>
struct Describe<lumetra_pipeline::rig::RigExtrinsicsConfig> {
  static const Record<lumetra_pipeline::rig::RigExtrinsicsConfig>& get();
};

template <>
struct Describe<lumetra_pipeline::rig::RigExtrinsicsExport> {
  static const Record<lumetra_pipeline::rig::RigExtrinsicsExport>& get();
};

template <>
struct Describe<lumetra_pipeline::rig::HandeyeBaConfig> {
  static const Record<lumetra_pipeline::rig::HandeyeBaConfig>& get();
};

template <>
struct Describe<lumetra_pipeline::rig::RigHandeyeIntrinsicsManualInit> {
  static const Record<lumetra_pipeline::rig::RigHandeyeIntrinsicsManualInit>& get();
};

template <>
struct Describe<lumetra_pipeline::rig::RigHandeyeConfig> {
  static const Record<lumetra_pipeline::rig::RigHandeyeConfig>& get();
};

template <>
struct Describe<lumetra_pipeline::rig::RigHandeyeExport> {
  static const Record<lumetra_pipeline::rig::RigHandeyeExport>& get();
};

template <>
struct Describe<lumetra_pipeline::RigUpstreamCalibration> {
  static const Record<lumetra_pipeline::RigUpstreamCalibration>& get();
};

}  // namespace lumetra_python
