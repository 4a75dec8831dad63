// Payload tables of the laser-line device calibration.
//
//   LaserlineMeta            {"laser_pixels": [[u, v], ...], "laser_weights": [w, ...]}:
//                            the metadata of a laser-line view; "laser_weights"
//                            defaults to an empty list; other keys ignored. Read only.
//   LaserlineResidualType    "PointToPlane" or "LineDistNormalized" (or a one-key dict
//                            naming one). Read only.
//   LaserlineParams          {"intrinsics", "distortion", "sensor", "poses", "plane"}
//   LaserlineEstimate        {"params", "report"}
//   LaserlineStats           {"mean_reproj_error", "mean_laser_error",
//                            "per_view_reproj_errors", "per_view_laser_errors"}
//                            (the three written only)
//   LaserlineDeviceOptimizeConfig, LaserlineDeviceConfig: every key required, unknown
//                            keys rejected; "fix_poses" may also be a set.
//   LaserlineDeviceExport    {"kind", "estimate", "stats", "mean_reproj_error",
//                            "per_cam_reproj_errors", "per_feature_residuals",
//                            "image_manifest" (left out when absent)}
#pragma once

#include "optim/problems/laserline.hpp"
#include "pipeline/laser/device_problem.hpp"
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
struct Describe<lumetra_optim::problems::LaserlineMeta> {
  static const Record<lumetra_optim::problems::LaserlineMeta>& get();
};

template <>
struct Describe<lumetra_optim::problems::LaserlineResidualType> {
  static const Enum<lumetra_optim::problems::LaserlineResidualType>& get();
};

template <>
struct Describe<lumetra_optim::problems::LaserlineParams> {
  static const Record<lumetra_optim::problems::LaserlineParams>& get();
};

template <>
struct Describe<lumetra_optim::problems::LaserlineEstimate> {
  static const Record<lumetra_optim::problems::LaserlineEstimate>& get();
};

template <>
struct Describe<lumetra_optim::problems::LaserlineStats> {
  static const Record<lumetra_optim::problems::LaserlineStats>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::LaserlineDeviceOptimizeConfig> {
  static const Record<lumetra_pipeline::laser::LaserlineDeviceOptimizeConfig>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::LaserlineDeviceConfig> {
  static const Record<lumetra_pipeline::laser::LaserlineDeviceConfig>& get();
};

template <>
struct Describe<lumetra_pipeline::laser::LaserlineDeviceExport> {
  static const Record<lumetra_pipeline::laser::LaserlineDeviceExport>& get();
};

}  // namespace lumetra_python
