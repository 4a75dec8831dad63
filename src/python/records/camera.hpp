// Payload tables of the camera model's records: the distortion models, the intrinsics, the Scheimpflug tilt and the payload camera (pinhole projection,
// Brown–Conrady distortion, identity sensor, intrinsics).
#pragma once

#include "core/camera.hpp"
#include "python/convert.hpp"

namespace lumetra_python {

// Every distortion model with coefficients: its coefficients by name in block order,
// then "iters" when the model has a Newton cap, all required; other keys ignored.
// Brown–Conrady is {"k1", "k2", "k3", "p1", "p2", "iters"}, the division model
// {"lambda"}.
template <lumetra_core::ListedDistortionModel M>
  requires(M::kNumParams > 0)
struct Describe<M> {
  static const Record<M>& get() {
    static const Record<M> table = [] {
      Record<M> r(M::kName);
      for (const auto& coefficient : M::kCoefficients) std::move(r).field(coefficient.name, coefficient.member);
      if constexpr (lumetra_core::IterativeDistortionModel<M>) std::move(r).field("iters", &M::iters);
      return r;
    }();
    return table;
  }
};

// {"fx", "fy", "cx", "cy", "skew"}, all required; other keys ignored.
template <>
struct Describe<lumetra_core::FxFyCxCySkew> {
  static const Record<lumetra_core::FxFyCxCySkew>& get();
};

// {"tilt_x", "tilt_y"} (also read as "tau_x", "tau_y"), both required.
template <>
struct Describe<lumetra_core::ScheimpflugParams> {
  static const Record<lumetra_core::ScheimpflugParams>& get();
};

// {"proj": None, "dist": {...}, "sensor": None, "k": {...}, "_phantom": None}.
template <>
struct Describe<lumetra_core::PinholeCamera> {
  static const Record<lumetra_core::PinholeCamera>& get();
};

// The data-less parts of the payload camera travel as None.
template <>
struct Codec<lumetra_core::Pinhole> : UnitCodec<lumetra_core::Pinhole> {};
template <>
struct Codec<lumetra_core::IdentitySensor> : UnitCodec<lumetra_core::IdentitySensor> {};
template <>
struct Codec<lumetra_core::ScalarMarker> : UnitCodec<lumetra_core::ScalarMarker> {};

}  // namespace lumetra_python
