/*
 * Fits one rotation to many motion pairs and scores each pair against it. A pair's aligned
 * quaternions become a 4×4 Gram matrix; callers sum these, and the summed matrix yields the
 * rotation and its singular values. That rotation then feeds the misfit, whose values can be
 * ranked or reduced to a median. Quaternions are stored (x, y, z, w), but rows and Grams use (w,
 * x, y, z).
 */
#include "linear/handeye_pairs.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "core/iso3.hpp"
#include "core/linalg.hpp"

namespace lumetra_linear::handeye::pairs {

namespace {

// Below this fraction of the largest singular value the second-smallest one is the
// rounding residue of a Gram matrix (its eigenvalues carry about 1e-16 of the largest,
// so their square roots about 1e-8): the rows leave a second direction free.
constexpr double kRoundingFloor = 1e-6;

}  // namespace

Eigen::Matrix4d pair_rows(const PairQuats& q) {
  const double aw = q.a[3], ax = q.a[0], ay = q.a[1], az = q.a[2];
  const double bw = q.b[3], bx = q.b[0], by = q.b[1], bz = q.b[2];
  Eigen::Matrix4d rows;
  rows << aw - bw, bx - ax, by - ay, bz - az,  //
      ax - bx, aw - bw, -(az + bz), ay + by,     //
      ay - by, az + bz, aw - bw, -(ax + bx),     //
      az - bz, -(ay + by), ax + bx, aw - bw;
  return rows;
}

PairQuats pair_with_second_motion(const Eigen::Vector4d& q_a, const Eigen::Matrix3d& rot_b_i,
                                  const Eigen::Matrix3d& rot_b_j) {
  PairQuats q{q_a, lumetra_core::matrix_to_quat(rot_b_i.transpose() * rot_b_j)};
  // A zero scalar part on either side leaves q_B's sign as it came.
  if (q.a[3] * q.b[3] < 0.0) q.b = -q.b;
  return q;
}

Gram4 pair_gram(const PairQuats& q) {
  const Eigen::Matrix4d rows = pair_rows(q);
  return rows.transpose() * rows;
}

double pair_misfit(const PairQuats& q, const Eigen::Vector4d& x) {
  using lumetra_core::quat_conj;
  using lumetra_core::quat_mul;
  const Eigen::Vector4d predicted_a = quat_mul(quat_mul(x, q.b), quat_conj(x));
  // The absolute value makes q and −q score alike; the clamp stops rounding above 1 from giving a
  // negative misfit, for which acos would return NaN.
  return 1.0 - std::min(1.0, std::abs(q.a.dot(predicted_a)));
}

// A misfit of 0.5 gives 2·acos(0.5), that is 120°.
double misfit_angle(double misfit) { return 2.0 * std::acos(1.0 - misfit); }

bool RotationFit::spans() const { return singular_values[2] > kRoundingFloor * singular_values[0]; }

bool RotationFit::determined() const {
  // With exact single-axis rows both values are rounding residue, so their ratio alone could pass.
  return spans() && above_noise(singular_values[2], singular_values[3]);
}

std::optional<RotationFit> fit_rotation(const Gram4& gram) {
  const auto null = lumetra_core::linalg::null_space_of_gram<4>(gram);
  if (!null) return std::nullopt;
  const Eigen::Vector4d q_wxyz = null->vector.normalized();
  if (!q_wxyz.allFinite()) return std::nullopt;
  // Reorders from the rows' scalar-first layout to scalar-last.
  return RotationFit{Eigen::Vector4d(q_wxyz[1], q_wxyz[2], q_wxyz[3], q_wxyz[0]), null->singular_values};
}

double upper_median(std::vector<double>& values) {
  // Four values select index 2, the third smallest.
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

}  // namespace lumetra_linear::handeye::pairs
