// Planar intrinsics: the intrinsics and lens distortion of one camera, and the pose of
// a planar target in every view, from several views of that target.
//
// This header holds the records of the calibration and its problem type for
// `CalibrationSession`:
//   PlanarIntrinsicsConfig   what the caller may set, with the defaults of a session
//                            that is given no configuration;
//   PlanarState              what the steps (intrinsics_steps.hpp) keep between
//                            them;
//   PlanarIntrinsicsExport   what the caller gets back: refined camera and poses, the
//                            solve report, and the residual of every target point
//                            recomputed with the refined camera;
//   PlanarIntrinsicsProblem  the input and configuration checks and the export.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/camera_params.hpp"
#include "core/dataset.hpp"
#include "core/fix_mask.hpp"
#include "core/image_manifest.hpp"
#include "core/iso3.hpp"
#include "core/residual.hpp"
#include "optim/ir.hpp"
#include "optim/problems/planar.hpp"
#include "optim/solver/solve_report.hpp"
#include "pipeline/config.hpp"
#include "pipeline/error.hpp"
#include "pipeline/problem_type.hpp"

namespace lumetra_pipeline::planar {

using error::Result;
using lumetra_optim::problems::PlanarIntrinsicsEstimate;
using lumetra_optim::problems::PlanarIntrinsicsParams;

struct PlanarIntrinsicsConfig {
  // Closed-form initial estimate: two alternation rounds, k3 kept at 0, zero skew.
  IntrinsicsInitConfig init{2, true, false, true};
  // Refinement: at most 50 iterations, silent, plain least squares.
  SolverConfig solver{50, 0, lumetra_optim::ir::RobustLoss::none()};
  // Distortion model of the refined camera.
  lumetra_optim::ir::DistortionKind distortion_model = lumetra_optim::ir::DistortionKind::BrownConrady5;
  // Parameters the refinement keeps at their initial values: by default only k3, which
  // a planar target rarely constrains well enough to be worth the extra freedom.
  lumetra_core::CameraFixMask fix_camera{{}, {false, false, true, false, false}};
  // Views whose target pose the refinement keeps fixed (0-based).
  std::vector<std::uint64_t> fix_poses;

  bool operator==(const PlanarIntrinsicsConfig&) const = default;
};

// Results of the steps. Every field is optional; a new input empties them all.
struct PlanarState {
  // Written by the init step.
  std::optional<lumetra_core::FxFyCxCySkew> initial_intrinsics;
  std::optional<lumetra_core::BrownConrady5> initial_distortion;
  // Written by the optimise step, cleared by the init step.
  std::optional<double> final_cost;
  std::optional<double> final_reproj_error;
  std::optional<std::uint64_t> final_num_iters;
  // The initial camera when the configured distortion model is not Brown–Conrady
  // (that model is then seeded from the Brown–Conrady estimate).
  std::optional<lumetra_core::CameraParams> initial_camera;
  std::optional<std::vector<Eigen::Matrix3d>> homographies;
  std::optional<std::vector<lumetra_core::Iso3>> initial_poses;

  // Starting point of the refinement, or nothing while the init step has not run.
  // `initial_camera` wins over the Brown–Conrady fields; a missing distortion counts as
  // all zeros.
  std::optional<PlanarIntrinsicsParams> initial_params() const;
};

struct PlanarIntrinsicsExport {
  ExportKind kind = ExportKind::PlanarIntrinsics;
  PlanarIntrinsicsParams params;
  lumetra_optim::solver::SolveReport report;
  // The refinement's own value (not recomputed from `per_feature_residuals`).
  double mean_reproj_error = 0.0;
  std::vector<double> per_cam_reproj_errors;  // one entry: mean_reproj_error
  lumetra_core::PerFeatureResiduals per_feature_residuals;
  std::optional<lumetra_core::ImageManifest> image_manifest;  // never set here
};

struct PlanarIntrinsicsProblem : ProblemDefaults {
  using Config = PlanarIntrinsicsConfig;
  using Input = lumetra_core::PlanarDataset;
  using State = PlanarState;
  using Output = PlanarIntrinsicsEstimate;
  using Export = PlanarIntrinsicsExport;

  static constexpr std::string_view schema_id = "planar_intrinsics_v2";

  // At least 3 views, each with at least 4 target points (a homography needs them).
  static Result<void> validate_input(const Input& input);
  // A positive iteration cap for the refinement and for the initial estimate.
  static Result<void> validate_config(const Config& config);
  // The refined camera and poses, and every target point's residual under them.
  static Result<Export> export_(const Input& input, const Output& output, const Config& config);
};

}  // namespace lumetra_pipeline::planar
