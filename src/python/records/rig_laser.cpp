#include "python/records/rig_laser.hpp"

namespace lumetra_python::convert {

using lumetra_optim::problems::laserline_rig_bundle::RigLaserlineDataset;
using lumetra_optim::problems::laserline_rig_bundle::RigLaserlineView;
using lumetra_pipeline::rig_laserline_device::RigLaserlineDeviceConfig;
using lumetra_pipeline::rig_laserline_device::RigLaserlineDeviceExport;
using lumetra_pipeline::rig_laserline_device::RigLaserlineDeviceInput;

const Record<RigLaserlineView>& Describe<RigLaserlineView>::get() {
  static const auto table = Record<RigLaserlineView>("RigLaserlineView")
                                .field("cameras", &RigLaserlineView::cameras)
                                .field("laser_pixels", &RigLaserlineView::laser_pixels);
  return table;
}

const Record<RigLaserlineDataset>& Describe<RigLaserlineDataset>::get() {
  static const auto table = Record<RigLaserlineDataset>("RigLaserlineDataset")
                                .field("views", &RigLaserlineDataset::views)
                                .field("num_cameras", &RigLaserlineDataset::num_cameras);
  return table;
}

const Record<RigLaserlineDeviceInput>& Describe<RigLaserlineDeviceInput>::get() {
  static const auto table = Record<RigLaserlineDeviceInput>("RigLaserlineDeviceInput")
                                .field("dataset", &RigLaserlineDeviceInput::dataset)
                                .field("upstream", &RigLaserlineDeviceInput::upstream)
                                .field("initial_planes_cam", &RigLaserlineDeviceInput::initial_planes_cam);
  return table;
}

const Record<RigLaserlineDeviceConfig>& Describe<RigLaserlineDeviceConfig>::get() {
  static const auto table = Record<RigLaserlineDeviceConfig>("RigLaserlineDeviceConfig")
                                .field("solver", &RigLaserlineDeviceConfig::solver)
                                .field("laser_residual_type", &RigLaserlineDeviceConfig::laser_residual_type)
                                .reject_unknown();
  return table;
}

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

}  // namespace lumetra_python::convert
