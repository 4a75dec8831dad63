#include "linear/division_intrinsics.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "geometry/homography.hpp"
#include "linear/zhang_intrinsics.hpp"

namespace lumetra_linear::division_intrinsics {

namespace {

// The sweep's range and step, in units of the half-diagonal: λ = −1.5 bends the box's
// corners to a quarter of their distance, more than any lens a planar target calibrates.
constexpr double kLambdaMin = -1.5;
constexpr double kLambdaMax = 1.0;
constexpr double kLambdaStep = 0.05;
// A λ that would put a pixel's undistortion this near its pole is not considered.
constexpr double kMinDenominator = 0.05;
constexpr int kGoldenSteps = 24;

// The division model about `centre`, radii in units of `scale`.
struct Division {
  Eigen::Vector2d centre;
  double scale = 1.0;
  double lambda = 0.0;

  Eigen::Vector2d undistort(const Eigen::Vector2d& p) const {
    const Eigen::Vector2d d = (p - centre) / scale;
    return centre + (p - centre) / (1.0 + lambda * d.squaredNorm());
  }

  // The observed pixel whose undistortion is `u`; empty where the model has none.
  std::optional<Eigen::Vector2d> distort(const Eigen::Vector2d& u) const {
    const Eigen::Vector2d d = (u - centre) / scale;
    const double ru = d.norm();
    if (ru == 0.0 || lambda == 0.0) return u;
    const double disc = 1.0 - 4.0 * lambda * ru * ru;
    if (disc < 0.0) return std::nullopt;
    const double rd = (1.0 - std::sqrt(disc)) / (2.0 * lambda * ru);
    return centre + (u - centre) * (rd / ru);
  }
};

struct Views {
  const lumetra_core::PlanarDataset& dataset;
  lumetra_linear::ViewSources sources;
  Division model;
  double max_r2 = 0.0;  // the largest squared radius of an observed pixel
};

// Whether λ keeps every observed pixel away from the model's pole.
bool admissible(const Views& views, double lambda) { return 1.0 + lambda * views.max_r2 > kMinDenominator; }

// The homographies of the undistorted pixels at λ and their summed squared misfit
// among the observed pixels, per point, over the views that have one.
std::pair<ViewHomographies, double> fit_at(const Views& views, double lambda) {
  Division model = views.model;
  model.lambda = lambda;
  std::vector<Eigen::Vector2d> undistorted;
  double misfit = 0.0;
  std::size_t points = 0;
  ViewHomographies hs = iterative_intrinsics::valid_view_homographies(views.dataset.views.size(), [&](std::size_t v) {
    const auto& obs = views.dataset.views[v].obs;
    undistorted.clear();
    for (const Eigen::Vector2d& p : obs.points_2d) undistorted.push_back(model.undistort(p));
    return lumetra_geometry::dlt_homography(views.sources[v], undistorted);
  });
  for (const auto& [v, h] : hs) {
    const auto& obs = views.dataset.views[v].obs;
    for (std::size_t k = 0; k < obs.points_2d.size(); ++k) {
      const Eigen::Vector3d q = h * Eigen::Vector3d(obs.points_3d[k].x(), obs.points_3d[k].y(), 1.0);
      const auto pixel = model.distort(q.hnormalized());
      const double e = pixel ? (*pixel - obs.points_2d[k]).squaredNorm() : std::numeric_limits<double>::infinity();
      misfit += std::isfinite(e) ? e : std::numeric_limits<double>::max() / 1e6;
      ++points;
    }
  }
  if (hs.empty() || points == 0) return {std::move(hs), std::numeric_limits<double>::infinity()};
  return {std::move(hs), misfit / static_cast<double>(points)};
}

std::optional<Views> prepare(const lumetra_core::PlanarDataset& dataset) {
  const auto bounds = observed_pixel_bounds(dataset);
  if (!bounds) return std::nullopt;
  const double scale = 0.5 * (bounds->max - bounds->min).norm();
  if (!(scale > 0.0)) return std::nullopt;
  Views views{.dataset = dataset, .sources = lumetra_linear::ViewSources(dataset), .model = {}, .max_r2 = 0.0};
  views.model.centre = bounds->centre();
  views.model.scale = scale;
  for (const auto& view : dataset.views) {
    for (const Eigen::Vector2d& p : view.obs.points_2d) {
      views.max_r2 = std::max(views.max_r2, ((p - views.model.centre) / scale).squaredNorm());
    }
  }
  return views;
}

// The best λ of the sweep, then settled by golden section between its neighbours.
std::optional<double> search_lambda(const Views& views) {
  double best = std::numeric_limits<double>::quiet_NaN();
  double best_misfit = std::numeric_limits<double>::infinity();
  for (double lambda = kLambdaMin; lambda <= kLambdaMax + 1e-12; lambda += kLambdaStep) {
    if (!admissible(views, lambda)) continue;
    const double misfit = fit_at(views, lambda).second;
    if (misfit < best_misfit) {
      best_misfit = misfit;
      best = lambda;
    }
  }
  if (!std::isfinite(best_misfit)) return std::nullopt;
  double lo = best - kLambdaStep;
  double hi = best + kLambdaStep;
  while (!admissible(views, lo)) lo = 0.5 * (lo + best);
  const double ratio = 0.5 * (std::sqrt(5.0) - 1.0);
  double a = hi - ratio * (hi - lo);
  double b = lo + ratio * (hi - lo);
  double fa = fit_at(views, a).second;
  double fb = fit_at(views, b).second;
  for (int i = 0; i < kGoldenSteps; ++i) {
    if (fa < fb) {
      hi = b;
      b = a;
      fb = fa;
      a = hi - ratio * (hi - lo);
      fa = fit_at(views, a).second;
    } else {
      lo = a;
      a = b;
      fa = fb;
      b = lo + ratio * (hi - lo);
      fb = fit_at(views, b).second;
    }
  }
  const double settled = fa < fb ? a : b;
  return std::min(fa, fb) < best_misfit ? settled : best;
}

// The Brown–Conrady terms of the division model λ (in units of `scale`) for a camera of
// focal lengths fx, fy.
lumetra_core::BrownConrady5 brown_conrady_of(double lambda, double scale, const lumetra_core::FxFyCxCySkew& k) {
  const double f = std::sqrt(k.fx * k.fy);
  const double lambda_f = lambda * (f / scale) * (f / scale);
  lumetra_core::BrownConrady5 d;
  d.k1 = lambda_f;
  d.k2 = 2.0 * lambda_f * lambda_f;
  return d;
}

bool finite(const lumetra_core::FxFyCxCySkew& k) {
  return std::isfinite(k.fx) && std::isfinite(k.fy) && std::isfinite(k.cx) && std::isfinite(k.cy) && k.fx > 0.0 &&
         k.fy > 0.0;
}

}  // namespace

std::optional<double> best_division_lambda(const lumetra_core::PlanarDataset& dataset) {
  const auto views = prepare(dataset);
  if (!views) return std::nullopt;
  return search_lambda(*views);
}

error::Result<std::vector<DivisionStart>> estimate_division_starts(const lumetra_core::PlanarDataset& dataset) {
  const auto views = prepare(dataset);
  if (!views) return std::unexpected(error::Error::insufficient_data(3, 0));
  const auto lambda = search_lambda(*views);
  if (!lambda) return std::unexpected(error::Error::insufficient_data(3, 0));
  ViewHomographies hs = fit_at(*views, *lambda).first;
  if (hs.size() < 3) return std::unexpected(error::Error::insufficient_data(3, hs.size()));
  std::vector<Eigen::Matrix3d> matrices;
  matrices.reserve(hs.size());
  for (const auto& entry : hs) matrices.push_back(entry.second);

  std::vector<DivisionStart> out;
  const auto add = [&](const error::Result<lumetra_core::FxFyCxCySkew>& k) {
    if (!k || !finite(*k)) return;
    lumetra_core::FxFyCxCySkew intrinsics = *k;
    intrinsics.skew = 0.0;
    out.push_back({.intrinsics = intrinsics,
                   .distortion = brown_conrady_of(*lambda, views->model.scale, intrinsics),
                   .homographies = hs});
  };
  add(PlanarIntrinsicsLinearInit::from_homographies(matrices));
  add(PlanarIntrinsicsLinearInit::focal_lengths_at(matrices, views->model.centre.x(), views->model.centre.y()));
  return out;
}

}  // namespace lumetra_linear::division_intrinsics
