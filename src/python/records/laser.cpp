/*
 * Holds the dict layouts of the laser-line device calibration, from the per-view metadata and the
 * settings down to the exported result. The records nest: the device config contains the optimize
 * config, which names a residual type, and the export contains an estimate, which pairs the params
 * with a solver report. Settings reject unknown keys, while the metadata and result tables do not
 * ask for that. Each table is built once, on the first call to its function, and shared
 * afterwards.
 */
#include "python/records/laser.hpp"

#include <vector>

namespace lumetra_python {

using lumetra_optim::problems::LaserlineEstimate;
using lumetra_optim::problems::LaserlineMeta;
using lumetra_optim::problems::LaserlineParams;
using lumetra_optim::problems::LaserlineResidualType;
using lumetra_optim::problems::LaserlineStats;
using lumetra_pipeline::laser::LaserlineDeviceConfig;
using lumetra_pipeline::laser::LaserlineDeviceExport;
using lumetra_pipeline::laser::LaserlineDeviceOptimizeConfig;

// A payload holding just "laser_pixels" is accepted and gives an empty weight vector, so code that
// uses the weights has to treat empty as "none given". The two lists are converted separately, and
// their lengths are not compared here.
const Record<LaserlineMeta>& Describe<LaserlineMeta>::get() {
  static const auto table = Record<LaserlineMeta>("LaserlineMeta")
                                .field("laser_pixels", &LaserlineMeta::laser_pixels)
                                .defaulted("laser_weights", &LaserlineMeta::laser_weights, std::vector<double>{});
  return table;
}

// The strings are the payload's own spelling and are set independently of the enumerators:
// renaming an enumerator leaves payloads valid, while changing a string breaks existing ones.
const Enum<LaserlineResidualType>& Describe<LaserlineResidualType>::get() {
  static const auto table = Enum<LaserlineResidualType>("LaserlineResidualType")
                                .unit("PointToPlane", LaserlineResidualType::PointToPlane)
                                .unit("LineDistNormalized", LaserlineResidualType::LineDistNormalized);
  return table;
}

// Sensor and plane are kept beside the camera's intrinsics and distortion as separate keys, not
// folded into one camera record as in the planar params.
const Record<LaserlineParams>& Describe<LaserlineParams>::get() {
  static const auto table = Record<LaserlineParams>("LaserlineParams")
                                .field("intrinsics", &LaserlineParams::intrinsics)
                                .field("distortion", &LaserlineParams::distortion)
                                .field("sensor", &LaserlineParams::sensor)
                                .field("poses", &LaserlineParams::poses)
                                .field("plane", &LaserlineParams::plane);
  return table;
}

// Neither part is optional: an estimate without its solver report does not read.
const Record<LaserlineEstimate>& Describe<LaserlineEstimate>::get() {
  static const auto table = Record<LaserlineEstimate>("LaserlineEstimate")
                                .field("params", &LaserlineEstimate::params)
                                .field("report", &LaserlineEstimate::report);
  return table;
}

const Record<LaserlineStats>& Describe<LaserlineStats>::get() {
  // The count of degenerate pixels stays inside the library.
  static const auto table = Record<LaserlineStats>("LaserlineStats")
                                .field("mean_reproj_error", &LaserlineStats::mean_reproj_error)
                                .field("mean_laser_error", &LaserlineStats::mean_laser_error)
                                .field("per_view_reproj_errors", &LaserlineStats::per_view_reproj_errors)
                                .field("per_view_laser_errors", &LaserlineStats::per_view_laser_errors);
  return table;
}

// Strict on purpose of its flags: a misspelt "fix_plane" is reported instead of leaving the plane
// free unnoticed. For "fix_poses", the list [0, 2] and the set {2, 0} name the same views; no
// other member here takes a set.
const Record<LaserlineDeviceOptimizeConfig>& Describe<LaserlineDeviceOptimizeConfig>::get() {
  using C = LaserlineDeviceOptimizeConfig;
  static const auto table = Record<C>("LaserlineDeviceOptimizeConfig")
                                .field("calib_loss", &C::calib_loss)
                                .field("laser_loss", &C::laser_loss)
                                .field("calib_weight", &C::calib_weight)
                                .field("laser_weight", &C::laser_weight)
                                .field("fix_camera", &C::fix_camera)
                                .field("fix_sensor", &C::fix_sensor)
                                // Indices name views, so their order carries nothing.
                                .field("fix_poses", &C::fix_poses, {.accept_sets = true})
                                .field("fix_plane", &C::fix_plane)
                                .field("laser_residual_type", &C::laser_residual_type)
                                .reject_unknown();
  return table;
}

// Strictness is set per table, so the reject_unknown() here covers these four keys, and the
// optimize table needs its own call for the keys one level down.
const Record<LaserlineDeviceConfig>& Describe<LaserlineDeviceConfig>::get() {
  static const auto table = Record<LaserlineDeviceConfig>("LaserlineDeviceConfig")
                                .field("init", &LaserlineDeviceConfig::init)
                                .field("sensor_init", &LaserlineDeviceConfig::sensor_init)
                                .field("solver", &LaserlineDeviceConfig::solver)
                                .field("optimize", &LaserlineDeviceConfig::optimize)
                                .reject_unknown();
  return table;
}

// The mean reprojection error appears twice in the written dict, once inside "stats" and once at
// the top level. Both are converted as stored and not compared, so the code that fills the export
// has to keep them equal.
const Record<LaserlineDeviceExport>& Describe<LaserlineDeviceExport>::get() {
  using E = LaserlineDeviceExport;
  static const auto table = Record<E>("LaserlineDeviceExport")
                                .field("kind", &E::kind)
                                .field("estimate", &E::estimate)
                                .field("stats", &E::stats)
                                .field("mean_reproj_error", &E::mean_reproj_error)
                                .field("per_cam_reproj_errors", &E::per_cam_reproj_errors)
                                .field("per_feature_residuals", &E::per_feature_residuals)
                                .field("image_manifest", &E::image_manifest, {.omit_when_absent = true});
  return table;
}

}  // namespace lumetra_python
