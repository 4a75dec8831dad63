/*
 * Maps the hand-eye calibration's structs to Python dict keys, so that one table per struct serves
 * the conversion. A config or an input comes in through its table, and the result goes out through
 * the export table; nested members are converted by the tables of their own types. Each table is a
 * function-local static, built on the first call and then shared, so the returned reference stays
 * valid until the program's static objects are destroyed.
 */
#include "python/records/handeye.hpp"

namespace lumetra_python {

using lumetra_pipeline::planar::HandeyeMeta;
using lumetra_pipeline::planar::SingleCamHandeyeConfig;
using lumetra_pipeline::planar::SingleCamHandeyeExport;
using lumetra_pipeline::planar::SingleCamHandeyeInput;

const Record<HandeyeMeta>& Describe<HandeyeMeta>::get() {
  // Unlike the rig's robot-pose metadata, no "robot_pose" alias.
  static const auto table =
      Record<HandeyeMeta>("HandeyeMeta").field("base_se3_gripper", &HandeyeMeta::base_se3_gripper);
  return table;
}

// An empty list of views passes this table, which sets no minimum; a missing "views" key does not.
const Record<SingleCamHandeyeInput>& Describe<SingleCamHandeyeInput>::get() {
  static const auto table =
      Record<SingleCamHandeyeInput>("SingleCamHandeyeInput").field("views", &SingleCamHandeyeInput::views);
  return table;
}

// No key has a default, so a payload with three of the four fails instead of running on a guessed
// setting. A new member added here becomes required of existing callers.
const Record<SingleCamHandeyeConfig>& Describe<SingleCamHandeyeConfig>::get() {
  static const auto table = Record<SingleCamHandeyeConfig>("SingleCamHandeyeConfig")
                                .field("intrinsics", &SingleCamHandeyeConfig::intrinsics)
                                .field("handeye_init", &SingleCamHandeyeConfig::handeye_init)
                                .field("solver", &SingleCamHandeyeConfig::solver)
                                .field("robot_poses", &SingleCamHandeyeConfig::robot_poses)
                                .reject_unknown();
  return table;
}

// The keys of both hand-eye modes are listed together, and a pose that the mode does not use is
// written as None, so readers find the same pose keys in either mode. The manifest differs: when
// absent, its key is dropped.
const Record<SingleCamHandeyeExport>& Describe<SingleCamHandeyeExport>::get() {
  static const auto table =
      Record<SingleCamHandeyeExport>("SingleCamHandeyeExport")
          .field("kind", &SingleCamHandeyeExport::kind)
          .field("camera", &SingleCamHandeyeExport::camera)
          .field("handeye_mode", &SingleCamHandeyeExport::handeye_mode)
          .field("gripper_se3_camera", &SingleCamHandeyeExport::gripper_se3_camera)
          .field("camera_se3_base", &SingleCamHandeyeExport::camera_se3_base)
          .field("base_se3_target", &SingleCamHandeyeExport::base_se3_target)
          .field("gripper_se3_target", &SingleCamHandeyeExport::gripper_se3_target)
          .field("robot_deltas", &SingleCamHandeyeExport::robot_deltas)
          .field("mean_reproj_error", &SingleCamHandeyeExport::mean_reproj_error)
          .field("per_cam_reproj_errors", &SingleCamHandeyeExport::per_cam_reproj_errors)
          .field("per_feature_residuals", &SingleCamHandeyeExport::per_feature_residuals)
          .field("image_manifest", &SingleCamHandeyeExport::image_manifest, {.omit_when_absent = true});
  return table;
}

}  // namespace lumetra_python
