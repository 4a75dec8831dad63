#include "core/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>

#include "core/fault.hpp"

namespace lumetra_core::linalg {

namespace {

template <class Vec>
bool all_finite(const Vec& lambda) {
  for (Eigen::Index i = 0; i < lambda.size(); ++i) {
    if (!std::isfinite(lambda[i])) return false;
  }
  return true;
}

// √max(λᵢ, 0) for every eigenvalue of the semi-definite AᵀA (rounding can leave tiny
// negative ones), sorted descending.
template <class Vec, class Sing>
void singular_values_from(const Vec& lambda, Sing& singular_values) {
  for (Eigen::Index i = 0; i < lambda.size(); ++i) {
    singular_values[static_cast<std::size_t>(i)] = std::sqrt(std::max(lambda[i], 0.0));
  }
  std::stable_sort(singular_values.begin(), singular_values.end(), std::greater<double>());
}

// The symmetric eigendecomposition of M = AᵀA and what both forms of the null space
// report from it: the eigenvector of the smallest eigenvalue (first in decomposition
// order on a tie) and √max(λᵢ, 0) for every eigenvalue, sorted descending. False when
// the decomposition fails or an eigenvalue is not finite (a NaN or infinite entry).
template <class Mat, class Vec, class Sing>
bool decompose_gram(const Mat& m, Vec& vector, Sing& singular_values) {
  const Eigen::Index n = m.cols();
  Eigen::SelfAdjointEigenSolver<Mat> eig(m, Eigen::ComputeEigenvectors);
  if (eig.info() != Eigen::Success) return false;
  const auto& lambda = eig.eigenvalues();
  if (!all_finite(lambda)) return false;
  Eigen::Index best = 0;
  for (Eigen::Index i = 1; i < n; ++i) {
    if (lambda[i] < lambda[best]) best = i;
  }
  vector = eig.eigenvectors().col(best);
  singular_values_from(lambda, singular_values);
  return true;
}

}  // namespace

std::optional<NullSpace> null_space(const Eigen::MatrixXd& a) {
  if (a.cols() == 0) return std::nullopt;
  const Eigen::MatrixXd m = a.transpose() * a;
  NullSpace out;
  out.singular_values.resize(static_cast<std::size_t>(a.cols()));
  if (!decompose_gram(m, out.vector, out.singular_values)) return std::nullopt;
  return out;
}

// The eigenvector of the smallest eigenvalue of the symmetric N×N matrix m by inverse
// iteration, given m's eigenvalues (ascending, from the decomposition without vectors).
// The shift sits just below the smallest eigenvalue, so that m − shift·I is positive
// definite, and the error along the other eigenvectors shrinks each step by at least
// ρ = δ / (gap + δ) (δ the distance of the shift, gap the distance to the next
// eigenvalue): the step count follows from ρ. Empty when that would take more than a
// few steps (a small gap), when the factorisation fails, or when the result does not
// satisfy m·v = λ·v to rounding (a start without a component along v): the caller
// then takes the full decomposition. Where it succeeds, the vector is the decomposition's
// to rounding, up to sign.
template <int N>
std::optional<Eigen::Matrix<double, N, 1>> smallest_eigenvector(const Eigen::Matrix<double, N, N>& m,
                                                                const Eigen::Matrix<double, N, 1>& ascending) {
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  constexpr int kMaxSteps = 6;
  const double scale = std::max(std::abs(ascending[0]), std::abs(ascending[N - 1]));
  if (!(scale > 0.0)) return std::nullopt;
  const double delta = 64.0 * kEps * scale;
  const double gap = ascending[1] - ascending[0];
  const double rho = delta / (gap + delta);
  if (!(rho < 1e-3)) return std::nullopt;
  const int steps = std::min(kMaxSteps + 1, static_cast<int>(std::ceil(std::log(kEps) / std::log(rho))) + 1);
  if (steps > kMaxSteps) return std::nullopt;
  Eigen::Matrix<double, N, N> shifted = m;
  shifted.diagonal().array() -= ascending[0] - delta;
  const Eigen::LLT<Eigen::Matrix<double, N, N>> llt(shifted);
  if (llt.info() != Eigen::Success) return std::nullopt;
  Eigen::Matrix<double, N, 1> v = Eigen::Matrix<double, N, 1>::Ones().normalized();
  for (int step = 0; step < steps; ++step) {
    v = llt.solve(v);
    const double norm = v.norm();
    if (!std::isfinite(norm) || !(norm > 0.0)) return std::nullopt;
    v /= norm;
  }
  if ((m * v - ascending[0] * v).norm() > 1e3 * kEps * scale) return std::nullopt;
  return v;
}

template <int N>
std::optional<GramNullSpace<N>> null_space_of_gram(const Eigen::Matrix<double, N, N>& m) {
  // The eigenvalues alone, then the one vector by inverse iteration: a fraction of the
  // work of the decomposition with every eigenvector, for the same results.
  using Mat = Eigen::Matrix<double, N, N>;
  const Eigen::SelfAdjointEigenSolver<Mat> eig(m, Eigen::EigenvaluesOnly);
  if (eig.info() != Eigen::Success) return std::nullopt;
  const auto& lambda = eig.eigenvalues();
  if (!all_finite(lambda)) return std::nullopt;
  GramNullSpace<N> out;
  const auto vector = smallest_eigenvector<N>(m, lambda);
  if (!vector) {
    if (!decompose_gram(m, out.vector, out.singular_values)) return std::nullopt;
    return out;
  }
  out.vector = *vector;
  singular_values_from(lambda, out.singular_values);
  return out;
}

template std::optional<GramNullSpace<4>> null_space_of_gram<4>(const Eigen::Matrix<double, 4, 4>&);
template std::optional<GramNullSpace<9>> null_space_of_gram<9>(const Eigen::Matrix<double, 9, 9>&);

Eigen::Matrix3d mat3_from_vec(Eigen::Ref<const Eigen::VectorXd> v) {
  ensure(v.size() >= 9, "mat3_from_vec needs at least nine entries");
  Eigen::Matrix3d m;
  m << v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8];
  return m;
}

std::optional<PointNormalization> normalization_2d(std::span<const Eigen::Vector2d> points) {
  if (points.empty()) return std::nullopt;
  const double count = static_cast<double>(points.size());

  Eigen::Vector2d sum = Eigen::Vector2d::Zero();
  for (const auto& p : points) sum += p;
  const Eigen::Vector2d c = sum / count;

  double dist_sum = 0.0;
  for (const auto& p : points) dist_sum += (p - c).norm();
  const double d = dist_sum / count;
  // All points coincide. (A NaN d passes this test on purpose: see the header.)
  if (d <= std::numeric_limits<double>::epsilon()) return std::nullopt;

  PointNormalization out;
  out.centroid = c;
  out.scale = 1.4142135623730951 / d;
  const double s = out.scale;
  out.transform << s, 0.0, -s * c.x(),  //
      0.0, s, -s * c.y(),               //
      0.0, 0.0, 1.0;
  return out;
}

std::optional<NormalizedPoints> normalize_points_2d(std::span<const Eigen::Vector2d> points) {
  const auto normalization = normalization_2d(points);
  if (!normalization) return std::nullopt;
  NormalizedPoints out;
  out.points.reserve(points.size());
  for (const auto& p : points) out.points.push_back(normalization->apply(p));
  out.transform = normalization->transform;
  return out;
}

Eigen::Vector3d centroid(std::span<const Eigen::Vector3d> points) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& p : points) sum += p;
  return sum / static_cast<double>(points.size());
}

PointScatter point_scatter(std::span<const Eigen::Vector3d> points) {
  const Eigen::Vector3d centroid = linalg::centroid(points);
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (const Eigen::Vector3d& p : points) {
    const Eigen::Vector3d q = p - centroid;
    scatter += q * q.transpose();
  }
  return {centroid, scatter};
}

double upper_median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

double Line3::distance(const Eigen::Vector3d& p) const {
  const Eigen::Vector3d q = p - origin;
  return (q - q.dot(direction) * direction).norm();
}

std::vector<double> Line3::distances(std::span<const Eigen::Vector3d> points) const {
  std::vector<double> out;
  out.reserve(points.size());
  for (const Eigen::Vector3d& p : points) out.push_back(distance(p));
  return out;
}

std::pair<Line3, double> principal_line(std::span<const Eigen::Vector3d> points) {
  const auto [centroid, scatter] = point_scatter(points);
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(scatter);
  const double spread = std::sqrt(std::max(eig.eigenvalues()[2], 0.0) / static_cast<double>(points.size()));
  return {Line3{centroid, eig.eigenvectors().col(2)}, spread};
}

}  // namespace lumetra_core::linalg
