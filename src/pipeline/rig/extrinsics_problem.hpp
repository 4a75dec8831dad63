// Rig extrinsics: a rig of two or more cameras that all watch the same planar target.
// The calibration gives every camera's intrinsics and Brown–Conrady distortion (for
// Scheimpflug rigs also its sensor tilt), every camera's pose in the rig, and the
// rig's pose relative to the target in every view. The rig frame is the reference
// camera's frame: the linear initialisation gives that camera the identity, and the
// bundle adjustment holds its pose.
//
// Records of the calibration and its problem type for `CalibrationSession`:
//   RigExtrinsicsConfig   what the caller may set, with the defaults of a session that
//                         is given no configuration;
//   RigExtrinsicsState    what the steps (extrinsics_steps.hpp) keep between them;
//   RigExtrinsicsOutput   the rig bundle adjustment's estimate, by sensor mode;
//   RigExtrinsicsExport   refined cameras, tilts and poses, errors, and the residual of
//                         every target point recomputed with the refined rig;
//   RigExtrinsicsProblem  the input and configuration checks and the export.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/image_manifest.hpp"
#include "core/iso3.hpp"
#include "core/residual.hpp"
#include "optim/ir.hpp"
#include "optim/problems/rig.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/problem_type.hpp"
#include "pipeline/rig/sensor_mode.hpp"
#include "pipeline/rig/state.hpp"

namespace lumetra_pipeline::rig {

using error::Result;
using lumetra_optim::problems::RigExtrinsicsEstimate;
using lumetra_optim::problems::RigExtrinsicsScheimpflugEstimate;

struct RigExtrinsicsConfig {
  // Closed-form bootstrap of every camera: two rounds, k3 kept at 0, zero skew.
  IntrinsicsInitConfig intrinsics{2, true, false, true};
  SensorMode sensor = PinholeMode{};
  // Camera 0 is the rig frame; the bundle adjustment moves poses only.
  RigConfig rig{0, false};
  SolverConfig solver{50, 0, lumetra_optim::ir::RobustLoss::none()};

  bool operator==(const RigExtrinsicsConfig&) const = default;
};

struct RigExtrinsicsState : RigCameraState {
  // Final cost of the rig bundle adjustment.
  std::optional<double> rig_ba_final_cost;
};

// The rig bundle adjustment's estimate; the tilted variant also holds the tilts.
using RigExtrinsicsOutput = std::variant<RigExtrinsicsEstimate, RigExtrinsicsScheimpflugEstimate>;

struct RigExtrinsicsExport {
  ExportKind kind = ExportKind::RigExtrinsics;
  // Brown–Conrady, identity sensor, also for Scheimpflug rigs (the tilts are apart).
  std::vector<lumetra_core::PinholeCamera> cameras;
  std::optional<std::vector<lumetra_core::ScheimpflugParams>> sensors;  // None for pinhole rigs
  std::vector<lumetra_core::Iso3> cam_se3_rig;                          // per camera
  std::vector<lumetra_core::Iso3> rig_se3_target;                       // per view
  double mean_reproj_error = 0.0;                                       // pixels
  std::vector<double> per_cam_reproj_errors;                            // pixels
  lumetra_core::PerFeatureResiduals per_feature_residuals;
  std::optional<lumetra_core::ImageManifest> image_manifest;  // never set here
};

struct RigExtrinsicsProblem : ProblemDefaults {
  using Config = RigExtrinsicsConfig;
  using Input = lumetra_core::RigDataset<lumetra_core::NoMeta>;
  using State = RigExtrinsicsState;
  using Output = RigExtrinsicsOutput;
  using Export = RigExtrinsicsExport;

  static constexpr std::string_view schema_id = "rig_extrinsics_v2";

  // At least 3 views and 2 cameras; every view has one slot per camera and at least
  // one observation.
  static Result<void> validate_input(const Input& input);
  // A positive iteration cap and init round count; Brown–Conrady for Scheimpflug rigs.
  static Result<void> validate_config(const Config& config);
  static Result<Export> export_(const Input& input, const Output& output, const Config& config);
};

}  // namespace lumetra_pipeline::rig
