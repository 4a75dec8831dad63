// A closed-form start under an assumed radial bend of the lens.
//
// Views that turn little leave a strong lens's focal length and distortion to trade
// off: a focal length several times the true one, with distortion that makes up for
// it, fits every view to within a pixel or two, and the iterative closed form (Zhang
// on the raw pixels, then distortion passes) can lead a refinement there. The bend
// itself, in pixels, does not depend on the focal length: with every radius measured
// in units of the half-diagonal s of the observed pixels' box (about the box's centre
// c), Brown–Conrady's r_d = r_u·(1 + k1·r_u² + k2·r_u⁴) becomes
//
//   ρ_d = ρ_u·(1 + κ1·ρ_u² + κ2·ρ_u⁴),   κ1 = k1·(s/f)²,  κ2 = k2·(s/f)⁴.
//
// So a bend (κ1, κ2) can be taken out of the pixels before any focal length is known:
// the pixels undistorted by it about c give homographies free of the bend, Zhang's
// focal lengths at c (`focal_lengths_at`) on them give f, and the start is (f, f, c),
// k1 = κ1·(f/s)², k2 = κ2·(f/s)⁴ with the poses those homographies imply. A refinement
// from a bend near the lens's own reaches its optimum from focal lengths a quarter off
// and more; the caller tries a few bends.
#pragma once

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "linear/error.hpp"
#include "linear/iterative_intrinsics.hpp"

namespace lumetra_linear::radial_start {

struct RadialStart {
  lumetra_core::FxFyCxCySkew intrinsics;  // zero skew, the principal point at c
  lumetra_core::BrownConrady5 distortion;  // k1, k2 of the bend
  // The homographies of the pixels undistorted by the bend, one per view that has one:
  // the poses of this start come from them and `intrinsics`.
  ViewHomographies homographies;
};

// The start under the bend (κ1, κ2). Fails with InsufficientData when the dataset has
// no pixel or fewer than three views have a homography, and with `Numerical` when
// Zhang's focal lengths are not finite.
error::Result<RadialStart> start_under_bend(const lumetra_core::PlanarDataset& dataset, double kappa1, double kappa2);

}  // namespace lumetra_linear::radial_start

namespace lumetra_linear {
using radial_start::RadialStart;
using radial_start::start_under_bend;
}  // namespace lumetra_linear
