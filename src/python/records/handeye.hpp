// Payload tables of the single-camera hand-eye calibration.
//
//   HandeyeMeta             {"base_se3_gripper": Iso3}, required, no other name; other
//                           keys ignored.
//   SingleCamHandeyeInput   {"views": [View with HandeyeMeta, ...]}; other keys ignored.
//   SingleCamHandeyeConfig  {"intrinsics", "handeye_init", "solver", "robot_poses"}:
//                           all four required, unknown keys rejected; each nested record
//                           requires every key of its own.
//   SingleCamHandeyeExport  {"kind", "camera", "handeye_mode", "gripper_se3_camera",
//                           "camera_se3_base", "base_se3_target", "gripper_se3_target",
//                           "robot_deltas", "mean_reproj_error", "per_cam_reproj_errors",
//                           "per_feature_residuals", "image_manifest" (left out when
//                           absent)}: the pose fields of the other mode and absent
//                           corrections are written as None.
#pragma once

#include "pipeline/planar/handeye_problem.hpp"
#include "python/convert.hpp"
#include "python/records/camera.hpp"
#include "python/records/config.hpp"
#include "python/records/core.hpp"
#include "python/records/manifest.hpp"
#include "python/records/residual.hpp"
#include "python/records/solver.hpp"
#include "python/records/view.hpp"

namespace lumetra_python {

template <>
struct Describe<lumetra_pipeline::planar::HandeyeMeta> {
  static const Record<lumetra_pipeline::planar::HandeyeMeta>& get();
};

template <>
struct Describe<lumetra_pipeline::planar::SingleCamHandeyeInput> {
  static const Record<lumetra_pipeline::planar::SingleCamHandeyeInput>& get();
};

template <>
struct Describe<lumetra_pipeline::planar::SingleCamHandeyeConfig> {
  static const Record<lumetra_pipeline::planar::SingleCamHandeyeConfig>& get();
};

template <>
struct Describe<lumetra_pipeline::planar::SingleCamHandeyeExport> {
  static const Record<lumetra_pipeline::planar::SingleCamHandeyeExport>& get();
};

}  // namespace lumetra_python
