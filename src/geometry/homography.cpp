#include "geometry/homography.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/linalg.hpp"
#include "core/mat3.hpp"

namespace lumetra_geometry::homography {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
// Two points closer than this are the same point for the collinearity scan.
constexpr double kDistinct = 1e-9;
// A point whose (unnormalised) cross product with the line direction is at most this
// lies on the line.
constexpr double kOffLine = 1e-6;
// s7 / s0 below this leaves a two-dimensional null space: H is underdetermined.
constexpr double kRankRatio = 1e-7;

// True when every point lies on the line through p[0] and the first point distinct
// from it (or when there is no such point). Only that one line is tested: three
// collinear points among otherwise general ones are left to the rank test.
bool collinear(std::span<const Eigen::Vector2d> pts) {
  const Eigen::Vector2d p0 = pts[0];
  std::optional<Eigen::Vector2d> dir;
  for (std::size_t i = 1; i < pts.size(); ++i) {
    const Eigen::Vector2d off = pts[i] - p0;
    if (off.norm() > kDistinct) {
      dir = off;
      break;
    }
  }
  if (!dir) return true;
  for (const auto& p : pts) {
    const Eigen::Vector2d off = p - p0;
    const double cross = off.y() * dir->x() - off.x() * dir->y();
    if (off.norm() > kDistinct && std::abs(cross) > kOffLine) return false;
  }
  return true;
}

std::string collinear_reason(const char* which) {
  return std::string("rank-deficient point configuration: ") + which +
         " points are collinear (need 4 correspondences in general position, no 3 collinear)";
}

}  // namespace

DltSource prepare_dlt_source(std::span<const Eigen::Vector2d> src) {
  DltSource out;
  out.points = src;
  // The checks need 4 points; with fewer the DLT fails on the count before it looks.
  if (out.points.size() >= 4) {
    out.collinear = collinear(out.points);
    if (!out.collinear) out.normalized = lumetra_core::linalg::normalize_points_2d(out.points);
  }
  return out;
}

error::Result<Eigen::Matrix3d> dlt_homography(std::span<const Eigen::Vector2d> src,
                                              std::span<const Eigen::Vector2d> dst) {
  return dlt_homography(prepare_dlt_source(src), dst);
}

error::Result<Eigen::Matrix3d> dlt_homography(const DltSource& source, std::span<const Eigen::Vector2d> dst) {
  using E = error::GeometryError;
  const std::size_t n = source.points.size();
  if (n < 4) return std::unexpected(E::insufficient_data(4, n));
  if (dst.size() != n) return std::unexpected(E::count_mismatch(n, dst.size()));
  if (source.collinear) return std::unexpected(E::degenerate(collinear_reason("source")));
  if (collinear(dst)) return std::unexpected(E::degenerate(collinear_reason("destination")));

  const auto& src_n = source.normalized;
  const auto dst_n = lumetra_core::linalg::normalization_2d(dst);
  if (!src_n || !dst_n) {
    return std::unexpected(E::degenerate("degenerate point configuration for normalization"));
  }

  // The design matrix A has two rows per correspondence and nine columns; only its
  // Gram matrix AᵀA enters the null space, so that is summed instead, in a fixed 9×9,
  // and A is never formed. With p = (x, y, 1) the rows are [−pᵀ, 0, u·pᵀ] and
  // [0, −pᵀ, v·pᵀ], so AᵀA is made of 3×3 blocks of four sums of p·pᵀ:
  //   [ P      0     −Pu ]
  //   [ 0      P     −Pv ]    P = Σ p·pᵀ, Pu = Σ u·p·pᵀ, Pv = Σ v·p·pᵀ,
  //   [ −Pu   −Pv    Pw  ]    Pw = Σ (u² + v²)·p·pᵀ.
  // p·pᵀ is symmetric and its entries with the 1 are x, y and 1 themselves, so each sum
  // adds its six distinct entries (x², x·y, x, y², y, 1 times its weight), and the lower
  // triangle is mirrored afterwards: the same products and the same sums, entry by
  // entry, as adding the whole of each weighted p·pᵀ.
  std::array<double, 6> sum{}, sum_u{}, sum_v{}, sum_w{};
  for (std::size_t i = 0; i < n; ++i) {
    const double x = src_n->points[i].x(), y = src_n->points[i].y();
    const Eigen::Vector2d q = dst_n->apply(dst[i]);
    const double u = q.x(), v = q.y(), w = u * u + v * v;
    const std::array<double, 6> pp{x * x, x * y, x, y * y, y, 1.0};
    for (std::size_t k = 0; k < 6; ++k) {
      sum[k] += pp[k];
      sum_u[k] += u * pp[k];
      sum_v[k] += v * pp[k];
      sum_w[k] += w * pp[k];
    }
  }
  const auto block = [](const std::array<double, 6>& s) {
    Eigen::Matrix3d m;
    m << s[0], s[1], s[2],  //
        s[1], s[3], s[4],   //
        s[2], s[4], s[5];
    return m;
  };
  Eigen::Matrix<double, 9, 9> ata = Eigen::Matrix<double, 9, 9>::Zero();
  const Eigen::Matrix3d p_sum = block(sum), pu = block(sum_u), pv = block(sum_v);
  ata.block<3, 3>(0, 0) = p_sum;
  ata.block<3, 3>(3, 3) = p_sum;
  ata.block<3, 3>(0, 6) = -pu;
  ata.block<3, 3>(6, 0) = -pu;
  ata.block<3, 3>(3, 6) = -pv;
  ata.block<3, 3>(6, 3) = -pv;
  ata.block<3, 3>(6, 6) = block(sum_w);

  const auto ns = lumetra_core::linalg::null_space_of_gram(ata);
  if (!ns) return std::unexpected(E::singular());
  const auto& s = ns->singular_values;
  if (s[0] <= kEps) {
    return std::unexpected(E::degenerate("degenerate (all-zero) homography design matrix"));
  }
  if (s[7] / s[0] < kRankRatio) {
    return std::unexpected(E::degenerate(
        "rank-deficient point configuration: homography is underdetermined (need 4 "
        "correspondences in general position, no 3 collinear)"));
  }

  const Eigen::Matrix3d h_normalized = lumetra_core::linalg::mat3_from_vec(ns->vector);
  const auto dst_t_inv = lumetra_core::invert3(dst_n->transform);
  if (!dst_t_inv) return std::unexpected(E::singular());
  Eigen::Matrix3d h = *dst_t_inv * h_normalized * src_n->transform;
  const double h33 = h(2, 2);
  if (std::abs(h33) > kEps) h /= h33;
  return h;
}

}  // namespace lumetra_geometry::homography
