// Camera model: a 3-D point in the camera frame becomes a pixel through four parts
// applied in a fixed order:
//
//   projection    (X, Y, Z) → (x, y) = (X/Z, Y/Z)          Pinhole; nothing when Z ≤ 0
//   distortion    (x, y) → (xd, yd)                         camera_distortion.hpp
//   sensor        (xd, yd) → (xs, ys)                       IdentitySensor, HomographySensor
//   intrinsics    (xs, ys) → (u, v) = (fx·xs + skew·ys + cx, fy·ys + cy)
//
// `Camera<P, D, S, K>` composes one part of each kind; the parts are checked by the
// concepts below and resolved at compile time (no virtual calls). The parts hold
// doubles; their formulas are also available as static templates over the scalar
// type so that the optimiser evaluates exactly the same expressions in dual numbers.
//
// A Scheimpflug (tilted) sensor is not a part of its own: `ScheimpflugParams::compile`
// turns the two tilt angles into a `HomographySensor`.
//
// There is no inverse of the whole chain. To back-project a pixel: invert the
// intrinsics (`pixel_to_sensor`), the sensor (`sensor_to_normalized`, H⁻¹ with a
// division by the third component) and the distortion (`undistort`).
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "core/camera_distortion.hpp"

namespace lumetra_core {

// ---------------------------------------------------------------------------------
// Part interfaces.

template <class P>
concept ProjectionModel = requires(const P& p, const Eigen::Vector3d& x) {
  { p.project_dir(x) } -> std::same_as<std::optional<Eigen::Vector2d>>;
};

template <class D>
concept DistortionModel = requires(const D& d, const Eigen::Vector2d& x) {
  { d.distort(x) } -> std::same_as<Eigen::Vector2d>;
  { d.undistort(x) } -> std::same_as<Eigen::Vector2d>;
};

template <class S>
concept SensorModel = requires(const S& s, const Eigen::Vector2d& x) {
  { s.normalized_to_sensor(x) } -> std::same_as<Eigen::Vector2d>;
};

template <class K>
concept IntrinsicsModel = requires(const K& k, const Eigen::Vector2d& x) {
  { k.sensor_to_pixel(x) } -> std::same_as<Eigen::Vector2d>;
};

template <class C>
concept CameraProject = requires(const C& c, const Eigen::Vector3d& x) {
  { c.project_camera_point(x) } -> std::same_as<std::optional<Eigen::Vector2d>>;
};

// ---------------------------------------------------------------------------------
// Projection.

struct Pinhole {
  // Central projection onto z = 1. A point with Z ≤ 0 is not in front of the camera
  // and has no image; a NaN Z is not caught by that test and gives NaN coordinates.
  template <class T>
  static std::optional<Pt2<T>> project_dir_generic(const T& x, const T& y, const T& z) {
    if (z <= T(0.0)) return std::nullopt;
    return Pt2<T>{x / z, y / z};
  }

  std::optional<Eigen::Vector2d> project_dir(const Eigen::Vector3d& p) const {
    const auto n = project_dir_generic(p.x(), p.y(), p.z());
    if (!n) return std::nullopt;
    return Eigen::Vector2d((*n)[0], (*n)[1]);
  }
  bool operator==(const Pinhole&) const = default;
};

// ---------------------------------------------------------------------------------
// Sensors.

struct IdentitySensor {
  Eigen::Vector2d normalized_to_sensor(const Eigen::Vector2d& p) const { return p; }
  Eigen::Vector2d sensor_to_normalized(const Eigen::Vector2d& p) const { return p; }
  bool operator==(const IdentitySensor&) const = default;
};

// Maps (a, b, c) = H·(x, y, 1) to (a/c, b/c). There is no guard on c: a zero third
// component gives infinite or NaN coordinates.
template <class T>
Pt2<T> apply_homography_generic(const Eigen::Matrix3d& h, const T& x, const T& y) {
  const T a = T(h(0, 0)) * x + T(h(0, 1)) * y + T(h(0, 2));
  const T b = T(h(1, 0)) * x + T(h(1, 1)) * y + T(h(1, 2));
  const T c = T(h(2, 0)) * x + T(h(2, 1)) * y + T(h(2, 2));
  return {a / c, b / c};
}

struct HomographySensor {
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d h_inv = Eigen::Matrix3d::Identity();  // kept for back-projection

  Eigen::Vector2d normalized_to_sensor(const Eigen::Vector2d& p) const {
    const auto s = apply_homography_generic(h, p.x(), p.y());
    return {s[0], s[1]};
  }
  // H⁻¹·(xs, ys, 1) divided by its third component.
  Eigen::Vector2d sensor_to_normalized(const Eigen::Vector2d& p) const {
    const auto s = apply_homography_generic(h_inv, p.x(), p.y());
    return {s[0], s[1]};
  }
  bool operator==(const HomographySensor&) const = default;
};

// Sensor tilt of a Scheimpflug camera: angles in radians about the sensor's x and y
// axes. Not a sensor part itself; `compile` gives the homography sensor.
struct ScheimpflugParams {
  double tilt_x = 0.0;
  double tilt_y = 0.0;

  // With cx = cos tilt_x, sx = sin tilt_x, cy = cos tilt_y, sy = sin tilt_y, the tilt
  // rotation R = R_y·R_x followed by the projection back onto the image plane gives
  //   H  = [[cx, 0, 0], [−sx·sy, cy, 0], [sy, −sx·cy, cx·cy]],  det H = cx²·cy²,
  //   H⁻¹ = [[1/cx, 0, 0], [sx·sy/(cx·cy), 1/cy, 0], [−sy/cy, sx/(cx·cy), 1/(cx·cy)]].
  // Both are written in closed form (zero tilts give exactly the identity). A
  // determinant of exactly zero cannot come from finite angles and is an internal fault.
  HomographySensor compile() const;

  bool operator==(const ScheimpflugParams&) const = default;
};

// ---------------------------------------------------------------------------------
// Intrinsics.

struct FxFyCxCySkew {
  double fx = 1.0, fy = 1.0, cx = 0.0, cy = 0.0, skew = 0.0;

  template <class T>
  static Pt2<T> sensor_to_pixel_generic(const T& xs, const T& ys, const T& fx, const T& fy,
                                        const T& cx, const T& cy, const T& skew) {
    return {fx * xs + skew * ys + cx, fy * ys + cy};
  }

  Eigen::Vector2d sensor_to_pixel(const Eigen::Vector2d& p) const {
    const auto px = sensor_to_pixel_generic(p.x(), p.y(), fx, fy, cx, cy, skew);
    return {px[0], px[1]};
  }
  // Inverse of `sensor_to_pixel`: ys = (v − cy)/fy, xs = (u − cx − skew·ys)/fx.
  Eigen::Vector2d pixel_to_sensor(const Eigen::Vector2d& px) const {
    const double ys = (px.y() - cy) / fy;
    return {(px.x() - cx - skew * ys) / fx, ys};
  }
  // K = [[fx, skew, cx], [0, fy, cy], [0, 0, 1]].
  Eigen::Matrix3d k_matrix() const {
    Eigen::Matrix3d k;
    k << fx, skew, cx, 0.0, fy, cy, 0.0, 0.0, 1.0;
    return k;
  }
  bool operator==(const FxFyCxCySkew&) const = default;
};

// ---------------------------------------------------------------------------------
// The camera.

// Zero-size marker that stands for the camera's scalar type in the record's field list
// (its payload key is "_phantom", always None). It holds no data.
struct ScalarMarker {
  bool operator==(const ScalarMarker&) const = default;
};

template <ProjectionModel P, DistortionModel D, SensorModel S, IntrinsicsModel K>
struct Camera {
  using Projection = P;
  using Distortion = D;
  using Sensor = S;
  using Intrinsics = K;

  P proj{};
  D dist{};
  S sensor{};
  K k{};
  [[no_unique_address]] ScalarMarker phantom{};

  // Pixel of a camera-frame point, or nothing when the point is not in front of the
  // camera (Z ≤ 0).
  std::optional<Eigen::Vector2d> project_point_c(const Eigen::Vector3d& p_camera) const {
    const auto n = proj.project_dir(p_camera);
    if (!n) return std::nullopt;
    return k.sensor_to_pixel(sensor.normalized_to_sensor(dist.distort(*n)));
  }
  std::optional<Eigen::Vector2d> project_camera_point(const Eigen::Vector3d& p_camera) const {
    return project_point_c(p_camera);
  }

  bool operator==(const Camera&) const = default;
};

// The composition that travels as payload, and the one with a compiled tilt.
using PinholeCamera = Camera<Pinhole, BrownConrady5, IdentitySensor, FxFyCxCySkew>;
using ScheimpflugCamera = Camera<Pinhole, BrownConrady5, HomographySensor, FxFyCxCySkew>;

// Each camera seen through its own tilt: camera i keeps its distortion and intrinsics
// and takes tilt i compiled into its sensor. Pairs stop at the shorter list.
std::vector<ScheimpflugCamera> cameras_with_tilts(std::span<const PinholeCamera> cameras,
                                                  std::span<const ScheimpflugParams> tilts);

}  // namespace lumetra_core
