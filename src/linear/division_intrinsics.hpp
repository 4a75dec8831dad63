// A closed form that models the lens's distortion: the one-parameter division model
// (A. Fitzgibbon, "Simultaneous linear estimation of multiple view geometry and lens
// distortion", CVPR 2001) about the centre c of the observed pixels,
//
//   p_u = c + (p − c) / (1 + λ·r²),   r = |p − c| / s,
//
// s the half-diagonal of the box that holds the observed pixels. λ is the value whose
// undistorted pixels the views' homographies fit best: each view's homography maps its
// target points to its undistorted pixels, and its misfit is measured back among the
// observed pixels (through the model's inverse, r_d = (1 − √(1 − 4λr_u²)) / (2λr_u)), so
// that every λ is judged in the same units. A coarse sweep brackets the best λ and a
// golden-section search settles it.
//
// Zhang's closed form on those homographies then gives the intrinsics (in full, and with
// the principal point held at c), and the Brown–Conrady terms that agree with the
// division model to fourth order: r_d = r_u·(1 + λ_f·r_u² + 2λ_f²·r_u⁴), so k1 = λ_f and
// k2 = 2λ_f², where λ_f = λ·(f/s)² takes r in focal lengths.
//
// Where a strong barrel or fisheye-like lens bends the raw homographies, the iterative
// closed form (Zhang on the raw pixels, then distortion passes) can settle at a focal
// length several times the true one, with distortion that makes up for it; this start
// models the bend before any focal length is estimated.
#pragma once

#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "linear/error.hpp"
#include "linear/iterative_intrinsics.hpp"

namespace lumetra_linear::division_intrinsics {

struct DivisionStart {
  lumetra_core::FxFyCxCySkew intrinsics;
  lumetra_core::BrownConrady5 distortion;
  // The homographies of the undistorted pixels, one per view that has one: the poses
  // of this start come from them and `intrinsics`.
  ViewHomographies homographies;
};

// The division model's λ (in units of the half-diagonal s) whose undistorted pixels
// the views' homographies fit best, within [−1.5, 1]; empty when no view has a
// homography at any λ.
std::optional<double> best_division_lambda(const lumetra_core::PlanarDataset& dataset);

// The starts of the best λ: Zhang's full closed form and its focal lengths at the
// centre of the observed pixels, each that succeeds. Fails with InsufficientData when
// fewer than three views have a homography.
error::Result<std::vector<DivisionStart>> estimate_division_starts(const lumetra_core::PlanarDataset& dataset);

}  // namespace lumetra_linear::division_intrinsics

namespace lumetra_linear {
using division_intrinsics::DivisionStart;
using division_intrinsics::estimate_division_starts;
}  // namespace lumetra_linear
