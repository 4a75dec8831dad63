// Scheimpflug intrinsics: the intrinsics, lens distortion and two sensor tilt angles of
// one camera whose sensor is tilted against the lens plane, and the pose of a planar
// target in every view, from several views of that target.
//
// This header holds the records of the calibration and its problem type for
// `CalibrationSession`:
//   ScheimpflugIntrinsicsConfig   what the caller may set, with the defaults of a
//                                 session that is given no configuration;
//   ScheimpflugIntrinsicsState    what the steps (scheimpflug_steps.hpp) keep between
//                                 them;
//   ScheimpflugIntrinsicsOutput   the refined camera description and poses with the
//                                 solve report, as the optimise step stores them;
//   ScheimpflugIntrinsicsExport   what the caller gets back: the output and the
//                                 residual of every target point recomputed with the
//                                 refined (tilted) camera;
//   ScheimpflugIntrinsicsProblem  the input and configuration checks and the export.
//
// A small sensor tilt moves the image almost as a shifted principal point does (a tilt
// about x shifts cy by about fy·tilt_x and turns every pose a little), so noisy views
// pin down the combinations cy − fy·tilt_x and cx + fx·tilt_y far better than the tilt
// itself; lens distortion is what separates the two.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/camera.hpp"
#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/fix_mask.hpp"
#include "core/image_manifest.hpp"
#include "core/iso3.hpp"
#include "core/residual.hpp"
#include "optim/ir.hpp"
#include "optim/problems/planar_builder.hpp"
#include "optim/solver/solve_report.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/problem_type.hpp"

namespace lumetra_pipeline::planar {

using error::Result;

struct ScheimpflugIntrinsicsConfig {
  // Closed-form initial estimate: two alternation rounds, k3 and the tangential terms
  // kept at 0 (the initialiser scores tilts against a radial-only lens), zero skew.
  IntrinsicsInitConfig init{2, true, true, true};
  // Refinement: at most 120 iterations, silent, plain least squares.
  SolverConfig solver{120, 0, lumetra_optim::ir::RobustLoss::none()};
  // Distortion model of the refined camera; "none" is refined as Brown–Conrady, since
  // the tilted-sensor problem needs a distortion block.
  lumetra_optim::ir::DistortionKind distortion_model = lumetra_optim::ir::DistortionKind::BrownConrady5;
  // Kept fixed by the final refinement: by default k3, p1 and p2, so that k1 and k2
  // alone model the lens and the tangential terms cannot stand in for the tilt.
  lumetra_core::CameraFixMask fix_camera{{}, {false, false, true, true, true}};
  lumetra_optim::problems::ScheimpflugFixMask fix_scheimpflug;
  // Views whose target pose stays fixed (0-based); used only when the tilt was not
  // seeded. None by default: a held pose keeps its closed-form value, which the
  // initialiser gets from a lens without radial distortion, and the whole camera then
  // bends to fit that pose (a mean error well above the noise, focal lengths off by
  // several per cent), while nothing needs anchoring (the target's points fix its frame).
  std::vector<std::uint64_t> fix_poses;

  bool operator==(const ScheimpflugIntrinsicsConfig&) const = default;
};

// Results of the steps. A new input empties them all.
struct ScheimpflugIntrinsicsState {
  // Written by the init step.
  std::optional<lumetra_core::FxFyCxCySkew> initial_intrinsics;
  std::optional<lumetra_core::BrownConrady5> initial_distortion;
  std::optional<lumetra_core::ScheimpflugParams> initial_sensor;
  // Written by the optimise step, cleared by the init step.
  std::optional<double> final_cost;
  std::optional<double> final_reproj_error;
  // Written by the init step.
  std::optional<std::vector<lumetra_core::Iso3>> initial_poses;
  // Whether the tilts came from a manual seed: the optimise step then refines around
  // them (Phase A, then one bounded run) instead of sweeping tilt seeds.
  bool sensor_seeded = false;

  struct InitialValues {
    lumetra_core::BrownConrady5 distortion;
    lumetra_core::ScheimpflugParams sensor;
    lumetra_core::FxFyCxCySkew intrinsics;
    std::vector<lumetra_core::Iso3> poses;
  };
  // The starting point of the refinement, or nothing while any initial part is missing.
  std::optional<InitialValues> initial_values() const;
};

// The refined camera as a description (pinhole projection, the refined distortion, a
// "scheimpflug" sensor with the refined tilts, the refined intrinsics) and the refined
// camera_se3_target of every view, in view order.
struct ScheimpflugIntrinsicsParams {
  lumetra_core::CameraParams camera;
  std::vector<lumetra_core::Iso3> camera_se3_target;

  bool operator==(const ScheimpflugIntrinsicsParams&) const = default;
};

struct ScheimpflugIntrinsicsOutput {
  ScheimpflugIntrinsicsParams params;
  lumetra_optim::solver::SolveReport report;
  double mean_reproj_error = 0.0;  // pixels, of the final refinement
};

struct ScheimpflugIntrinsicsExport {
  ExportKind kind = ExportKind::ScheimpflugIntrinsics;
  ScheimpflugIntrinsicsParams params;
  lumetra_optim::solver::SolveReport report;
  // The refinement's own value (not recomputed from `per_feature_residuals`).
  double mean_reproj_error = 0.0;
  std::vector<double> per_cam_reproj_errors;  // one entry: mean_reproj_error
  lumetra_core::PerFeatureResiduals per_feature_residuals;
  std::optional<lumetra_core::ImageManifest> image_manifest;  // never set here
};

struct ScheimpflugIntrinsicsProblem : ProblemDefaults {
  using Config = ScheimpflugIntrinsicsConfig;
  using Input = lumetra_core::PlanarDataset;
  using State = ScheimpflugIntrinsicsState;
  using Output = ScheimpflugIntrinsicsOutput;
  using Export = ScheimpflugIntrinsicsExport;

  static constexpr std::string_view schema_id = "scheimpflug_intrinsics_v1";

  // At least 3 views, each with at least 4 target points.
  static Result<void> validate_input(const Input& input);
  // A positive iteration count for the initial estimate, then for the refinement.
  static Result<void> validate_config(const Config& config);
  // The refined camera and poses, and every target point's residual under them.
  static Result<Export> export_(const Input& input, const Output& output, const Config& config);
};

}  // namespace lumetra_pipeline::planar
