// Payload tables of the planar-intrinsics calibration.
//
//   PlanarIntrinsicsConfig  {"init", "solver", "distortion_model", "fix_camera",
//                            "fix_poses"}: "distortion_model" defaults to
//                            "brown_conrady5", the other four are required; unknown
//                            keys are rejected. "fix_poses" may also be a set.
//   PlanarIntrinsicsParams  {"camera": CameraParams, "camera_se3_target": [Iso3, ...]}
//   PlanarIntrinsicsExport  {"kind", "params", "report", "mean_reproj_error",
//                            "per_cam_reproj_errors", "per_feature_residuals",
//                            "image_manifest" (left out when absent)}
#pragma once

#include "pipeline/planar/intrinsics_problem.hpp"
#include "python/convert.hpp"
#include "python/records/camera_params.hpp"
#include "python/records/config.hpp"
#include "python/records/core.hpp"
#include "python/records/manifest.hpp"
#include "python/records/residual.hpp"
#include "python/records/solver.hpp"

namespace lumetra_python {

template <>
struct Describe<lumetra_pipeline::planar::PlanarIntrinsicsConfig> {
  static const Record<lumetra_pipeline::planar::PlanarIntrinsicsConfig>& get();
};

template <>
struct Describe<lumetra_optim::problems::PlanarIntrinsicsParams> {
  static const Record<lumetra_optim::problems::PlanarIntrinsicsParams>& get();
};

template <>
struct Describe<lumetra_pipeline::planar::PlanarIntrinsicsExport> {
  static const Record<lumetra_pipeline::planar::PlanarIntrinsicsExport>& get();
};

}  // namespace lumetra_python
