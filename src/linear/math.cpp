#include "linear/math.hpp"

#include <cmath>
#include <utility>

#include <Eigen/LU>
#include <Eigen/SVD>

#include "core/fault.hpp"

namespace lumetra_linear::math {

std::optional<Eigen::VectorXd> lu_solve(const Eigen::MatrixXd& n, const Eigen::VectorXd& v) {
  const Eigen::Index size = n.rows();
  if (n.cols() != size || v.size() != size) {
    lumetra_core::fault("lu_solve: {}x{} matrix with {} right-hand entries", n.rows(), n.cols(),
                        v.size());
  }
  Eigen::MatrixXd lu = n;
  Eigen::VectorXd x = v;
  for (Eigen::Index k = 0; k < size; ++k) {
    Eigen::Index pivot_row = k;
    double best = std::abs(lu(k, k));
    for (Eigen::Index r = k + 1; r < size; ++r) {
      const double mag = std::abs(lu(r, k));
      if (mag > best) {
        best = mag;
        pivot_row = r;
      }
    }
    if (best == 0.0) return std::nullopt;
    if (pivot_row != k) {
      lu.row(k).swap(lu.row(pivot_row));
      std::swap(x(k), x(pivot_row));
    }
    // Eliminate below the pivot, applying the same row operations to the right side.
    for (Eigen::Index r = k + 1; r < size; ++r) {
      const double factor = lu(r, k) / lu(k, k);
      if (factor == 0.0) continue;
      lu.row(r).tail(size - k - 1) -= factor * lu.row(k).tail(size - k - 1);
      lu(r, k) = 0.0;
      x(r) -= factor * x(k);
    }
  }
  for (Eigen::Index k = size - 1; k >= 0; --k) {
    double acc = x(k);
    for (Eigen::Index c = k + 1; c < size; ++c) acc -= lu(k, c) * x(c);
    x(k) = acc / lu(k, k);
  }
  return x;
}

error::Result<Eigen::VectorXd> ridge_lstsq(const Eigen::MatrixXd& a, const Eigen::VectorXd& b,
                                           double lambda) {
  if (b.size() != a.rows()) {
    lumetra_core::fault("ridge_lstsq: {} rows but {} right-hand entries", a.rows(), b.size());
  }
  Eigen::MatrixXd normal = a.transpose() * a;
  const Eigen::VectorXd rhs = a.transpose() * b;
  // λ = 0 leaves the plain normal equations, so a rank-deficient A is reported, not
  // silently regularised.
  if (normal.rows() > 0 && lambda != 0.0) normal.diagonal().array() += lambda;
  if (!normal.allFinite() || !rhs.allFinite()) return std::unexpected(error::Error::singular());
  auto x = lu_solve(normal, rhs);
  if (!x) return std::unexpected(error::Error::singular());
  return *std::move(x);
}

error::Result<Eigen::Matrix3d> project_to_so3(const Eigen::Matrix3d& m) {
  // A NaN or infinity would leave the SVD meaningless; report it like a rank loss.
  if (!m.allFinite()) return std::unexpected(error::Error::singular());
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d& u = svd.matrixU();
  const Eigen::Matrix3d& v = svd.matrixV();
  if (!u.allFinite() || !v.allFinite()) return std::unexpected(error::Error::singular());
  Eigen::Matrix3d r = u * v.transpose();
  if (r.determinant() < 0.0) {
    // Singular values come out descending, so the third pair is the smallest one:
    // flipping it gives the nearest proper rotation.
    Eigen::Matrix3d u_flipped = u;
    u_flipped.col(2) = -u_flipped.col(2);
    r = u_flipped * v.transpose();
  }
  return r;
}

}  // namespace lumetra_linear::math
