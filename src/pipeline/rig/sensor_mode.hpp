// The sensor choice of a camera rig. Every camera of a rig is either a pinhole camera
// with Brown–Conrady distortion and an identity sensor (`PinholeMode`), or such a
// camera behind a tilted sensor with its own pair of tilt angles (`ScheimpflugMode`).
// The Scheimpflug variant also carries the settings of the per-camera Scheimpflug
// stages:
//
//   init_tilt_x, init_tilt_y      extra seeds of the closed-form tilt search, and the
//                                 tilt of a camera seeded manually without a tilt
//   fix_scheimpflug               tilts held in the per-camera refinement
//   distortion_mask_in_percam_ba  Brown–Conrady coefficients held there
//   refine_scheimpflug_in_rig_ba  whether the rig bundle adjustment moves the tilts
//   distortion_model              only brown_conrady5 is accepted, by the pipelines'
//                                 configuration checks
//
// A plain value copied into each configuration that holds it; nothing checks the tilt
// seeds' range here (the initialiser ignores seeds beyond its own limit).
#pragma once

#include <variant>

#include "core/fix_mask.hpp"
#include "optim/ir.hpp"
#include "optim/problems/planar_builder.hpp"

namespace lumetra_pipeline::rig {

struct PinholeMode {
  bool operator==(const PinholeMode&) const = default;
};

struct ScheimpflugMode {
  double init_tilt_x = 0.0;  // radians
  double init_tilt_y = 0.0;
  lumetra_optim::problems::ScheimpflugFixMask fix_scheimpflug{};
  // k3 and the tangential terms stay put by default: one camera's views constrain
  // them poorly next to a free tilt.
  lumetra_core::DistortionFixMask distortion_mask_in_percam_ba{false, false, true, true, true};
  bool refine_scheimpflug_in_rig_ba = false;
  lumetra_optim::ir::DistortionKind distortion_model = lumetra_optim::ir::DistortionKind::BrownConrady5;

  bool operator==(const ScheimpflugMode&) const = default;
};

using SensorMode = std::variant<PinholeMode, ScheimpflugMode>;

// The Scheimpflug settings, or nullptr for a pinhole rig.
inline const ScheimpflugMode* scheimpflug_settings(const SensorMode& mode) {
  return std::get_if<ScheimpflugMode>(&mode);
}

}  // namespace lumetra_pipeline::rig
