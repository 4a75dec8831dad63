#include "linear/iterative_intrinsics.hpp"

#include <cmath>
#include <optional>

#include "geometry/homography.hpp"
#include "core/interrupt.hpp"
#include "core/fault.hpp"
#include "core/mat3.hpp"
#include "linear/zhang_intrinsics.hpp"

namespace lumetra_linear::iterative_intrinsics {

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;

Eigen::Matrix3d camera_matrix(const FxFyCxCySkew& k) {
  Eigen::Matrix3d m;
  m << k.fx, k.skew, k.cx, 0.0, k.fy, k.cy, 0.0, 0.0, 1.0;
  return m;
}

bool finite(const FxFyCxCySkew& k) {
  return std::isfinite(k.fx) && std::isfinite(k.fy) && std::isfinite(k.cx) &&
         std::isfinite(k.cy) && std::isfinite(k.skew);
}

bool finite(const BrownConrady5& d) {
  return std::isfinite(d.k1) && std::isfinite(d.k2) && std::isfinite(d.k3) &&
         std::isfinite(d.p1) && std::isfinite(d.p2);
}

std::vector<Eigen::Matrix3d> only_matrices(const ViewHomographies& hs) {
  std::vector<Eigen::Matrix3d> out;
  out.reserve(hs.size());
  for (const auto& [_, h] : hs) out.push_back(h);
  return out;
}

bool is_zero(const BrownConrady5& d) {
  return d.k1 == 0.0 && d.k2 == 0.0 && d.k3 == 0.0 && d.p1 == 0.0 && d.p2 == 0.0;
}

// The closed-form intrinsics of one set of homographies: Zhang's form, or the focal
// lengths alone at the options' principal point.
error::Result<FxFyCxCySkew> closed_form_intrinsics(const std::vector<Eigen::Matrix3d>& homographies,
                                                   const IterativeIntrinsicsOptions& opts) {
  if (opts.principal_point) {
    return PlanarIntrinsicsLinearInit::focal_lengths_at(homographies, opts.principal_point->x(),
                                                        opts.principal_point->y());
  }
  return PlanarIntrinsicsLinearInit::from_homographies(homographies);
}

struct Estimate {
  FxFyCxCySkew k;
  BrownConrady5 d;
};

// What every pass reads: the target's planar points of each view as DLT sources, the
// raw homographies, and one buffer for a view's undistorted pixels that the passes reuse.
struct PassData {
  const lumetra_core::PlanarDataset& dataset;
  const ViewSources& sources;
  const ViewHomographies& raw;
  std::vector<Eigen::Vector2d> undistorted;
};

// One alternation pass from (k, d); empty when any stage fails, so that the caller keeps
// the previous estimate whole.
std::optional<Estimate> run_pass(PassData& data, const Estimate& current, const IterativeIntrinsicsOptions& opts) {
  const Eigen::Matrix3d k = camera_matrix(current.k);
  const auto k_inv = lumetra_core::invert3(k);
  if (!k_inv) return std::nullopt;
  const auto& views = data.dataset.views;

  auto homographies_with = [&](const BrownConrady5& d) {
    return valid_view_homographies(views.size(), [&](std::size_t i) {
      undistort_pixels_into(views[i].obs.points_2d, k, *k_inv, d, data.undistorted);
      return lumetra_geometry::dlt_homography(data.sources[i], data.undistorted);
    });
  };

  // Without distortion the undistortion is the identity (up to the rounding of K⁻¹
  // and K): the homographies are the raw ones, already at hand.
  const bool reuse_raw = is_zero(current.d);
  ViewHomographies computed;
  if (!reuse_raw) computed = homographies_with(current.d);
  const ViewHomographies& hs = reuse_raw ? data.raw : computed;
  if (hs.size() < 3) return std::nullopt;

  // The fit compares the raw (distorted) pixels with the homography's predictions.
  std::vector<ObservedHomography> fit_views;
  fit_views.reserve(hs.size());
  for (const auto& [i, h] : hs) fit_views.push_back({&views[i].obs, h});
  const auto d_new = estimate_distortion_from_homographies(current.k, fit_views, opts.distortion_fit);
  if (!d_new || !finite(*d_new)) return std::nullopt;

  const auto hs_new = homographies_with(*d_new);
  if (hs_new.size() < 3) return std::nullopt;
  auto k_new = closed_form_intrinsics(only_matrices(hs_new), opts);
  if (!k_new) return std::nullopt;
  if (opts.zero_skew) k_new->skew = 0.0;
  if (!finite(*k_new)) return std::nullopt;
  return Estimate{*k_new, *d_new};
}

}  // namespace

std::vector<std::pair<std::size_t, Eigen::Matrix3d>> valid_view_homographies(
    std::size_t num_views,
    const std::function<lumetra_geometry::error::Result<Eigen::Matrix3d>(std::size_t)>& homography_of) {
  std::vector<std::pair<std::size_t, Eigen::Matrix3d>> out;
  for (std::size_t i = 0; i < num_views; ++i) {
    auto h = homography_of(i);
    if (h) out.emplace_back(i, *h);
  }
  return out;
}

void undistort_pixels_into(std::span<const Eigen::Vector2d> pixels, const Eigen::Matrix3d& k,
                           const Eigen::Matrix3d& k_inv, const BrownConrady5& d, std::vector<Eigen::Vector2d>& out) {
  // Three passes over the points, each point through the same operations as one pass
  // would take it: the undistortion runs on many points at once (`undistort_each`).
  out.clear();
  out.reserve(pixels.size());
  for (const auto& px : pixels) {
    const Eigen::Vector3d nd = k_inv * Eigen::Vector3d(px.x(), px.y(), 1.0);
    out.emplace_back(nd.x() / nd.z(), nd.y() / nd.z());
  }
  d.undistort_each(out);
  for (Eigen::Vector2d& n : out) {
    const Eigen::Vector3d p = k * Eigen::Vector3d(n.x(), n.y(), 1.0);
    n = Eigen::Vector2d(p.x() / p.z(), p.y() / p.z());
  }
}

std::vector<Eigen::Vector2d> undistort_pixels_to_pixels(std::span<const Eigen::Vector2d> pixels,
                                                        const Eigen::Matrix3d& k,
                                                        const Eigen::Matrix3d& k_inv,
                                                        const BrownConrady5& d) {
  std::vector<Eigen::Vector2d> out;
  undistort_pixels_into(pixels, k, k_inv, d, out);
  return out;
}

std::optional<PixelBounds> observed_pixel_bounds(const lumetra_core::PlanarDataset& dataset) {
  std::optional<PixelBounds> out;
  for (const auto& view : dataset.views) {
    for (const Eigen::Vector2d& px : view.obs.points_2d) {
      if (!out) {
        out = PixelBounds{px, px};
      } else {
        out->min = out->min.cwiseMin(px);
        out->max = out->max.cwiseMax(px);
      }
    }
  }
  return out;
}

ViewSources::ViewSources(const lumetra_core::PlanarDataset& dataset) {
  planar_.reserve(dataset.views.size());
  sources_.reserve(dataset.views.size());
  for (const auto& v : dataset.views) {
    planar_.push_back(v.obs.planar_points());
    sources_.push_back(lumetra_geometry::prepare_dlt_source(planar_.back()));
  }
}

ViewHomographies raw_view_homographies(const lumetra_core::PlanarDataset& dataset) {
  return raw_view_homographies(dataset, ViewSources(dataset));
}

ViewHomographies raw_view_homographies(const lumetra_core::PlanarDataset& dataset, const ViewSources& sources) {
  return valid_view_homographies(dataset.views.size(), [&](std::size_t i) {
    return lumetra_geometry::dlt_homography(sources[i], dataset.views[i].obs.points_2d);
  });
}

error::Result<IterativeIntrinsicsResult> estimate_intrinsics_iterative(
    const lumetra_core::PlanarDataset& dataset, const IterativeIntrinsicsOptions& opts) {
  return estimate_intrinsics_iterative(dataset, opts, nullptr);
}

error::Result<IterativeIntrinsicsResult> estimate_intrinsics_iterative(const lumetra_core::PlanarDataset& dataset,
                                                                       const IterativeIntrinsicsOptions& opts,
                                                                       const ViewHomographies* raw_given,
                                                                       const ViewSources* sources_given) {
  const std::size_t n = dataset.views.size();
  if (n < 3) return std::unexpected(error::Error::insufficient_data(3, n));

  std::optional<ViewSources> sources_prepared;
  if (sources_given == nullptr) sources_prepared.emplace(dataset);
  lumetra_core::ensure(sources_given == nullptr || sources_given->size() == n,
                       "prepared DLT sources must be those of the dataset's views");
  const ViewSources& sources = sources_given != nullptr ? *sources_given : *sources_prepared;
  ViewHomographies raw_computed;
  if (raw_given == nullptr) raw_computed = raw_view_homographies(dataset, sources);
  PassData data{dataset, sources, raw_given != nullptr ? *raw_given : raw_computed, {}};
  const ViewHomographies& raw = data.raw;
  if (raw.size() < 3) return std::unexpected(error::Error::insufficient_data(3, raw.size()));

  auto k0 = closed_form_intrinsics(only_matrices(raw), opts);
  if (!k0) return std::unexpected(k0.error());
  if (opts.zero_skew) k0->skew = 0.0;

  BrownConrady5 d0;
  d0.iters = opts.distortion_fit.iters;
  Estimate current{*k0, d0};
  for (std::size_t pass = 0; pass < opts.iterations; ++pass) {
    lumetra_core::check_interrupt();
    auto next = run_pass(data, current, opts);
    if (!next) break;
    current = *next;
  }
  return IterativeIntrinsicsResult{current.k, current.d};
}

}  // namespace lumetra_linear::iterative_intrinsics
