#include "pipeline/config.hpp"

#include "core/fault.hpp"

namespace lumetra_pipeline::config {

std::string_view name(ExportKind kind) {
  switch (kind) {
    case ExportKind::PlanarIntrinsics: return "planar_intrinsics";
    case ExportKind::ScheimpflugIntrinsics: return "scheimpflug_intrinsics";
    case ExportKind::SingleCamHandeye: return "single_cam_handeye";
    case ExportKind::LaserlineDevice: return "laserline_device";
    case ExportKind::RigExtrinsics: return "rig_extrinsics";
    case ExportKind::RigHandeye: return "rig_handeye";
    case ExportKind::RigLaserlineDevice: return "rig_laserline_device";
    case ExportKind::RigHandeyeLaserline: return "rig_handeye_laserline";
  }
  lumetra_core::fault("export kind {} out of range", static_cast<int>(kind));
}

}  // namespace lumetra_pipeline::config
