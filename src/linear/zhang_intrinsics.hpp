// Pinhole intrinsics in closed form from plane-to-image homographies (Z. Zhang, "A
// flexible new technique for camera calibration", IEEE TPAMI 22(11), 2000, §3.1 and
// Appendix B).
//
// Each homography H = λ·K·[r1 r2 t] gives two linear constraints on the image of the
// absolute conic B = K⁻ᵀK⁻¹ (eq. 3, 4): h₁ᵀBh₂ = 0 and h₁ᵀBh₁ = h₂ᵀBh₂. Stacking them for
// n ≥ 3 views, b = (B11, B12, B22, B13, B23, B33) is the null vector of the 2n×6 system,
// and K is read off B (Appendix B). Lens distortion is ignored here. Homographies are
// used as given: their scale and sign cancel out.
//
// Unlike the bare closed form, a result that is not finite (a negative quantity under
// a square root when the views are degenerate or noisy) is reported as a numerical
// failure instead of being returned as intrinsics.
#pragma once

#include <span>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::zhang_intrinsics {

struct PlanarIntrinsicsLinearInit {
  static error::Result<lumetra_core::FxFyCxCySkew> from_homographies(
      std::span<const Eigen::Matrix3d> homographies);
};

}  // namespace lumetra_linear::zhang_intrinsics

namespace lumetra_linear {
using zhang_intrinsics::PlanarIntrinsicsLinearInit;
}  // namespace lumetra_linear
