// Small dense linear-algebra helpers shared by the closed-form estimators (normalised
// DLT homography, Zhang's method, hand-eye, the Scheimpflug initialiser).
//
// All three are pure functions. The two that can fail report it as an empty optional;
// each caller maps that onto its own error.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace lumetra_core::linalg {

struct NullSpace {
  // Unit null vector of A (length n), the eigenvector of AᵀA with the smallest
  // eigenvalue; its sign is whatever the decomposition gives.
  Eigen::VectorXd vector;
  // Singular values of A, descending, computed as √max(λᵢ, 0) from the eigenvalues of
  // AᵀA (so rank tests compare these; no threshold is applied here).
  std::vector<double> singular_values;
};

// Null vector of an m×n matrix through the symmetric eigendecomposition of AᵀA.
// Empty when A has no columns or an eigenvalue is not finite.
std::optional<NullSpace> null_space(const Eigen::MatrixXd& a);

// The same result from the Gram matrix M = AᵀA itself, for callers that accumulate M
// row by row instead of forming a tall A (the DLT: 2 rows per point, 9 columns). The
// fixed size keeps the decomposition off the heap. Instantiated for N = 4 (the hand-eye
// rotation) and N = 9.
template <int N>
struct GramNullSpace {
  Eigen::Matrix<double, N, 1> vector;
  std::array<double, N> singular_values;  // descending
};
template <int N>
std::optional<GramNullSpace<N>> null_space_of_gram(const Eigen::Matrix<double, N, N>& m);

// The 3×3 matrix whose row r holds v[3r], v[3r+1], v[3r+2]. Entries past the ninth are
// ignored; fewer than nine is an internal fault.
Eigen::Matrix3d mat3_from_vec(Eigen::Ref<const Eigen::VectorXd> v);

struct NormalizedPoints {
  std::vector<Eigen::Vector2d> points;  // s·(p − c), in input order
  Eigen::Matrix3d transform;            // T = [[s, 0, −s·cx], [0, s, −s·cy], [0, 0, 1]]
};

// Hartley normalisation: translate the centroid to the origin and scale so that the
// mean distance from it is √2. Empty for no points or when all points coincide (mean
// distance ≤ machine epsilon). Non-finite input is not rejected here: payloads pass
// the finite-value walk before they reach an estimator.
std::optional<NormalizedPoints> normalize_points_2d(std::span<const Eigen::Vector2d> points);

// The same normalisation without the moved points, for callers that move each point as
// they use it: `apply` gives exactly the point `normalize_points_2d` stores.
struct PointNormalization {
  Eigen::Vector2d centroid;
  double scale = 0.0;
  Eigen::Matrix3d transform;

  Eigen::Vector2d apply(const Eigen::Vector2d& p) const { return scale * (p - centroid); }
};
std::optional<PointNormalization> normalization_2d(std::span<const Eigen::Vector2d> points);

// [v]×, the matrix of the cross product with v: [v]×·u = v × u.
inline Eigen::Matrix3d cross_matrix(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

// The centroid of 3-D points. The caller makes sure there are points: none give a NaN.
Eigen::Vector3d centroid(std::span<const Eigen::Vector3d> points);

// The centroid of 3-D points and their scatter about it, Σ (p − c)·(p − c)ᵀ (not divided
// by the count). The caller makes sure there are points: none give a NaN centroid.
struct PointScatter {
  Eigen::Vector3d centroid;
  Eigen::Matrix3d scatter;
};
PointScatter point_scatter(std::span<const Eigen::Vector3d> points);

// The upper median of the values (the middle one, the larger of the two middle ones of
// an even count); 0 without values.
double upper_median(std::vector<double> values);

// A line in 3-D: a point on it and its unit direction.
struct Line3 {
  Eigen::Vector3d origin;
  Eigen::Vector3d direction;

  double distance(const Eigen::Vector3d& p) const;
  std::vector<double> distances(std::span<const Eigen::Vector3d> points) const;
};

// The principal axis of the points (through their centroid, along the eigenvector of
// their scatter with the largest eigenvalue) and their spread along it (root mean
// square). The caller makes sure there are points.
std::pair<Line3, double> principal_line(std::span<const Eigen::Vector3d> points);

}  // namespace lumetra_core::linalg
