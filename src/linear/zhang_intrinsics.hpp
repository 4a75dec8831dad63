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
//
// `focal_lengths_at` is the same closed form with the principal point given and the
// skew zero: shifting the image origin to (cx, cy) leaves B = diag(1/fx², 1/fy², 1), so
// each view's two constraints are linear in u = 1/fx² and v = 1/fy². The equal-norm
// constraint is written as the orthogonality of the diagonals h₁ ± h₂, and every column
// is scaled to unit length, so that each view weighs alike whatever its homography's
// scale. With only two unknowns it stays well posed on views that turn little, where
// the full form's principal point (its weakest part) can land far outside the image.
#pragma once

#include <span>

#include <Eigen/Core>

#include "core/camera.hpp"
#include "linear/error.hpp"

namespace lumetra_linear::zhang_intrinsics {

struct PlanarIntrinsicsLinearInit {
  static error::Result<lumetra_core::FxFyCxCySkew> from_homographies(
      std::span<const Eigen::Matrix3d> homographies);
  // fx, fy with the principal point held at (cx, cy) and zero skew, by least squares
  // over all views. A u or v that comes out negative (views near fronto-parallel, or
  // bent by distortion, fix it only up to its noise) is taken by its magnitude. Fails
  // with InsufficientData for fewer than 3 homographies and with `Numerical` when the
  // focal lengths are not finite (no view constrains them).
  static error::Result<lumetra_core::FxFyCxCySkew> focal_lengths_at(std::span<const Eigen::Matrix3d> homographies,
                                                                    double cx, double cy);
};

}  // namespace lumetra_linear::zhang_intrinsics

namespace lumetra_linear {
using zhang_intrinsics::PlanarIntrinsicsLinearInit;
}  // namespace lumetra_linear
