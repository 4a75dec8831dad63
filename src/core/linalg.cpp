#include "core/linalg.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <Eigen/Eigenvalues>

#include "core/fault.hpp"

namespace lumetra_core::linalg {

std::optional<NullSpace> null_space(const Eigen::MatrixXd& a) {
  const Eigen::Index n = a.cols();
  if (n == 0) return std::nullopt;

  const Eigen::MatrixXd m = a.transpose() * a;
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(m, Eigen::ComputeEigenvectors);
  // A NaN or infinite entry makes the solver fail or yields non-finite eigenvalues;
  // both mean there is no null vector to report.
  if (eig.info() != Eigen::Success) return std::nullopt;
  const Eigen::VectorXd& lambda = eig.eigenvalues();
  for (Eigen::Index i = 0; i < n; ++i) {
    if (!std::isfinite(lambda[i])) return std::nullopt;
  }

  // First index of the smallest eigenvalue in decomposition order (ties: first wins).
  Eigen::Index best = 0;
  for (Eigen::Index i = 1; i < n; ++i) {
    if (lambda[i] < lambda[best]) best = i;
  }

  NullSpace out;
  out.vector = eig.eigenvectors().col(best);
  out.singular_values.reserve(static_cast<std::size_t>(n));
  // Rounding can leave tiny negative eigenvalues of the semi-definite AᵀA.
  for (Eigen::Index i = 0; i < n; ++i) out.singular_values.push_back(std::sqrt(std::max(lambda[i], 0.0)));
  std::stable_sort(out.singular_values.begin(), out.singular_values.end(), std::greater<double>());
  return out;
}

Eigen::Matrix3d mat3_from_vec(const Eigen::VectorXd& v) {
  ensure(v.size() >= 9, "mat3_from_vec needs at least nine entries");
  Eigen::Matrix3d m;
  m << v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8];
  return m;
}

std::optional<NormalizedPoints> normalize_points_2d(std::span<const Eigen::Vector2d> points) {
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

  const double s = 1.4142135623730951 / d;
  NormalizedPoints out;
  out.points.reserve(points.size());
  for (const auto& p : points) out.points.push_back(s * (p - c));
  out.transform << s, 0.0, -s * c.x(),  //
      0.0, s, -s * c.y(),               //
      0.0, 0.0, 1.0;
  return out;
}

}  // namespace lumetra_core::linalg
