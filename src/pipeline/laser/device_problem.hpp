// Laser-line device: one camera with a tilted (Scheimpflug) sensor and a laser that
// projects a plane of light. In every view the camera sees a planar target and the
// line the laser draws on it. The calibration returns the camera, the target pose of
// every view and the laser plane in the camera frame.
//
// This header holds the records of the calibration and its problem type:
//   LaserlineDeviceConfig   what the caller may set, with the defaults of a session
//                           that is given no configuration;
//   LaserlineDeviceState    what the steps (device_steps.hpp) keep between them;
//   LaserlineDeviceExport   refined estimate, statistics, and the residual of every
//                           target point and laser pixel under the refined device;
//   LaserlineDeviceProblem  the input and configuration checks and the export.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/camera.hpp"
#include "core/fix_mask.hpp"
#include "core/image_manifest.hpp"
#include "core/residual.hpp"
#include "optim/ir.hpp"
#include "optim/problems/laserline.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/problem_type.hpp"

namespace lumetra_pipeline::laser {

using error::Result;
using lumetra_optim::problems::LaserlineEstimate;
using lumetra_optim::problems::LaserlineParams;
using lumetra_optim::problems::LaserlineResidualType;
using lumetra_optim::problems::LaserlineStats;
using lumetra_optim::problems::LaserlineView;

// The settings of the bundle adjustment (field names as in its solve options).
struct LaserlineDeviceOptimizeConfig {
  lumetra_optim::ir::RobustLoss calib_loss = lumetra_optim::ir::RobustLoss::huber(1.0);
  lumetra_optim::ir::RobustLoss laser_loss = lumetra_optim::ir::RobustLoss::huber(0.01);
  double calib_weight = 1.0;
  double laser_weight = 1.0;
  // Only k3 is held by default.
  lumetra_core::CameraFixMask fix_camera{{}, {false, false, true, false, false}};
  // The tilt is taken from `sensor_init` and kept unless the caller frees it.
  bool fix_sensor = true;
  // No view's pose is held by default: the target's known geometry fixes every pose,
  // and the initial poses come from homographies that ignore distortion and tilt, so a
  // pose held there bends the camera and the laser plane around it.
  std::vector<std::uint64_t> fix_poses;
  bool fix_plane = false;
  LaserlineResidualType laser_residual_type = LaserlineResidualType::LineDistNormalized;

  bool operator==(const LaserlineDeviceOptimizeConfig&) const = default;
};

struct LaserlineDeviceConfig {
  // Closed-form initial estimate: two alternation rounds, k3 kept at 0, zero skew.
  IntrinsicsInitConfig init{2, true, false, true};
  // The sensor tilt of the initial parameters; never estimated.
  lumetra_core::ScheimpflugParams sensor_init;
  // Refinement: at most 50 iterations, silent. Its robust loss is read and kept but
  // unused: the losses of the bundle adjustment are those of `optimize`.
  SolverConfig solver{50, 0, lumetra_optim::ir::RobustLoss::none()};
  LaserlineDeviceOptimizeConfig optimize;

  bool operator==(const LaserlineDeviceConfig&) const = default;
};

using LaserlineDeviceInput = std::vector<LaserlineView>;

// Results of the steps. A new input empties them all.
struct LaserlineDeviceState {
  std::optional<LaserlineParams> initial_params;  // init step
  std::optional<double> plane_init_rmse;          // init step, when the plane was fitted
  std::optional<double> final_cost;               // optimise step, from here on
  std::optional<double> mean_reproj_error;
  std::optional<double> mean_laser_error;
  std::optional<std::vector<double>> per_view_reproj_errors;
  std::optional<std::vector<double>> per_view_laser_errors;
};

struct LaserlineDeviceOutput {
  LaserlineEstimate estimate;
  LaserlineStats stats;
};

struct LaserlineDeviceExport {
  ExportKind kind = ExportKind::LaserlineDevice;
  LaserlineEstimate estimate;
  LaserlineStats stats;
  double mean_reproj_error = 0.0;             // the statistics' mean
  std::vector<double> per_cam_reproj_errors;  // one entry: that mean
  lumetra_core::PerFeatureResiduals per_feature_residuals;
  std::optional<lumetra_core::ImageManifest> image_manifest;  // never set here
};

struct LaserlineDeviceProblem : ProblemDefaults {
  using Config = LaserlineDeviceConfig;
  using Input = LaserlineDeviceInput;
  using State = LaserlineDeviceState;
  using Output = LaserlineDeviceOutput;
  using Export = LaserlineDeviceExport;

  static constexpr std::string_view schema_id = "laserline_device_v1";

  // At least 3 views, each with at least 4 target points and valid laser metadata.
  static Result<void> validate_input(const Input& input);
  // Positive iteration caps and positive weights.
  static Result<void> validate_config(const Config& config);
  // The refined estimate with its statistics, and every target point's and laser
  // pixel's residual under the refined device.
  static Result<Export> export_(const Input& input, const Output& output, const Config& config);
};

}  // namespace lumetra_pipeline::laser
