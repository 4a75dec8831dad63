// The rotation rows of linear hand-eye motion pairs, shared by the stacked solve
// (handeye.cpp) and the station judge (handeye_stations.cpp).
//
// A pair (i, j) with relative motions A_ij, B_ij gives q_A ⊗ q_X = q_X ⊗ q_B for the
// hand-eye rotation q_X: four linear rows L(q_A) − R(q_B) in q = (w, x, y, z). Sums of
// the rows' Gram matrices over any set of pairs give that set's least-squares rotation
// (the Gram's smallest eigenvector).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <Eigen/Core>

namespace lumetra_linear::handeye::pairs {

// The quaternions (x, y, z, w) of one motion pair by the branch rule, q_B sign-aligned.
struct PairQuats {
  Eigen::Vector4d a;
  Eigen::Vector4d b;
};

using Gram4 = Eigen::Matrix4d;

// How far the second-smallest singular value of a stacked rotation system must rise
// above the smallest (the system's noise level) for the rotation to count as
// determined. Motions about one axis give a ratio near 1 whatever the pose noise;
// motions about several axes give well over 30 even at 0.5° of noise per pose.
inline constexpr double kRotationObservability = 10.0;

// Whether the second-smallest singular value of rotation rows stands kRotationObservability
// above the smallest.
inline bool above_noise(double second_smallest, double smallest) {
  return second_smallest > kRotationObservability * smallest;
}

// The quaternions of a pair (q_A as given) whose second list's relative motion is
// rot_b_iᵀ·rot_b_j, q_B sign-aligned with q_A (same sign of the scalar part): a pair
// with one of its stations taken at another pose.
PairQuats pair_with_second_motion(const Eigen::Vector4d& q_a, const Eigen::Matrix3d& rot_b_i,
                                  const Eigen::Matrix3d& rot_b_j);

// The four rows of q_A ⊗ q = q ⊗ q_B that one pair contributes, that is L(q_A) − R(q_B)
// acting on q = (w, x, y, z).
Eigen::Matrix4d pair_rows(const PairQuats& q);

// The Gram matrix MᵀM of one pair's rows.
Gram4 pair_gram(const PairQuats& q);

// How far X misses a pair: 1 − |q_A · (q_X ⊗ q_B ⊗ conj(q_X))|, which is 1 − cos(θ/2)
// for the angle θ of R_A·R_X·R_Bᵀ·R_Xᵀ (zero when A·X = X·B). It rises with θ, so
// medians and rankings carry over, and `misfit_angle` gives θ back for the few values
// that are compared with angles: two quaternion products per pair instead of four
// matrix products and a logarithm. X is the unit quaternion (x, y, z, w).
double pair_misfit(const PairQuats& q, const Eigen::Vector4d& x);
double misfit_angle(double misfit);

// The least-squares rotation of a Gram sum: its smallest eigenvector as a unit
// quaternion (x, y, z, w), with the singular values of the rows.
struct RotationFit {
  Eigen::Vector4d x;
  std::array<double, 4> singular_values;  // descending

  // Whether the rows leave no second direction free: the second-smallest singular
  // value is no rounding residue of the largest (exact rows about one axis leave it at
  // rounding level).
  bool spans() const;
  // Whether the rows determine the rotation: they span, and the second-smallest
  // singular value exceeds the smallest (the rows' noise) by kRotationObservability.
  bool determined() const;
};
std::optional<RotationFit> fit_rotation(const Gram4& gram);

// The upper median of `values` (reordered): at least half the values are at or above
// it. `values` must not be empty.
double upper_median(std::vector<double>& values);

}  // namespace lumetra_linear::handeye::pairs
