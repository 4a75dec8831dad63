/*
 * Pairs payload keys with struct members for the Scheimpflug intrinsics calibration: the
 * configuration going in, and the export with its nested parameters coming out. Each table is a
 * function-local static, built on the first get() and shared by reference from then on.
 */
#include "python/records/scheimpflug.hpp"

namespace lumetra_python {

using lumetra_optim::ir::DistortionKind;
using lumetra_optim::problems::ScheimpflugFixMask;
using lumetra_pipeline::planar::ScheimpflugIntrinsicsConfig;
using lumetra_pipeline::planar::ScheimpflugIntrinsicsExport;
using lumetra_pipeline::planar::ScheimpflugIntrinsicsParams;

// The order matters because the mask may also arrive as a list: [True, False] fixes tilt_x and
// frees tilt_y. Both members are bool, so swapping the two lines, or their member pointers, would
// compile and hold the wrong tilt.
const Record<ScheimpflugFixMask>& Describe<ScheimpflugFixMask>::get() {
  static const auto table = Record<ScheimpflugFixMask>("ScheimpflugFixMask")
                                .field("tilt_x", &ScheimpflugFixMask::tilt_x)
                                .field("tilt_y", &ScheimpflugFixMask::tilt_y);
  return table;
}

// The fallback for "distortion_model" is named here and not taken from a default-constructed
// struct, so a changed initialiser in the struct does not alter what an omitted key means. Since
// unknown keys are rejected, a misspelt "distortion_model" fails instead of silently selecting
// that fallback.
const Record<ScheimpflugIntrinsicsConfig>& Describe<ScheimpflugIntrinsicsConfig>::get() {
  static const auto table =
      Record<ScheimpflugIntrinsicsConfig>("ScheimpflugIntrinsicsConfig")
          .field("init", &ScheimpflugIntrinsicsConfig::init)
          .field("solver", &ScheimpflugIntrinsicsConfig::solver)
          .defaulted("distortion_model", &ScheimpflugIntrinsicsConfig::distortion_model, DistortionKind::BrownConrady5)
          .field("fix_camera", &ScheimpflugIntrinsicsConfig::fix_camera)
          .field("fix_scheimpflug", &ScheimpflugIntrinsicsConfig::fix_scheimpflug)
          // Indices name views, so their order carries nothing and a set will do.
          .field("fix_poses", &ScheimpflugIntrinsicsConfig::fix_poses, {.accept_sets = true})
          .reject_unknown();
  return table;
}

const Record<ScheimpflugIntrinsicsParams>& Describe<ScheimpflugIntrinsicsParams>::get() {
  static const auto table = Record<ScheimpflugIntrinsicsParams>("ScheimpflugIntrinsicsParams")
                                .field("camera", &ScheimpflugIntrinsicsParams::camera)
                                .field("camera_se3_target", &ScheimpflugIntrinsicsParams::camera_se3_target);
  return table;
}

// The camera and target poses are found under "params" and not at the top level, unlike in the rig
// exports, where "cameras" is a direct key.
const Record<ScheimpflugIntrinsicsExport>& Describe<ScheimpflugIntrinsicsExport>::get() {
  static const auto table =
      Record<ScheimpflugIntrinsicsExport>("ScheimpflugIntrinsicsExport")
          .field("kind", &ScheimpflugIntrinsicsExport::kind)
          .field("params", &ScheimpflugIntrinsicsExport::params)
          .field("report", &ScheimpflugIntrinsicsExport::report)
          .field("mean_reproj_error", &ScheimpflugIntrinsicsExport::mean_reproj_error)
          .field("per_cam_reproj_errors", &ScheimpflugIntrinsicsExport::per_cam_reproj_errors)
          .field("per_feature_residuals", &ScheimpflugIntrinsicsExport::per_feature_residuals)
          .field("image_manifest", &ScheimpflugIntrinsicsExport::image_manifest, {.omit_when_absent = true});
  return table;
}

}  // namespace lumetra_python
