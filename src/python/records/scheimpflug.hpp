// Payload tables of the Scheimpflug records: the refinement's tilt fix mask, and the
// configuration, parameters and export of the Scheimpflug-intrinsics calibration.
//
//   ScheimpflugIntrinsicsConfig  {"init", "solver", "distortion_model", "fix_camera",
//                                 "fix_scheimpflug", "fix_poses"}: "distortion_model"
//                                 defaults to "brown_conrady5", the other five are
//                                 required; unknown keys are rejected. "fix_poses" may
//                                 also be a set.
//   ScheimpflugIntrinsicsParams  {"camera": CameraParams (sensor "scheimpflug"),
//                                 "camera_se3_target": [Iso3, ...]}
//   ScheimpflugIntrinsicsExport  {"kind", "params", "report", "mean_reproj_error",
//                                 "per_cam_reproj_errors", "per_feature_residuals",
//                                 "image_manifest" (left out when absent)}
#pragma once

#include "optim/problems/planar_builder.hpp"
#include "pipeline/planar/scheimpflug_problem.hpp"
#include "python/convert.hpp"
#include "python/records/camera_params.hpp"
#include "python/records/config.hpp"
#include "python/records/core.hpp"
#include "python/records/manifest.hpp"
#include "python/records/residual.hpp"
#include "python/records/solver.hpp"

namespace lumetra_python {

// {"tilt_x": bool, "tilt_y": bool}, or an object with these fields; both required,
// other keys ignored. Read only. Inside a record that is taken in through the neutral
// form it may also be [tilt_x, tilt_y], or have its keys given by position (0, 1) or as
// byte strings.
template <>
struct Describe<lumetra_optim::problems::ScheimpflugFixMask> {
  static const Record<lumetra_optim::problems::ScheimpflugFixMask>& get();
};

template <>
struct Describe<lumetra_pipeline::planar::ScheimpflugIntrinsicsConfig> {
  static const Record<lumetra_pipeline::planar::ScheimpflugIntrinsicsConfig>& get();
};

template <>
struct Describe<lumetra_pipeline::planar::ScheimpflugIntrinsicsParams> {
  static const Record<lumetra_pipeline::planar::ScheimpflugIntrinsicsParams>& get();
};

template <>
struct Describe<lumetra_pipeline::planar::ScheimpflugIntrinsicsExport> {
  static const Record<lumetra_pipeline::planar::ScheimpflugIntrinsicsExport>& get();
};

}  // namespace lumetra_python
