// The reprojection description shared by the planar-target problems: one camera seen
// through its intrinsics, lens distortion and (optionally) a tilted sensor, and one
// target pose per view.
//
// `build_planar_reprojection_ir` writes, in this order of creation,
//
//   block            dim          manifold    fixed entries            bounds
//   "cam"            4            Euclidean   intrinsics_fixed         intrinsics_bounds
//   "dist"           model's      Euclidean   distortion_fixed         none
//                    (absent for a camera without distortion)
//   "sensor"         2            Euclidean   sensor->fixed            sensor_bounds
//                    (only for a tilted sensor)
//   "pose/{v}"       7            SE3         all seven when v is in fixed_views
//
// and then one `ReprojPoint` residual per observed point, views in order and, within a
// view, points j < min(|points_3d|, |points_2d|), each with the view's weight of that
// point (1.0 past the end of its weight list), the direct pose chain (the pose block is
// camera_se3_target of its view) and the options' robust loss. The initial-value map
// holds the packed initial values under the same names, and `PlanarBlockIds` the id of
// each block, by which the solution is read back.
//
// The callers (planar and Scheimpflug intrinsics) check their own inputs (pose count,
// fixed-view indices, model restrictions) with their own messages before calling;
// inputs that break those checks here are internal faults.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/camera_params.hpp"
#include "core/fix_mask.hpp"
#include "core/iso3.hpp"
#include "core/view.hpp"
#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_optim::problems {

// Which of the two tilt angles a Scheimpflug refinement keeps fixed.
struct ScheimpflugFixMask {
  bool tilt_x = false;
  bool tilt_y = false;

  // Ascending positions of the set flags within the sensor block [tilt_x, tilt_y].
  std::vector<std::size_t> to_indices() const;

  bool operator==(const ScheimpflugFixMask&) const = default;
};

// The tilted-sensor part of a planar reprojection description.
struct PlanarSensorPart {
  lumetra_core::ScheimpflugParams initial;  // starting tilts
  ScheimpflugFixMask fix;                   // which of them stay put
};

struct PlanarReprojectionIrOptions {
  ir::RobustLoss robust_loss;
  // Fixed entries of "cam" ([fx, fy, cx, cy]) and of "dist" (the model's block layout).
  std::vector<std::size_t> intrinsics_fixed;
  std::vector<std::size_t> distortion_fixed;
  // Views whose pose block is held entirely; each index is below the view count.
  std::vector<std::size_t> fixed_views;
  std::optional<std::vector<ir::Bound>> intrinsics_bounds;
  std::optional<std::vector<ir::Bound>> sensor_bounds;
  // Present exactly when camera.tilted_sensor is set.
  std::optional<PlanarSensorPart> sensor;
  // Distortion kind of the initial model and whether the sensor is tilted.
  ir::CameraModelDesc camera;
};

// The blocks of a planar reprojection description.
struct PlanarBlockIds {
  ir::ParamId intrinsics;                // "cam"
  std::optional<ir::ParamId> distortion;  // "dist", for a model with coefficients
  std::optional<ir::ParamId> sensor;      // "sensor", for a tilted sensor
  std::vector<ir::ParamId> poses;         // "pose/{v}", one per view
};

struct PlanarReprojectionIr {
  ir::ProblemIR ir;
  solver::ValueMap initial;
  PlanarBlockIds blocks;
};

// What the five flags do to the terms only the richer models have (rational k4..k6,
// thin-prism s1..s4): the Scheimpflug problems tie them to the nearest flags, the planar
// problem never fixes them.
enum class ExtraDistortionTerms { FollowFlags, Free };

// The fixed entries of the distortion block of `kind` from the five Brown–Conrady
// flags, found by walking the model's coefficients (through the model list) by name.
// Each block entry follows one flag (or, for the thin-prism s1..s4, two):
//   Brown–Conrady  k1 k2 k3 p1 p2           → k1 k2 k3 p1 p2
//   rational       k1 k2 k3 k4 k5 k6 p1 p2  → k1 k2 k3 [k3 k3 k3] p1 p2
//   thin prism     k1 k2 k3 p1 p2 s1..s4    → k1 k2 k3 p1 p2 [(p1 and p2) ×4]
//   division       lambda                   → k1
//   none                                    → nothing
// The bracketed entries only with FollowFlags; with Free they are never fixed.
// Ascending, as block indices.
std::vector<std::size_t> distortion_fixed_indices(ir::DistortionKind kind,
                                                  const lumetra_core::DistortionFixMask& mask,
                                                  ExtraDistortionTerms extra = ExtraDistortionTerms::FollowFlags);

// The description and the initial-value map (see the header comment). Fails only when
// the intrinsics cannot be packed (|skew| > 1e-12), with the packing's message.
error::Result<PlanarReprojectionIr> build_planar_reprojection_ir(
    std::span<const lumetra_core::View<lumetra_core::NoMeta>> views,
    const lumetra_core::FxFyCxCySkew& intrinsics, const lumetra_core::DistortionParams& distortion,
    std::span<const lumetra_core::Iso3> camera_se3_target, const PlanarReprojectionIrOptions& opts);

// Name of the pose block of view v: "pose/{v}".
std::string planar_pose_block_name(std::size_t view);

}  // namespace lumetra_optim::problems
