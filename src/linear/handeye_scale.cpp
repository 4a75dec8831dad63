#include "linear/handeye_scale.hpp"

#include <algorithm>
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

// A factor is refused when it misses 1 by more than kScaleFloor and kScaleSigmas of its
// deviations together (the scatter's part widened by `student_widening`). The floor
// stands for what the camera's model, the target's print and the robot's own kinematic
// calibration leave in real data, which no pose noise shows: a real eye-in-hand set of 28
// stations gives 0.958 ± 0.009 (its robot moves 4.2 % less far than its camera sees it
// move), its subsets of 6–20 stations 0.91–1.00, at most 2.1 deviations beyond the floor.
// Valid synthetic cells (one camera, rigs, the joint laser call, both mounting modes,
// 3–40 stations in random and taught layouts and distance spreads, robot noise up to
// 1° / 3 mm, pixels up to 0.5 px) stay within 3.0 deviations of 1 and 1.2 beyond the
// floor (bench/robot_units.py).
constexpr double kScaleSigmas = 4.0;
constexpr double kScaleFloor = 0.05;

// The stations tell the factor where the motions they show beyond a turn about one
// point hold more than kToldSignal times the power that the observer's noise and
// kSystematic of each station's distance (what a camera's model and a target's print
// leave in a pose, which no pixel noise shows) would put there. Stations that only
// turn the wrist give 0.1–3.3 on synthetic cells (one camera and rigs, both mountings,
// 0–0.3 px, robot noise up to 0.1° / 0.5 mm, held values off the truth); stations that
// turn and move the robot, thousands.
constexpr double kToldSignal = 10.0;
constexpr double kSystematic = 1e-3;

// How much wider than the normal distribution's Student's t with `dof` degrees of
// freedom is at the two-sided tail 1e-4 (z = 3.89): the scatter of few stations
// estimates the noise itself poorly (two degrees of freedom for three stations). Exact
// for two degrees of freedom, t = (2q − 1)/√(2q(1 − q)) at q = 1 − 5e-5; from five on
// the Cornish–Fisher expansion in 1/ν (Abramowitz & Stegun 26.7.5), within 2 % there.
double student_widening(double dof) {
  constexpr double q = 1.0 - 5e-5;
  constexpr double z = 3.8905918864131204;
  if (dof <= 2.0) return (2.0 * q - 1.0) / std::sqrt(2.0 * q * (1.0 - q)) / z;
  const double z2 = z * z;
  const double g1 = (z2 + 1.0) * z / 4.0;
  const double g2 = ((5.0 * z2 + 16.0) * z2 + 3.0) * z / 96.0;
  const double g3 = (((3.0 * z2 + 19.0) * z2 + 17.0) * z2 - 15.0) * z / 384.0;
  const double g4 = ((((79.0 * z2 + 776.0) * z2 + 1482.0) * z2 - 1920.0) * z2 - 945.0) * z / 92160.0;
  const double v = 1.0 / dof;
  return (z + v * (g1 + v * (g2 + v * (g3 + v * g4)))) / z;
}

// The lever of a station's row on its observer's pose, before R_T: the row moves with
// ξ = [δθ; δt] by R_T·[−[w]×, −f·I]·ξ, w = R_b·R_Xᵀ·u.
Eigen::Matrix<double, 3, 6> observer_lever(const Iso3& b, const Eigen::Matrix3d& rot_x, const Eigen::Vector3d& u,
                                           double factor) {
  Eigen::Matrix<double, 3, 6> lever;
  lever << -cross_matrix(b.rotation_matrix() * rot_x.transpose() * u), -factor * Eigen::Matrix3d::Identity();
  return lever;
}

// What the factor's column holds beyond u and P (see the header): with β the column's
// least-squares fit by their columns, c⊥ = c − J_n·β is what no turn about one point
// gives, |c⊥|² its power. Were the column noise alone, |c⊥|² would be about
// tr((I − Π)·Σ_c), Π the projection onto J_n and Σ_c the column's noise: the
// observer's own and shared noise, through the lever M_k of the column's rows on the
// observer's pose (the observer lever at u = −β_u, f = 1: the column's rows move with the
// observer's position and, through S_k·β_u, with its orientation), and kSystematic of
// each station's distance for what no pixel noise shows. The ratio of the two; infinite
// where no noise of any kind is known.
double column_signal(std::span<const Rows> rows, const Eigen::Matrix3d& rot_t, std::span<const Iso3> b,
                     const Eigen::Matrix3d& rot_x, std::span<const StationNoise> b_noise) {
  using Mat6 = Eigen::Matrix<double, 6, 6>;
  using Vec6 = Eigen::Matrix<double, 6, 1>;
  using Loads = Eigen::Matrix<double, 3, Eigen::Dynamic>;
  const std::size_t n = rows.size();
  Mat6 normal = Mat6::Zero();
  Vec6 to_column = Vec6::Zero();
  for (std::size_t k = 0; k < n; ++k) {
    const auto jn = rows[k].leftCols<6>();
    normal += jn.transpose() * jn;
    to_column += jn.transpose() * rows[k].col(kFactor);
  }
  const Eigen::LDLT<Mat6> ldlt(normal);
  if (ldlt.info() != Eigen::Success) return 0.0;
  const Vec6 beta = ldlt.solve(to_column);

  double power = 0.0;  // |c⊥|²
  double noise = 0.0;  // tr((I − Π)·Σ_c)
  std::vector<Loads> loads(n);
  Eigen::Index shared = -1;
  for (std::size_t k = 0; k < n; ++k) {
    const auto jn = rows[k].leftCols<6>();
    power += (rows[k].col(kFactor) - jn * beta).squaredNorm();
    const Eigen::Matrix3d left = Eigen::Matrix3d::Identity() - jn * ldlt.solve(jn.transpose());
    const double systematic = kSystematic * b[k].translation.norm();
    noise += left.trace() * systematic * systematic;
    if (b_noise.empty() || !b_noise[k]) continue;
    const Eigen::Matrix<double, 3, 6> lever = rot_t * observer_lever(b[k], rot_x, -beta.head<3>(), 1.0);
    noise += (left * lever * b_noise[k]->covariance * lever.transpose()).trace();
    const auto& g = b_noise[k]->shared;
    if (g.cols() == 0) continue;
    if (shared < 0) shared = g.cols();
    if (g.cols() == shared) loads[k] = lever * g;
  }
  // The shared noise moves every station at once: ‖(I − Π)·M·G‖²_F over the stacked
  // loadings.
  if (shared > 0) {
    Eigen::Matrix<double, 6, Eigen::Dynamic> through = Eigen::Matrix<double, 6, Eigen::Dynamic>::Zero(6, shared);
    for (std::size_t k = 0; k < n; ++k) {
      if (loads[k].cols() == shared) through += rows[k].leftCols<6>().transpose() * loads[k];
    }
    const Eigen::Matrix<double, 6, Eigen::Dynamic> taken = ldlt.solve(through);
    for (std::size_t k = 0; k < n; ++k) {
      if (loads[k].cols() == shared) noise += (loads[k] - rows[k].leftCols<6>() * taken).squaredNorm();
    }
  }
  if (!(noise > 0.0)) return power > 0.0 ? kInf : 0.0;
  return power / noise;
}

}  // namespace

bool TranslationScale::explained() const {
  return !(std::abs(factor - 1.0) > tolerance) || !(signal > kToldSignal);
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
    const Eigen::Matrix<double, 1, 6> reach = phi * *rot_t * observer_lever(b[k], rot_x, u, factor);
    own += reach * b_noise[k]->covariance * reach.transpose();
    if (b_noise[k]->shared.cols() > 0) {
      if (shared.cols() == 0) shared = Eigen::Matrix<double, 1, Eigen::Dynamic>::Zero(1, b_noise[k]->shared.cols());
      if (shared.cols() == b_noise[k]->shared.cols()) shared += reach * b_noise[k]->shared;
    }
  }
  const double dof = static_cast<double>(3 * n) - 7.0;
  const double plain = squares / dof * inverse(kFactor, kFactor);
  const double scatter = std::isfinite(deletions) ? std::max(plain, deletions) : plain;
  const double deviation = std::sqrt(std::max(scatter, own) + shared.squaredNorm());
  const double widening = student_widening(dof);
  const double reach = std::sqrt(std::max(widening * widening * scatter, own) + shared.squaredNorm());
  if (!std::isfinite(factor) || std::isnan(deviation) || std::isnan(reach)) return std::nullopt;
  const double signal = column_signal(rows, *rot_t, b, rot_x, b_noise);
  return TranslationScale{factor, deviation, kScaleFloor + kScaleSigmas * reach, signal};
}

}  // namespace lumetra_linear::handeye
