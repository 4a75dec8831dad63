// Payload tables of the rig laser-line records.
//
//   RigLaserlineView          {"cameras": [None | CorrespondenceView, ...],
//                             "laser_pixels": [None | [[u, v], ...], ...]}; both
//                             required, other keys ignored. Read only.
//   RigLaserlineDataset       {"views", "num_cameras"}; both required, other keys
//                             ignored; slot counts are checked by the problem type,
//                             not here. Read only.
//   RigLaserlineDeviceInput   {"dataset", "upstream" (RigUpstreamCalibration, see
//                             rig.hpp), "initial_planes_cam" (optional: absent or None
//                             means none)}; other keys ignored. Read only.
//   RigLaserlineDeviceConfig  {"solver", "laser_residual_type"}; both required,
//                             unknown keys rejected. Read only.
//   RigLaserlineDeviceExport  {"kind", "laser_planes_rig", "laser_planes_cam",
//                             "per_camera_stats", "cameras", "sensors" (left out when
//                             absent), "cam_se3_rig", "rig_se3_target",
//                             "mean_reproj_error", "per_feature_residuals",
//                             "image_manifest" (left out when absent)}. Written only.
//   RigHandeyeLaserlineView   {"obs": RigLaserlineView, "meta": RobotPoseMeta}; both
//                             required, other keys ignored. Read only.
//   RigHandeyeLaserlineInput  {"views", "num_cameras"}; both required, other keys
//                             ignored. Read only.
//   RigHandeyeLaserlineBaConfig  the eleven keys of the joint solve, all required,
//                             unknown keys rejected. Read only.
//   RigHandeyeLaserlineConfig {"handeye", "laserline_init", "joint_ba"}, all required,
//                             unknown keys rejected. Read only.
//   RigHandeyeLaserlinePerCamStats  the ten figures of one camera, histograms as
//                             tuples (the count of degenerate laser pixels stays
//                             inside the library). Written only.
//   RigHandeyeLaserlineExport {"kind", "laser_planes_rig", "laser_planes_cam",
//                             "per_camera_stats", "cameras", "sensors", "cam_se3_rig",
//                             "rig_se3_target", "handeye_mode", "gripper_se3_rig",
//                             "rig_se3_base", "base_se3_target", "gripper_se3_target",
//                             "robot_deltas", "mean_reproj_error",
//                             "per_cam_reproj_errors", "per_feature_residuals",
//                             "image_manifest" (left out when absent)}; the absent
//                             poses and corrections written as None. Written only.
#pragma once

#include "optim/problems/rig_laserline.hpp"
#include "pipeline/laser/joint_problem.hpp"
#include "pipeline/laser/rig_problem.hpp"
#include "python/convert.hpp"
#include "python/records/camera.hpp"
#include "python/records/config.hpp"
#include "python/records/core.hpp"
#include "python/records/laser.hpp"
#include "python/records/manifest.hpp"
#include "python/records/residual.hpp"
#include "python/records/rig.hpp"
#include "python/records/scheimpflug.hpp"
#include "python/records/solver.hpp"
#include "python/records/view.hpp"

namespace lumetra_python {

template <>
struct Describe<lumetra_optim::problems::RigLaserlineView> {
  static const Record<lumetra_optim::problems::RigLaserlineView>& get();
};

template <>
struct Describe<lumetra_optim::problems::RigLaserlineDataset> {
  static const Record<lumetra_optim::problems::RigLaserlineDataset>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::RigLaserlineDeviceInput> {
  static const Record<lumetra_pipeline::laser::RigLaserlineDeviceInput>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::RigLaserlineDeviceConfig> {
  static const Record<lumetra_pipeline::laser::RigLaserlineDeviceConfig>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::RigLaserlineDeviceExport> {
  static const Record<lumetra_pipeline::laser::RigLaserlineDeviceExport>& get();
};

template <>
struct Describe<lumetra_optim::problems::RigHandeyeLaserlineView> {
  static const Record<lumetra_optim::problems::RigHandeyeLaserlineView>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::RigHandeyeLaserlineInput> {
  static const Record<lumetra_pipeline::laser::RigHandeyeLaserlineInput>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::RigHandeyeLaserlineBaConfig> {
  static const Record<lumetra_pipeline::laser::RigHandeyeLaserlineBaConfig>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::RigHandeyeLaserlineConfig> {
  static const Record<lumetra_pipeline::laser::RigHandeyeLaserlineConfig>& get();
};

template <>
struct Describe<lumetra_optim::problems::RigHandeyeLaserlinePerCamStats> {
  static const Record<lumetra_optim::problems::RigHandeyeLaserlinePerCamStats>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::RigHandeyeLaserlineExport> {
  static const Record<lumetra_pipeline::laser::RigHandeyeLaserlineExport>& get();
};

}  // namespace lumetra_python
