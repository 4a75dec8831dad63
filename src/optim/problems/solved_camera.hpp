// The check every intrinsics solve makes before it reports a camera.
//
// A solve can end on a camera that is no camera at all: started with a target pose
// behind the camera, the planar problem drives the focal lengths through zero and
// stops at fx ≈ −1e-71 with a mean error of 100 px, and the stop rules of the loop are
// satisfied. Such a camera (fx or fy not finite or not positive, or a principal point
// that is not finite) is a numerical failure of the solve, never a result. Every
// problem that refines intrinsics (planar, Scheimpflug, rig, hand-eye) calls this on
// each solved camera before it measures the camera's errors.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/camera.hpp"
#include "optim/error.hpp"

namespace lumetra_optim::problems {

// Empty for a usable camera; otherwise `Numerical` "refined camera is degenerate:
// fx={:.3e}, fy={:.3e}, cx={:.3e}, cy={:.3e}" (for one of several cameras "refined
// camera {} is degenerate: ..." with its index).
std::optional<error::Error> check_solved_intrinsics(const lumetra_core::FxFyCxCySkew& k,
                                                    std::optional<std::size_t> camera = std::nullopt);

// The first degenerate camera of a list, by index.
std::optional<error::Error> check_solved_cameras(std::span<const lumetra_core::PinholeCamera> cameras);

}  // namespace lumetra_optim::problems
