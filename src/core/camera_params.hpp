// Camera descriptions as data, and the run-time camera they build.
//
// `CameraParams` names each part of a camera by a tag and carries its parameters:
//
//   projection  "pinhole"
//   distortion  "none" | "brown_conrady5" | "rational" | "thin_prism" | "division"
//   sensor      "identity" | "homography" (3×3 h) | "scheimpflug" (tilt_x, tilt_y)
//   intrinsics  "fx_fy_cx_cy_skew"
//
// It is what the planar and Scheimpflug intrinsics calibrations refine and export.
// `DistortionParams` is built from the model list (`DistortionModels`), so a variant
// index is also a distortion kind's index, and each variant is the camera model's own
// distortion struct: its coefficients are exactly the entries of the optimiser's
// distortion block.
//
// `CameraParams::build` gives an `AnyCamera`: the generic `Camera` composed of run-time
// parts that choose their formula by variant. A Scheimpflug tilt is compiled into a
// homography sensor there, so the run-time sensor has only two forms. Dispatch happens
// per call on the variant; the optimiser does not use these parts (it dispatches once
// per problem), only the residual and statistics computations do.
#pragma once

#include <utility>
#include <variant>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "core/camera_distortion.hpp"
#include "core/error.hpp"

namespace lumetra_core {

// ---------------------------------------------------------------------------------
// The description.

using ProjectionParams = std::variant<Pinhole>;

// One alternative per model of `DistortionModels`, in list order.
using DistortionParams = ModelVariant<DistortionModels>;

// An explicit sensor homography, h[row][column]; its inverse is formed by `build`.
struct HomographySensorParams {
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  bool operator==(const HomographySensorParams&) const = default;
};

using SensorParams = std::variant<IdentitySensor, HomographySensorParams, ScheimpflugParams>;

using IntrinsicsParams = std::variant<FxFyCxCySkew>;

// ---------------------------------------------------------------------------------
// Run-time parts.

// Projection and intrinsics have a single form each: the run-time part is that form.
using AnyProjection = Pinhole;
using AnyIntrinsics = FxFyCxCySkew;

struct AnyDistortion {
  DistortionParams model{};

  Eigen::Vector2d distort(const Eigen::Vector2d& p) const {
    return std::visit([&](const auto& d) -> Eigen::Vector2d { return d.distort(p); }, model);
  }
  // Not used by the library's computations; each model inverts itself (damped Newton
  // for the polynomial models, closed form for the division model).
  Eigen::Vector2d undistort(const Eigen::Vector2d& pd) const {
    return std::visit([&](const auto& d) -> Eigen::Vector2d { return d.undistort(pd); }, model);
  }
  bool operator==(const AnyDistortion&) const = default;
};

// Identity, or a homography holding H and H⁻¹ (also the form of a compiled tilt).
struct AnySensor {
  std::variant<IdentitySensor, HomographySensor> model{};

  Eigen::Vector2d normalized_to_sensor(const Eigen::Vector2d& p) const {
    return std::visit([&](const auto& s) -> Eigen::Vector2d { return s.normalized_to_sensor(p); }, model);
  }
  Eigen::Vector2d sensor_to_normalized(const Eigen::Vector2d& p) const {
    return std::visit([&](const auto& s) -> Eigen::Vector2d { return s.sensor_to_normalized(p); }, model);
  }
  bool operator==(const AnySensor&) const = default;
};

using AnyCamera = Camera<AnyProjection, AnyDistortion, AnySensor, AnyIntrinsics>;

// ---------------------------------------------------------------------------------

struct CameraParams {
  ProjectionParams projection{};
  DistortionParams distortion{};
  SensorParams sensor{};
  IntrinsicsParams intrinsics{};

  // A pinhole camera whose sensor is tilted by `sensor`.
  static CameraParams tilted(const FxFyCxCySkew& intrinsics, DistortionParams distortion,
                             const ScheimpflugParams& sensor) {
    return CameraParams{.projection = Pinhole{},
                        .distortion = std::move(distortion),
                        .sensor = sensor,
                        .intrinsics = intrinsics};
  }

  // The run-time camera: the same distortion variant and values (`iters` included),
  // the sensor as identity or homography (an explicit H is inverted, a tilt compiled).
  // Fails only for an explicit homography whose determinant is exactly zero
  // (`Singular`); identity and Scheimpflug sensors always build.
  error::Result<AnyCamera> build() const;

  bool operator==(const CameraParams&) const = default;
};

// The sensor of a description as a run-time sensor (the sensor step of `build`).
error::Result<AnySensor> build_sensor(const SensorParams& sensor);

}  // namespace lumetra_core
