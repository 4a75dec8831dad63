#include "linear/zhang_intrinsics.hpp"

#include <cmath>

#include <Eigen/Cholesky>

#include "core/linalg.hpp"

namespace lumetra_linear::zhang_intrinsics {

namespace {

// Thresholds on the unit null vector b.
constexpr double kMinB11 = 1e-12;     // |B11| at or below: no usable conic
constexpr double kMinDetRatio = 1e-6;  // |D| / (B11² + B22²) at or below: rank loss

// Sign as the sign bit reads it: +0 is positive, -0 negative. NaN never agrees.
bool same_sign(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return false;
  return std::signbit(a) == std::signbit(b);
}

}  // namespace

error::Result<lumetra_core::FxFyCxCySkew> PlanarIntrinsicsLinearInit::from_homographies(
    std::span<const Eigen::Matrix3d> homographies) {
  const std::size_t n = homographies.size();
  if (n < 3) return std::unexpected(error::Error::insufficient_data(3, n));

  Eigen::MatrixXd v(static_cast<Eigen::Index>(2 * n), 6);
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::Matrix3d& h = homographies[k];
    const double a = h(0, 0), b = h(1, 0), c = h(2, 0);  // first column h₁
    const double d = h(0, 1), e = h(1, 1), f = h(2, 1);  // second column h₂
    const auto r = static_cast<Eigen::Index>(2 * k);
    // h₁ᵀBh₂ = 0
    v.row(r) << a * d, a * e + b * d, b * e, c * d + a * f, c * e + b * f, c * f;
    // h₁ᵀBh₁ − h₂ᵀBh₂ = 0
    v.row(r + 1) << a * a - d * d, 2.0 * (a * b - d * e), b * b - e * e, 2.0 * (a * c - d * f),
        2.0 * (b * c - e * f), c * c - f * f;
  }

  const auto ns = lumetra_core::linalg::null_space(v);
  if (!ns) return std::unexpected(error::Error::singular());
  const Eigen::VectorXd& bv = ns->vector;
  const double b11 = bv(0), b12 = bv(1), b22 = bv(2), b13 = bv(3), b23 = bv(4), b33 = bv(5);

  if (std::abs(b11) <= kMinB11) return std::unexpected(error::Error::singular());
  const double norm2 = b11 * b11 + b22 * b22;
  if (!(norm2 > 0.0)) return std::unexpected(error::Error::singular());
  const double det = b11 * b22 - b12 * b12;
  if (std::abs(det) / norm2 <= kMinDetRatio) return std::unexpected(error::Error::singular());

  // Zhang, Appendix B.
  const double cy = (b12 * b13 - b11 * b23) / det;
  const double lambda = b33 - (b13 * b13 + cy * (b12 * b13 - b11 * b23)) / b11;
  // λ and B11 both flip with the arbitrary sign of the null vector, so only their
  // agreement matters; disagreement means B is not positive definite.
  if (!same_sign(lambda, b11)) {
    return std::unexpected(error::Error::numerical("invalid sign for lambda; check homographies"));
  }
  const double fx = std::sqrt(lambda / b11);
  const double fy = std::sqrt(lambda * b11 / det);
  const double skew = -b12 * fx * fx * fy / lambda;
  const double cx = cy * skew / fy - b13 * fx * fx / lambda;

  // D < 0 with λ and B11 agreeing leaves fy as the root of a negative number; never
  // hand such intrinsics on as an estimate.
  if (!std::isfinite(fx) || !std::isfinite(fy) || !std::isfinite(cx) || !std::isfinite(cy) ||
      !std::isfinite(skew)) {
    return std::unexpected(error::Error::numerical(
        "intrinsics from homographies are not finite (image of the absolute conic is not "
        "positive definite); check homographies"));
  }
  return lumetra_core::FxFyCxCySkew{.fx = fx, .fy = fy, .cx = cx, .cy = cy, .skew = skew};
}

error::Result<lumetra_core::FxFyCxCySkew> PlanarIntrinsicsLinearInit::focal_lengths_at(
    std::span<const Eigen::Matrix3d> homographies, double cx, double cy) {
  const std::size_t n = homographies.size();
  if (n < 3) return std::unexpected(error::Error::insufficient_data(3, n));

  // Normal equations of the 2n×2 system, summed row by row.
  Eigen::Matrix2d normal = Eigen::Matrix2d::Zero();
  Eigen::Vector2d rhs = Eigen::Vector2d::Zero();
  auto add_row = [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    // aᵀ·diag(u, v, 1)·b = 0 for unit a and b.
    const Eigen::Vector2d row(a.x() * b.x(), a.y() * b.y());
    normal += row * row.transpose();
    rhs -= row * (a.z() * b.z());
  };
  for (const Eigen::Matrix3d& h : homographies) {
    // The first two columns of T⁻¹·H, T the translation to the principal point.
    Eigen::Matrix<double, 3, 2> c = h.leftCols<2>();
    c.row(0) -= cx * c.row(2);
    c.row(1) -= cy * c.row(2);
    const Eigen::Vector3d h1 = c.col(0), h2 = c.col(1);
    add_row(h1.normalized(), h2.normalized());
    add_row((h1 + h2).normalized(), (h1 - h2).normalized());
  }
  // Views close to fronto-parallel, or bent by distortion, fix u and v only up to
  // their noise, which can flip a sign: the magnitude still gives the focal length's
  // scale, and a refinement started there finds the rest.
  const Eigen::Vector2d uv = normal.ldlt().solve(rhs).cwiseAbs();
  const double fx = 1.0 / std::sqrt(uv.x());
  const double fy = 1.0 / std::sqrt(uv.y());
  if (!std::isfinite(fx) || !std::isfinite(fy)) {
    return std::unexpected(error::Error::numerical(
        "focal lengths at the principal point are not finite; check homographies"));
  }
  return lumetra_core::FxFyCxCySkew{.fx = fx, .fy = fy, .cx = cx, .cy = cy, .skew = 0.0};
}

}  // namespace lumetra_linear::zhang_intrinsics
