/*
 * Describes the planar-intrinsics calibration to Python: the settings it reads, the parameters it
 * solves for and the export that wraps them with a report and errors. The export reaches the
 * params table through its "params" member. As the tables are static locals, each is built on
 * first use and shared by later calls.
 */
#include "python/records/planar.hpp"

namespace lumetra_python {

using lumetra_optim::ir::DistortionKind;
using lumetra_optim::problems::PlanarIntrinsicsParams;
using lumetra_pipeline::planar::PlanarIntrinsicsConfig;
using lumetra_pipeline::planar::PlanarIntrinsicsExport;

// The default and the strict key check work together: leaving out "distortion_model" selects
// BrownConrady5, but a misspelt key is rejected, so it cannot fall back to that default unnoticed.
const Record<PlanarIntrinsicsConfig>& Describe<PlanarIntrinsicsConfig>::get() {
  static const auto table =
      Record<PlanarIntrinsicsConfig>("PlanarIntrinsicsConfig")
          .field("init", &PlanarIntrinsicsConfig::init)
          .field("solver", &PlanarIntrinsicsConfig::solver)
          .defaulted("distortion_model", &PlanarIntrinsicsConfig::distortion_model, DistortionKind::BrownConrady5)
          .field("fix_camera", &PlanarIntrinsicsConfig::fix_camera)
          // Indices name views, so their order carries nothing and a set will do.
          .field("fix_poses", &PlanarIntrinsicsConfig::fix_poses, {.accept_sets = true})
          .reject_unknown();
  return table;
}

// Iso3 has no index of its own, so a pose is identified by its place in the list; that is why sets
// are not enabled here, unlike for "fix_poses".
const Record<PlanarIntrinsicsParams>& Describe<PlanarIntrinsicsParams>::get() {
  static const auto table = Record<PlanarIntrinsicsParams>("PlanarIntrinsicsParams")
                                .field("camera", &PlanarIntrinsicsParams::camera)
                                .field("camera_se3_target", &PlanarIntrinsicsParams::camera_se3_target);
  return table;
}

// Only the manifest may vanish from the written dict. The remaining keys are plain fields, so a
// reader can look them up without testing for them first.
const Record<PlanarIntrinsicsExport>& Describe<PlanarIntrinsicsExport>::get() {
  static const auto table =
      Record<PlanarIntrinsicsExport>("PlanarIntrinsicsExport")
          .field("kind", &PlanarIntrinsicsExport::kind)
          .field("params", &PlanarIntrinsicsExport::params)
          .field("report", &PlanarIntrinsicsExport::report)
          .field("mean_reproj_error", &PlanarIntrinsicsExport::mean_reproj_error)
          .field("per_cam_reproj_errors", &PlanarIntrinsicsExport::per_cam_reproj_errors)
          .field("per_feature_residuals", &PlanarIntrinsicsExport::per_feature_residuals)
          .field("image_manifest", &PlanarIntrinsicsExport::image_manifest, {.omit_when_absent = true});
  return table;
}

}  // namespace lumetra_python
