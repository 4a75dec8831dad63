#include "linear/view_spread.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include "core/camera.hpp"
#include "core/interrupt.hpp"
#include "core/linalg.hpp"
#include "geometry/homography.hpp"
#include "linear/iterative_intrinsics.hpp"

namespace lumetra_linear::view_spread {

namespace {

using Vec5 = Eigen::Matrix<double, 5, 1>;
using Vec8 = Eigen::Matrix<double, 8, 1>;
using Mat5 = Eigen::Matrix<double, 5, 5>;
using Mat8 = Eigen::Matrix<double, 8, 8>;
using Mat85 = Eigen::Matrix<double, 8, 5>;
using Mat38 = Eigen::Matrix<double, 3, 8>;

// Fit stops: a relative decrease of the cost below kSettled, or kMaxIterations.
constexpr int kMaxIterations = 100;
constexpr double kSettled = 1e-6;
constexpr double kInitialDamping = 1e-6;
constexpr double kLargestDamping = 1e10;
// A fit this close (normalised units per residual) is exact: nothing left to improve.
constexpr double kExactFit = 1e-13;
// The quick look: at most this many views, at most this many points of each, and the
// spread (χ² per degree of freedom) that it takes as clear turns.
constexpr std::size_t kQuickViews = 6;
constexpr std::size_t kQuickPoints = 12;
constexpr double kClearlyTurned = 25.0;
// Significance of a constraint on an unknown intrinsic against the common normal's
// noise (one_orientation_fixes).
constexpr double kFixedByOneOrientation = 3.0;

// Pixels in the test's frame: (px − centre) / scale.
struct Frame {
  Eigen::Vector2d centre;
  double scale = 1.0;
};

// One view in the fit: its weighted points, normalised on both sides (the target's by
// its Hartley normalisation, the pixels into the test's frame).
struct FitView {
  Eigen::Matrix3d target_normalisation;  // metric (x, y, 1) → normalised target
  std::vector<Eigen::Vector3d> target;   // normalised (x, y, 1)
  std::vector<Eigen::Vector2d> pixels;   // normalised
  std::vector<double> sqrt_weight;
};

// The fit's unknowns: one homography per view, from the normalised target points to the
// normalised pixels before distortion, kept at unit norm; and the shared coefficients.
struct FitValues {
  std::vector<Eigen::Matrix3d> h;
  Vec5 coefficients = Vec5::Zero();
};

// Brown–Conrady distortion of x by c = (k1, k2, k3, p1, p2), with its derivatives by the
// point and by the coefficients.
struct Distortion {
  Eigen::Vector2d value;
  Eigen::Matrix2d by_point;
  Eigen::Matrix<double, 2, 5> by_coefficients;
};

Distortion distort(const Eigen::Vector2d& p, const Vec5& c) {
  const lumetra_core::BrownConrady5 model{.k1 = c[0], .k2 = c[1], .k3 = c[2], .p1 = c[3], .p2 = c[4]};
  const lumetra_core::DistortJacobian at = model.distort_with_jacobian(p);
  const double x = p.x(), y = p.y();
  const double r2 = x * x + y * y;
  const double r4 = r2 * r2;
  Distortion out;
  out.value = at.value;
  out.by_point << at.j_xx, at.j_xy, at.j_yx, at.j_yy;
  out.by_coefficients << x * r2, x * r4, x * r4 * r2, 2.0 * x * y, r2 + 2.0 * x * x,  //
      y * r2, y * r4, y * r4 * r2, r2 + 2.0 * y * y, 2.0 * x * y;
  return out;
}

// One view's share of the normal equations of the joint fit. A view's homography moves
// as h·(I + Δ), Δ with its (2, 2) entry zero (h's scale is no parameter): the eight
// entries in row-major order.
struct ViewBlock {
  Mat8 a = Mat8::Zero();
  Mat85 b = Mat85::Zero();
  Vec8 g = Vec8::Zero();  // −Jᵀr
};

struct Linearised {
  std::vector<ViewBlock> views;
  Mat5 c = Mat5::Zero();
  Vec5 g = Vec5::Zero();
  double cost = 0.0;  // ‖r‖²
};

Linearised linearise(const std::vector<FitView>& views, const FitValues& values) {
  Linearised out;
  out.views.resize(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) {
    const FitView& view = views[v];
    const Eigen::Matrix3d& h = values.h[v];
    ViewBlock& block = out.views[v];
    for (std::size_t i = 0; i < view.target.size(); ++i) {
      const Eigen::Vector3d& x = view.target[i];
      const Eigen::Vector3d y = h * x;
      const Eigen::Vector2d ideal(y.x() / y.z(), y.y() / y.z());
      const Distortion d = distort(ideal, values.coefficients);
      const double w = view.sqrt_weight[i];
      const Eigen::Vector2d r = w * (d.value - view.pixels[i]);
      Eigen::Matrix<double, 2, 3> by_y;
      by_y << 1.0 / y.z(), 0.0, -y.x() / (y.z() * y.z()), 0.0, 1.0 / y.z(), -y.y() / (y.z() * y.z());
      const Eigen::Matrix<double, 2, 3> p = w * d.by_point * by_y * h;
      Eigen::Matrix<double, 2, 8> j_h;
      for (int m = 0; m < 8; ++m) j_h.col(m) = p.col(m / 3) * x[m % 3];
      const Eigen::Matrix<double, 2, 5> j_d = w * d.by_coefficients;
      block.a.noalias() += j_h.transpose() * j_h;
      block.b.noalias() += j_h.transpose() * j_d;
      block.g.noalias() -= j_h.transpose() * r;
      out.c.noalias() += j_d.transpose() * j_d;
      out.g.noalias() -= j_d.transpose() * r;
      out.cost += r.squaredNorm();
    }
  }
  return out;
}

double cost_of(const std::vector<FitView>& views, const FitValues& values) {
  double cost = 0.0;
  for (std::size_t v = 0; v < views.size(); ++v) {
    const FitView& view = views[v];
    for (std::size_t i = 0; i < view.target.size(); ++i) {
      const Eigen::Vector3d y = values.h[v] * view.target[i];
      const Distortion d = distort(Eigen::Vector2d(y.x() / y.z(), y.y() / y.z()), values.coefficients);
      cost += (view.sqrt_weight[i] * (d.value - view.pixels[i])).squaredNorm();
    }
  }
  return cost;
}

Eigen::Matrix3d stepped(const Eigen::Matrix3d& h, const Vec8& delta) {
  Eigen::Matrix3d step = Eigen::Matrix3d::Identity();
  for (int m = 0; m < 8; ++m) step(m / 3, m % 3) += delta[m];
  const Eigen::Matrix3d out = h * step;
  return out / out.norm();
}

template <class M>
M damped(const M& a, double lambda) {
  M out = a;
  out.diagonal() += lambda * a.diagonal().cwiseMax(1e-12);
  return out;
}

// Levenberg–Marquardt on the views' homographies and the shared coefficients, the
// views' blocks eliminated (Schur complement on the five coefficients). Returns the
// linearisation at the final values.
Linearised fit_jointly(const std::vector<FitView>& views, FitValues& values, std::size_t residuals) {
  Linearised lin = linearise(views, values);
  double lambda = kInitialDamping;
  const double exact = kExactFit * kExactFit * static_cast<double>(residuals);
  for (int iteration = 0; iteration < kMaxIterations && lin.cost > exact; ++iteration) {
    lumetra_core::check_interrupt();
    bool accepted = false;
    while (!accepted && lambda <= kLargestDamping) {
      Mat5 schur = damped(lin.c, lambda);
      Vec5 rhs = lin.g;
      std::vector<Eigen::LDLT<Mat8>> solved;
      solved.reserve(views.size());
      for (const ViewBlock& block : lin.views) {
        solved.emplace_back(damped(block.a, lambda));
        schur.noalias() -= block.b.transpose() * solved.back().solve(block.b);
        rhs.noalias() -= block.b.transpose() * solved.back().solve(block.g);
      }
      const Vec5 step_d = schur.ldlt().solve(rhs);
      FitValues trial;
      trial.h.reserve(views.size());
      for (std::size_t v = 0; v < views.size(); ++v) {
        const Vec8 step_h = solved[v].solve(lin.views[v].g - lin.views[v].b * step_d);
        trial.h.push_back(stepped(values.h[v], step_h));
      }
      trial.coefficients = values.coefficients + step_d;
      const double trial_cost = cost_of(views, trial);
      if (std::isfinite(trial_cost) && trial_cost < lin.cost) {
        const double previous = lin.cost;
        values = std::move(trial);
        lin = linearise(views, values);
        lambda = std::max(lambda / 3.0, 1e-12);
        accepted = true;
        if (previous - lin.cost <= kSettled * previous) return lin;
      } else {
        lambda *= 4.0;
      }
    }
    if (!accepted) break;
  }
  return lin;
}

// The views `chosen` (indices into the dataset) as the fit takes them, with their
// homographies from the points kept as starting values: at most `max_points` weighted
// points of each view, spread over it by a stride. None when a view has no weighted
// point or no homography.
struct Prepared {
  std::vector<FitView> views;
  FitValues start;
};

std::optional<Prepared> prepare(const lumetra_core::PlanarDataset& dataset, const Frame& frame,
                                const std::vector<std::size_t>& chosen, std::size_t max_points) {
  // Weights count relative to their mean: the test reads the same at any scale of them.
  double weight_sum = 0.0;
  std::size_t weighted_points = 0;
  for (const auto& view : dataset.views) {
    for (std::size_t i = 0; i < view.obs.len(); ++i) {
      if (view.obs.weight(i) > 0.0) {
        weight_sum += view.obs.weight(i);
        ++weighted_points;
      }
    }
  }
  if (weighted_points == 0) return std::nullopt;
  const double mean_weight = weight_sum / static_cast<double>(weighted_points);
  Eigen::Matrix3d to_frame;
  to_frame << 1.0 / frame.scale, 0.0, -frame.centre.x() / frame.scale, 0.0, 1.0 / frame.scale,
      -frame.centre.y() / frame.scale, 0.0, 0.0, 1.0;

  Prepared out;
  out.views.reserve(chosen.size());
  out.start.h.reserve(chosen.size());
  for (std::size_t v : chosen) {
    const auto& obs = dataset.views[v].obs;
    std::vector<std::size_t> weighted;
    for (std::size_t i = 0; i < obs.len(); ++i) {
      if (obs.weight(i) > 0.0) weighted.push_back(i);
    }
    if (weighted.empty()) return std::nullopt;
    const std::size_t kept = std::min(weighted.size(), max_points);
    std::vector<Eigen::Vector2d> target;
    std::vector<Eigen::Vector2d> pixels;
    FitView fit;
    for (std::size_t k = 0; k < kept; ++k) {
      const std::size_t i = weighted[k * weighted.size() / kept];
      target.emplace_back(obs.points_3d[i].x(), obs.points_3d[i].y());
      pixels.push_back(obs.points_2d[i]);
      fit.pixels.push_back((obs.points_2d[i] - frame.centre) / frame.scale);
      fit.sqrt_weight.push_back(std::sqrt(obs.weight(i) / mean_weight));
    }
    const lumetra_geometry::DltSource source = lumetra_geometry::prepare_dlt_source(target);
    const auto homography = lumetra_geometry::dlt_homography(source, pixels);
    if (!homography || !source.normalized) return std::nullopt;
    const lumetra_core::linalg::NormalizedPoints& normalised = *source.normalized;
    fit.target_normalisation = normalised.transform;
    for (const Eigen::Vector2d& p : normalised.points) fit.target.emplace_back(p.x(), p.y(), 1.0);
    const Eigen::Matrix3d h = to_frame * *homography * normalised.transform.inverse();
    out.start.h.push_back(h / h.norm());
    out.views.push_back(std::move(fit));
  }
  return out;
}

std::optional<Frame> pixel_frame(const lumetra_core::PlanarDataset& dataset) {
  const auto bounds = lumetra_linear::observed_pixel_bounds(dataset);
  if (!bounds) return std::nullopt;
  const double scale = 0.5 * (bounds->max - bounds->min).norm();
  if (!(scale > 0.0) || !std::isfinite(scale)) return std::nullopt;
  return Frame{bounds->centre(), scale};
}

// A view's normal, n ∝ h1 × h2 of its homography from the metric target plane, with
// its derivative by the eight homography parameters.
struct ViewNormal {
  Eigen::Vector3d n;
  Mat38 by_h;
};

ViewNormal view_normal(const FitView& view, const Eigen::Matrix3d& h) {
  const Eigen::Matrix3d metric = h * view.target_normalisation;
  const Eigen::Vector3d h1 = metric.col(0);
  const Eigen::Vector3d h2 = metric.col(1);
  const Eigen::Vector3d raw = h1.cross(h2);
  const double norm = raw.norm();
  ViewNormal out;
  out.n = raw / norm;
  const Eigen::Matrix3d project = (Eigen::Matrix3d::Identity() - out.n * out.n.transpose()) / norm;
  for (int m = 0; m < 8; ++m) {
    // d(metric) = h·e_j·e_kᵀ·T: column c of it is h.col(j)·T(k, c).
    const Eigen::Vector3d hj = h.col(m / 3);
    const Eigen::Vector3d d1 = hj * view.target_normalisation(m % 3, 0);
    const Eigen::Vector3d d2 = hj * view.target_normalisation(m % 3, 1);
    out.by_h.col(m) = project * (d1.cross(h2) + h1.cross(d2));
  }
  return out;
}

// Two unit vectors spanning the plane orthogonal to the unit vector n.
std::pair<Eigen::Vector3d, Eigen::Vector3d> tangent_basis(const Eigen::Vector3d& n) {
  const Eigen::Vector3d other = std::abs(n.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
  const Eigen::Vector3d a = n.cross(other).normalized();
  return {a, n.cross(a)};
}

// One view's normal and how the fit's noise reaches it, per unit variance of the
// residuals: through the view's own homography (`own`, the normal's covariance with the
// shared coefficients known) and through the shared coefficients (`shared`: the normal's
// error per error of the coefficients, whose information matrix is the fit's Schur
// complement). The second part is common to all views, so their errors correlate.
struct NormalNoise {
  Eigen::Vector3d n;
  Eigen::Matrix3d own;
  Eigen::Matrix<double, 3, 5> shared;
};

struct Orientation {
  double chi2 = 0.0;
  Eigen::Vector3d normal;
  double sigma = 0.0;       // of the common normal
  double view_sigma = 0.0;  // median over the views of their own normals' standard errors
};

// The common normal of the views and the normals' χ² about it, by generalised least
// squares under the normals' full covariance: each view's own part plus the part all
// share through the coefficients, Σ = D + U·S⁻¹·Uᵀ (D block diagonal, U the views'
// `shared` rows stacked, S the coefficients' information), inverted by the Woodbury
// identity in O(views). `variance` is the residuals'.
std::optional<Orientation> common_orientation(const std::vector<NormalNoise>& views, const Mat5& information,
                                              double variance) {
  Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
  for (const NormalNoise& view : views) scatter += view.n * view.n.transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(scatter);
  const Eigen::Vector3d axis = eigen.eigenvectors().col(2);
  const auto [a, b] = tangent_basis(axis);
  Eigen::Matrix<double, 3, 2> basis;
  basis << a, b;

  // With W = D⁻¹ and M = S + Uᵀ·W·U: Σ⁻¹ = W − W·U·M⁻¹·Uᵀ·W. The sums below are the
  // pieces of xᵀ·Σ⁻¹·y for x, y among the offsets and the two columns of the mean.
  Mat5 m = information;
  m.diagonal().array() += 1e-12 * std::max(information.trace(), 1e-300);
  Eigen::Matrix2d w_sum = Eigen::Matrix2d::Zero();
  Eigen::Matrix<double, 5, 2> uw_sum = Eigen::Matrix<double, 5, 2>::Zero();
  Eigen::Vector2d wd_sum = Eigen::Vector2d::Zero();
  Vec5 uwd_sum = Vec5::Zero();
  double dwd_sum = 0.0;
  std::vector<double> view_sigmas;
  for (const NormalNoise& view : views) {
    const double sign = view.n.dot(axis) < 0.0 ? -1.0 : 1.0;
    const Eigen::Vector2d d = sign * (basis.transpose() * view.n);
    const Eigen::Matrix2d own = basis.transpose() * view.own * basis;
    const Eigen::Matrix<double, 2, 5> u = sign * (basis.transpose() * view.shared);
    const Eigen::LDLT<Eigen::Matrix2d> ldlt(own);
    if (ldlt.info() != Eigen::Success || !ldlt.isPositive() || !(own.determinant() > 0.0)) return std::nullopt;
    const Eigen::Matrix2d w = ldlt.solve(Eigen::Matrix2d::Identity());
    view_sigmas.push_back(
        std::sqrt(variance * Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(own).eigenvalues().maxCoeff()));
    m.noalias() += u.transpose() * w * u;
    w_sum += w;
    uw_sum.noalias() += u.transpose() * w;
    wd_sum += w * d;
    uwd_sum.noalias() += u.transpose() * (w * d);
    dwd_sum += d.dot(w * d);
  }
  const Eigen::LDLT<Mat5> m_ldlt(m);
  if (m_ldlt.info() != Eigen::Success) return std::nullopt;
  const Eigen::Matrix2d mean_information = w_sum - uw_sum.transpose() * m_ldlt.solve(uw_sum);
  const Eigen::Vector2d mean_rhs = wd_sum - uw_sum.transpose() * m_ldlt.solve(uwd_sum);
  const double offsets = dwd_sum - uwd_sum.dot(m_ldlt.solve(uwd_sum));
  const Eigen::LDLT<Eigen::Matrix2d> mean_ldlt(mean_information);
  if (mean_ldlt.info() != Eigen::Success || !mean_ldlt.isPositive()) return std::nullopt;
  const Eigen::Vector2d mean = mean_ldlt.solve(mean_rhs);

  Orientation out;
  out.chi2 = std::max(0.0, offsets - mean_rhs.dot(mean)) / variance;
  out.normal = (axis + basis * mean).normalized();
  const Eigen::Matrix2d mean_covariance = variance * mean_ldlt.solve(Eigen::Matrix2d::Identity());
  out.sigma = std::sqrt(
      std::max(0.0, Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(mean_covariance).eigenvalues().maxCoeff()));
  out.view_sigma = lumetra_core::linalg::upper_median(std::move(view_sigmas));
  return out;
}

// Whether every view's homography puts its points where the first view's does, within
// `tolerance` (normalised units, root mean square over the view's points).
bool one_place(const std::vector<FitView>& views, const FitValues& values, double tolerance) {
  const Eigen::Matrix3d first = values.h.front() * views.front().target_normalisation;
  for (std::size_t v = 0; v < views.size(); ++v) {
    const FitView& view = views[v];
    const Eigen::Matrix3d metric = values.h[v] * view.target_normalisation;
    const Eigen::Matrix3d from_normalised = view.target_normalisation.inverse();
    double sum = 0.0;
    for (const Eigen::Vector3d& x : view.target) {
      const Eigen::Vector3d target = from_normalised * x;
      const Eigen::Vector3d p = metric * target;
      const Eigen::Vector3d q = first * target;
      sum += (p.hnormalized() - q.hnormalized()).squaredNorm();
    }
    if (!(std::sqrt(sum / static_cast<double>(view.target.size())) <= tolerance)) return false;
  }
  return true;
}

// The spread of prepared views, from the fit started at `values`.
ViewSpread spread_of(const Prepared& prepared, const Frame& frame) {
  ViewSpread out;
  const std::vector<FitView>& views = prepared.views;
  std::size_t residuals = 0;
  for (const FitView& view : views) residuals += 2 * view.target.size();
  const std::size_t parameters = 8 * views.size() + 5;
  if (views.size() < 2 || residuals <= parameters) return out;

  FitValues values = prepared.start;
  const Linearised lin = fit_jointly(views, values, residuals);
  const double variance = lin.cost / static_cast<double>(residuals - parameters);
  out.residual_px = std::sqrt(variance) * frame.scale;
  const double noise = std::max(out.residual_px, kPixelNoiseFloor) / frame.scale;

  // The coefficients' information once the views' homographies are eliminated.
  Mat5 information = lin.c;
  std::vector<NormalNoise> normals;
  normals.reserve(views.size());
  for (std::size_t v = 0; v < views.size(); ++v) {
    const ViewBlock& block = lin.views[v];
    const Eigen::LDLT<Mat8> own_information(block.a);
    if (own_information.info() != Eigen::Success || !own_information.isPositive()) return out;
    const Mat85 a_inv_b = own_information.solve(block.b);
    information.noalias() -= block.b.transpose() * a_inv_b;
    const ViewNormal normal = view_normal(views[v], values.h[v]);
    if (!normal.n.allFinite()) return out;
    normals.push_back({normal.n, normal.by_h * own_information.solve(normal.by_h.transpose()), normal.by_h * a_inv_b});
  }
  const auto orientation = common_orientation(normals, information, noise * noise);
  if (!orientation || !(orientation->view_sigma <= kLargestJudgedNoise)) return out;
  out.spread = orientation->chi2 / static_cast<double>(2 * (views.size() - 1));
  out.normal = orientation->normal;
  out.normal_sigma = orientation->sigma;
  if (!(out.spread <= kOneOrientation)) {
    out.kind = ViewSpreadKind::Turned;
  } else {
    out.kind = one_place(views, values, kOnePose * noise) ? ViewSpreadKind::OnePose : ViewSpreadKind::OneOrientation;
  }
  return out;
}

// One view's own homography from its target plane to its pixels, with the points it
// was fitted to and the root-mean-square pixel residual of the fit.
struct OwnHomography {
  Eigen::Matrix3d h;
  std::vector<Eigen::Vector2d> target;
  double residual_px = 0.0;
};

std::optional<OwnHomography> own_homography(const lumetra_core::CorrespondenceView& obs) {
  OwnHomography out;
  std::vector<Eigen::Vector2d> pixels;
  const std::size_t n = std::min(obs.points_3d.size(), obs.points_2d.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!(obs.weight(i) > 0.0)) continue;
    out.target.emplace_back(obs.points_3d[i].x(), obs.points_3d[i].y());
    pixels.push_back(obs.points_2d[i]);
  }
  const auto h = lumetra_geometry::dlt_homography(out.target, pixels);
  if (!h || !h->allFinite()) return std::nullopt;
  out.h = *h;
  double sum = 0.0;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    sum += ((out.h * out.target[i].homogeneous()).hnormalized() - pixels[i]).squaredNorm();
  }
  out.residual_px = std::sqrt(sum / static_cast<double>(pixels.size()));
  if (!std::isfinite(out.residual_px)) return std::nullopt;
  return out;
}

// Whether `later` is at the pose of `earlier`: both homographies put the later view's
// points at the same pixels, root mean square, within kOnePose times what two fits of
// one pose differ by. A fit's eight parameters take up 8/m of the noise σ² of its m
// points' 2m coordinates, so its pixels miss the pose's by σ·√(8/m) and two
// independent fits differ by σ·√(16/m). σ is the larger residual of the two, within
// [kPixelNoiseFloor, kLargestCopyNoise]: the residual also holds what a homography
// cannot follow of the lens (alike for copies of one view), and pixels noisier than a
// detector's tell no copy from a pose nearby.
bool same_pose(const OwnHomography& earlier, const OwnHomography& later) {
  double sum = 0.0;
  for (const Eigen::Vector2d& x : later.target) {
    const Eigen::Vector3d p = x.homogeneous();
    sum += ((earlier.h * p).hnormalized() - (later.h * p).hnormalized()).squaredNorm();
  }
  const auto m = static_cast<double>(std::min(earlier.target.size(), later.target.size()));
  const double noise =
      std::clamp(std::max(earlier.residual_px, later.residual_px), kPixelNoiseFloor, kLargestCopyNoise);
  return std::sqrt(sum / static_cast<double>(later.target.size())) <= kOnePose * noise * std::sqrt(16.0 / m);
}

}  // namespace

std::size_t count_distinct_poses(const lumetra_core::PlanarDataset& dataset, std::size_t enough) {
  std::vector<OwnHomography> poses;
  std::size_t distinct = 0;
  for (const auto& view : dataset.views) {
    if (distinct >= enough) break;
    const auto own = own_homography(view.obs);
    if (!own) {
      ++distinct;
      continue;
    }
    if (std::none_of(poses.begin(), poses.end(), [&](const OwnHomography& p) { return same_pose(p, *own); })) {
      poses.push_back(*own);
      ++distinct;
    }
  }
  return distinct;
}

ViewSpread measure_view_spread(const lumetra_core::PlanarDataset& dataset) {
  const auto frame = pixel_frame(dataset);
  if (!frame) return {};
  const std::size_t n = dataset.views.size();
  // A quick look at a few points of a few views, spread over the list: where it shows
  // clear turns, they are there (most calls end here, at a cost that does not grow with
  // the views). Otherwise every point of every view decides.
  const std::size_t quick_views = std::min(n, kQuickViews);
  std::vector<std::size_t> chosen;
  for (std::size_t k = 0; k < quick_views; ++k) chosen.push_back(k * n / quick_views);
  if (const auto quick = prepare(dataset, *frame, chosen, kQuickPoints)) {
    const ViewSpread first = spread_of(*quick, *frame);
    if (first.kind == ViewSpreadKind::Turned && first.spread > kClearlyTurned) return first;
  }
  chosen.resize(n);
  for (std::size_t v = 0; v < n; ++v) chosen[v] = v;
  const auto all = prepare(dataset, *frame, chosen, std::numeric_limits<std::size_t>::max());
  if (!all) return {};
  return spread_of(*all, *frame);
}

bool one_orientation_fixes(const ViewSpread& spread, const lumetra_core::IntrinsicsFixMask& known) {
  // E = K⁻¹·dK per unit change of fx, fy, cx, cy relative to the focal length.
  const std::array<std::pair<bool, Eigen::Matrix3d>, 4> intrinsics{{
      {known.fx, Eigen::Vector3d::UnitX() * Eigen::Vector3d::UnitX().transpose()},
      {known.fy, Eigen::Vector3d::UnitY() * Eigen::Vector3d::UnitY().transpose()},
      {known.cx, Eigen::Vector3d::UnitX() * Eigen::Vector3d::UnitZ().transpose()},
      {known.cy, Eigen::Vector3d::UnitY() * Eigen::Vector3d::UnitZ().transpose()},
  }};
  const auto [r1, r2] = tangent_basis(spread.normal);
  std::vector<Eigen::Vector2d> columns;
  for (const auto& [is_known, e] : intrinsics) {
    if (is_known) continue;
    columns.emplace_back(r1.dot((e + e.transpose()) * r2), r1.dot(e * r1) - r2.dot(e * r2));
  }
  if (columns.empty()) return true;
  if (columns.size() > 2) return false;
  Eigen::MatrixXd constraints(2, static_cast<Eigen::Index>(columns.size()));
  for (std::size_t c = 0; c < columns.size(); ++c) constraints.col(static_cast<Eigen::Index>(c)) = columns[c];
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(constraints);
  return svd.singularValues().minCoeff() >= kFixedByOneOrientation * spread.normal_sigma;
}

}  // namespace lumetra_linear::view_spread
