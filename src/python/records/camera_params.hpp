// Payload tables of the camera descriptions (`CameraParams`): every part is a dict whose
// first key "type" names its variant, followed by the variant's fields:
//
//   {"projection": {"type": "pinhole"},
//    "distortion": {"type": "brown_conrady5", "k1", "k2", "k3", "p1", "p2", "iters"},
//    "sensor":     {"type": "homography", "h": ((..), (..), (..))},
//    "intrinsics": {"type": "fx_fy_cx_cy_skew", "fx", "fy", "cx", "cy", "skew"}}
//
// Descriptions are written into exports; the library never takes one as input. The
// tables can read the same form back (through the neutral form of key-tagged enums),
// which only the tests use.
#pragma once

#include "core/camera_params.hpp"
#include "python/convert.hpp"
#include "python/records/camera.hpp"

namespace lumetra_python {

// {"h": three row tuples}.
template <>
struct Describe<lumetra_core::HomographySensorParams> {
  static const Record<lumetra_core::HomographySensorParams>& get();
};

// "pinhole".
template <>
struct Describe<lumetra_core::ProjectionParams> {
  static const TaggedEnum<lumetra_core::ProjectionParams>& get();
};

// One variant per distortion model, tagged with its `kParamsTag`: "none",
// "brown_conrady5", "rational", "thin_prism", "division".
template <>
struct Describe<lumetra_core::DistortionParams> {
  static const TaggedEnum<lumetra_core::DistortionParams>& get();
};

// "identity", "homography", "scheimpflug".
template <>
struct Describe<lumetra_core::SensorParams> {
  static const TaggedEnum<lumetra_core::SensorParams>& get();
};

// "fx_fy_cx_cy_skew".
template <>
struct Describe<lumetra_core::IntrinsicsParams> {
  static const TaggedEnum<lumetra_core::IntrinsicsParams>& get();
};

// {"projection", "distortion", "sensor", "intrinsics"}.
template <>
struct Describe<lumetra_core::CameraParams> {
  static const Record<lumetra_core::CameraParams>& get();
};

}  // namespace lumetra_python
