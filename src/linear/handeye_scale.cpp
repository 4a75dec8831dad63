#include "linear/handeye_scale.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "core/linalg.hpp"
#include "linear/math.hpp"

namespace lumetra_linear::handeye {

namespace {

using lumetra_core::Iso3;
using lumetra_core::linalg::cross_matrix;
using Rows = Eigen::Matrix<double, 3, 7>;
using Mat7 = Eigen::Matrix<double, 7, 7>;
using Vec7 = Eigen::Matrix<double, 7, 1>;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Unknowns u (0–2), P (3–5), f (6).
constexpr int kFactor = 6;
// A normal matrix whose smallest eigenvalue is below this fraction of its largest
// leaves a direction free.
constexpr double kFreeDirection = 1e-12;

// TODO(measure): the two constants of `explained`.
constexpr double kScaleSigmas = 5.0;
constexpr double kScaleFloor = 0.05;

}  // namespace

bool TranslationScale::explained() const {
  const double off = std::abs(factor - 1.0);
  return !(off > kScaleFloor + kScaleSigmas * deviation);
}

std::optional<TranslationScale> fit_translation_scale(std::span<const Iso3> a, std::span<const Iso3> b,
                                                      const Eigen::Matrix3d& rot_x,
                                                      std::span<const StationNoise> b_noise) {
  const std::size_t n = a.size();
  if (n < 3 || b.size() != n) return std::nullopt;
  // The rotation of T that the stations agree on (their chordal mean).
  Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
  for (std::size_t k = 0; k < n; ++k) sum += a[k].rotation_matrix() * rot_x * b[k].rotation_matrix().transpose();
  const auto rot_t = lumetra_linear::math::project_to_so3(sum);
  if (!rot_t) return std::nullopt;

  // Rows J_k and right-hand sides y_k; the normal equations.
  std::vector<Rows> rows(n);
  std::vector<Eigen::Vector3d> rhs(n);
  Mat7 normal = Mat7::Zero();
  Vec7 gradient = Vec7::Zero();
  for (std::size_t k = 0; k < n; ++k) {
    Rows& j = rows[k];
    j.leftCols<3>() = *rot_t * b[k].rotation_matrix() * rot_x.transpose();
    j.middleCols<3>(3) = -Eigen::Matrix3d::Identity();
    j.col(kFactor) = -(*rot_t * b[k].translation);
    rhs[k] = -a[k].translation;
    normal += j.transpose() * j;
    gradient += j.transpose() * rhs[k];
  }
  const Eigen::SelfAdjointEigenSolver<Mat7> eig(normal);
  if (eig.info() != Eigen::Success) return std::nullopt;
  const auto& values = eig.eigenvalues();
  if (!(values[0] > kFreeDirection * values[6])) {
    return std::nullopt;
  }
  const Mat7 inverse = eig.eigenvectors() * values.cwiseInverse().asDiagonal() * eig.eigenvectors().transpose();
  const Vec7 x = inverse * gradient;
  if (!x.allFinite()) return std::nullopt;
  const double factor = x[kFactor];
  const Eigen::Vector3d u = x.head<3>();
  const Eigen::Matrix<double, 1, 7> g = inverse.row(kFactor);

  // The scatter: the plain estimate σ̂²·(N⁻¹)_ff, and the sum of each station's
  // deletion influence on f, where every deletion leaves the fit determined.
  double squares = 0.0;
  double deletions = 0.0;
  Eigen::Matrix<double, 1, Eigen::Dynamic> shared;
  double own = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const Eigen::Vector3d r = rows[k] * x - rhs[k];
    squares += r.squaredNorm();
    const Eigen::Matrix<double, 1, 3> phi = g * rows[k].transpose();
    const Eigen::Matrix3d left = Eigen::Matrix3d::Identity() - rows[k] * inverse * rows[k].transpose();
    const Eigen::FullPivLU<Eigen::Matrix3d> lu(left);
    if (deletions < kInf && lu.isInvertible() && lu.rcond() > 1e-9) {
      const double change = phi * lu.solve(r);
      deletions += change * change;
    } else {
      deletions = kInf;
    }
    if (b_noise.empty() || !b_noise[k]) continue;
    // The station's row moves with its observer's pose ξ = [δθ; δt] by
    // R_T·[−[w_k]×, −f·I]·ξ, w_k = R_b·R_Xᵀ·u.
    Eigen::Matrix<double, 3, 6> lever;
    lever << -cross_matrix(b[k].rotation_matrix() * rot_x.transpose() * u), -factor * Eigen::Matrix3d::Identity();
    const Eigen::Matrix<double, 1, 6> reach = phi * *rot_t * lever;
    own += reach * b_noise[k]->covariance * reach.transpose();
    if (b_noise[k]->shared.cols() > 0) {
      if (shared.cols() == 0) shared = Eigen::Matrix<double, 1, Eigen::Dynamic>::Zero(1, b_noise[k]->shared.cols());
      if (shared.cols() == b_noise[k]->shared.cols()) shared += reach * b_noise[k]->shared;
    }
  }
  const double dof = static_cast<double>(3 * n) - 7.0;
  const double plain = squares / dof * inverse(kFactor, kFactor);
  const double scatter = std::isfinite(deletions) ? std::max(plain, deletions) : plain;
  const double variance = std::max(scatter, own) + shared.squaredNorm();
  const double deviation = std::sqrt(variance);
  if (std::getenv("LUMETRA_SCALE_DEBUG")) std::fprintf(stderr, "PARTS plain %.3g del %.3g own %.3g shared %.3g\n", std::sqrt(plain), std::sqrt(deletions), std::sqrt(own), shared.norm());
  if (!std::isfinite(factor) || std::isnan(deviation)) return std::nullopt;
  return TranslationScale{factor, deviation};
}

}  // namespace lumetra_linear::handeye
