/*
 * Pairs payload keys with struct members for two laser-line calibrations: one that takes a
 * finished rig calibration as input, and a joint one that also handles the hand-eye part. Inputs
 * nest, so a device input leads to a dataset, then to views, with each level read by its own
 * table, and the joint views wrap the same per-view observation record. The configuration tables
 * reject unknown keys, while the input tables let them pass. As in the other record sources, each
 * table is a function-local static built on first use and shared by reference afterwards.
 */
#include "python/records/rig_laser.hpp"

namespace lumetra_python {

using lumetra_optim::problems::RigLaserlineDataset;
using lumetra_optim::problems::RigLaserlineView;
using lumetra_pipeline::laser::RigLaserlineDeviceConfig;
using lumetra_pipeline::laser::RigLaserlineDeviceExport;
using lumetra_pipeline::laser::RigLaserlineDeviceInput;
using lumetra_optim::problems::RigHandeyeLaserlinePerCamStats;
using lumetra_optim::problems::RigHandeyeLaserlineView;
using lumetra_pipeline::laser::RigHandeyeLaserlineBaConfig;
using lumetra_pipeline::laser::RigHandeyeLaserlineConfig;
using lumetra_pipeline::laser::RigHandeyeLaserlineExport;
using lumetra_pipeline::laser::RigHandeyeLaserlineInput;

// The two lists are separate so that a camera can contribute to one and not the other. With two
// cameras, "cameras": [view, None] beside "laser_pixels": [None, [[10, 20]]] is a valid payload:
// the first camera saw the target, the second only the laser. None keeps the slot occupied;
// dropping the entry would move later cameras to the wrong index.
const Record<RigLaserlineView>& Describe<RigLaserlineView>::get() {
  static const auto table = Record<RigLaserlineView>("RigLaserlineView")
                                .field("cameras", &RigLaserlineView::cameras)
                                .field("laser_pixels", &RigLaserlineView::laser_pixels);
  return table;
}

// The camera count is stated by the caller and not derived from the views. A dataset with
// "num_cameras" 2 whose views hold one slot therefore converts without complaint at this point,
// and the mismatch surfaces only when the problem type examines it.
const Record<RigLaserlineDataset>& Describe<RigLaserlineDataset>::get() {
  static const auto table = Record<RigLaserlineDataset>("RigLaserlineDataset")
                                .field("views", &RigLaserlineDataset::views)
                                .field("num_cameras", &RigLaserlineDataset::num_cameras);
  return table;
}

// "upstream" goes through the RigUpstreamCalibration table of the rig records, so its five keys
// are demanded here too. "initial_planes_cam" is a plain field because its optional member type
// already lets the key be missing.
const Record<RigLaserlineDeviceInput>& Describe<RigLaserlineDeviceInput>::get() {
  static const auto table = Record<RigLaserlineDeviceInput>("RigLaserlineDeviceInput")
                                .field("dataset", &RigLaserlineDeviceInput::dataset)
                                .field("upstream", &RigLaserlineDeviceInput::upstream)
                                .field("initial_planes_cam", &RigLaserlineDeviceInput::initial_planes_cam);
  return table;
}

// Neither key has a fallback, so the residual type is always an explicit choice of the caller. A
// misspelt key fails instead of leaving a setting unset.
const Record<RigLaserlineDeviceConfig>& Describe<RigLaserlineDeviceConfig>::get() {
  static const auto table = Record<RigLaserlineDeviceConfig>("RigLaserlineDeviceConfig")
                                .field("solver", &RigLaserlineDeviceConfig::solver)
                                .field("laser_residual_type", &RigLaserlineDeviceConfig::laser_residual_type)
                                .reject_unknown();
  return table;
}

// Two keys vanish when they have no value, "sensors" and "image_manifest". The joint export
// further down keeps "sensors" and writes None, so code that handles both results must accept a
// missing key as well as a None.
const Record<RigLaserlineDeviceExport>& Describe<RigLaserlineDeviceExport>::get() {
  using E = RigLaserlineDeviceExport;
  static const auto table = Record<E>("RigLaserlineDeviceExport")
                                .field("kind", &E::kind)
                                .field("laser_planes_rig", &E::laser_planes_rig)
                                .field("laser_planes_cam", &E::laser_planes_cam)
                                .field("per_camera_stats", &E::per_camera_stats)
                                .field("cameras", &E::cameras)
                                .field("sensors", &E::sensors, {.omit_when_absent = true})
                                .field("cam_se3_rig", &E::cam_se3_rig)
                                .field("rig_se3_target", &E::rig_se3_target)
                                .field("mean_reproj_error", &E::mean_reproj_error)
                                .field("per_feature_residuals", &E::per_feature_residuals)
                                .field("image_manifest", &E::image_manifest, {.omit_when_absent = true});
  return table;
}

// The image data sits one level down, under "obs", in the same form as a view of the plain rig
// dataset; "meta" adds the robot pose that belongs to it. Keeping them apart lets both
// calibrations share one view table.
const Record<RigHandeyeLaserlineView>& Describe<RigHandeyeLaserlineView>::get() {
  static const auto table = Record<RigHandeyeLaserlineView>("RigHandeyeLaserlineView")
                                .field("obs", &RigHandeyeLaserlineView::obs)
                                .field("meta", &RigHandeyeLaserlineView::meta);
  return table;
}

// Flatter than the device input: views and camera count stand at the top with no "dataset" level,
// and there are no keys for an upstream calibration or starting planes.
const Record<RigHandeyeLaserlineInput>& Describe<RigHandeyeLaserlineInput>::get() {
  static const auto table = Record<RigHandeyeLaserlineInput>("RigHandeyeLaserlineInput")
                                .field("views", &RigHandeyeLaserlineInput::views)
                                .field("num_cameras", &RigHandeyeLaserlineInput::num_cameras);
  return table;
}

// Having no defaults means that a forgotten weight or loss is reported and not replaced by a
// hidden value. The flags are worded as "fix_...", the opposite sense of the "refine_..." flags in
// HandeyeBaConfig, so a setting carried over from there has to be inverted: "refine_scheimpflug"
// false corresponds to "fix_scheimpflug" true.
const Record<RigHandeyeLaserlineBaConfig>& Describe<RigHandeyeLaserlineBaConfig>::get() {
  using C = RigHandeyeLaserlineBaConfig;
  static const auto table = Record<C>("RigHandeyeLaserlineBaConfig")
                                .field("solver", &C::solver)
                                .field("laser_residual_type", &C::laser_residual_type)
                                .field("calib_loss", &C::calib_loss)
                                .field("laser_loss", &C::laser_loss)
                                .field("calib_weight", &C::calib_weight)
                                .field("laser_weight", &C::laser_weight)
                                .field("default_camera_fix", &C::default_camera_fix)
                                .field("fix_scheimpflug", &C::fix_scheimpflug)
                                .field("fix_handeye", &C::fix_handeye)
                                .field("fix_target_ref", &C::fix_target_ref)
                                .field("robot_poses", &C::robot_poses)
                                .reject_unknown();
  return table;
}

// One sub-record for each stage, with settings kept inside the stage they belong to. The check for
// unknown keys at this level sees just the three stage names, so a "solver" placed here by mistake
// is refused instead of being ignored; keys within a stage are judged by the table of that stage.
const Record<RigHandeyeLaserlineConfig>& Describe<RigHandeyeLaserlineConfig>::get() {
  using C = RigHandeyeLaserlineConfig;
  static const auto table = Record<C>("RigHandeyeLaserlineConfig")
                                .field("handeye", &C::handeye)
                                .field("laserline_init", &C::laserline_init)
                                .field("joint_ba", &C::joint_ba)
                                .reject_unknown();
  return table;
}

// Pixel and metre figures stand side by side, and the key suffix is the only sign of the unit in
// the payload. The laser error has a mean and a maximum in both units but a histogram in metres
// alone. Key and member pointer are matched by hand, so crossing an "_m" with a "_px" member of
// the same type would compile and report the wrong unit.
const Record<RigHandeyeLaserlinePerCamStats>& Describe<RigHandeyeLaserlinePerCamStats>::get() {
  using S = RigHandeyeLaserlinePerCamStats;
  static const auto table = Record<S>("RigHandeyeLaserlinePerCamStats")
                                .field("mean_reproj_error_px", &S::mean_reproj_error_px)
                                .field("reproj_count", &S::reproj_count)
                                .field("max_reproj_error_px", &S::max_reproj_error_px)
                                .field("reproj_histogram_px", &S::reproj_histogram_px)
                                .field("mean_laser_err_m", &S::mean_laser_err_m)
                                .field("max_laser_err_m", &S::max_laser_err_m)
                                .field("laser_histogram_m", &S::laser_histogram_m)
                                .field("mean_laser_err_px", &S::mean_laser_err_px)
                                .field("max_laser_err_px", &S::max_laser_err_px)
                                .field("laser_count", &S::laser_count);
  return table;
}

// The keys are those of RigHandeyeExport plus three for the laser: "laser_planes_rig",
// "laser_planes_cam" and "per_camera_stats". A key renamed in one of the two tables should be
// renamed in the other, or consumers that treat the results alike will break. Nothing is defaulted
// here, unlike in RigHandeyeExport, because a default matters only when reading.
const Record<RigHandeyeLaserlineExport>& Describe<RigHandeyeLaserlineExport>::get() {
  using E = RigHandeyeLaserlineExport;
  // Only "image_manifest" is dropped when absent. The other optional entries keep their keys, so a
  // consumer can index them directly and compare with None.
  static const auto table = Record<E>("RigHandeyeLaserlineExport")
                                .field("kind", &E::kind)
                                .field("laser_planes_rig", &E::laser_planes_rig)
                                .field("laser_planes_cam", &E::laser_planes_cam)
                                .field("per_camera_stats", &E::per_camera_stats)
                                .field("cameras", &E::cameras)
                                .field("sensors", &E::sensors)
                                .field("cam_se3_rig", &E::cam_se3_rig)
                                .field("rig_se3_target", &E::rig_se3_target)
                                .field("handeye_mode", &E::handeye_mode)
                                .field("gripper_se3_rig", &E::gripper_se3_rig)
                                .field("rig_se3_base", &E::rig_se3_base)
                                .field("base_se3_target", &E::base_se3_target)
                                .field("gripper_se3_target", &E::gripper_se3_target)
                                .field("robot_deltas", &E::robot_deltas)
                                .field("mean_reproj_error", &E::mean_reproj_error)
                                .field("per_cam_reproj_errors", &E::per_cam_reproj_errors)
                                .field("per_feature_residuals", &E::per_feature_residuals)
                                .field("image_manifest", &E::image_manifest, {.omit_when_absent = true});
  return table;
}

}  // namespace lumetra_python
