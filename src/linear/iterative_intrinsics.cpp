#include "linear/iterative_intrinsics.hpp"

#include <cmath>
#include <optional>

#include "geometry/homography.hpp"
#include "core/interrupt.hpp"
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

std::vector<Eigen::Matrix3d> only_matrices(
    const std::vector<std::pair<std::size_t, Eigen::Matrix3d>>& hs) {
  std::vector<Eigen::Matrix3d> out;
  out.reserve(hs.size());
  for (const auto& [_, h] : hs) out.push_back(h);
  return out;
}

struct Estimate {
  FxFyCxCySkew k;
  BrownConrady5 d;
};

// One alternation pass from (k, d); empty when any stage fails, so that the caller keeps
// the previous estimate whole.
std::optional<Estimate> run_pass(const lumetra_core::PlanarDataset& dataset,
                                 const std::vector<std::vector<Eigen::Vector2d>>& planar,
                                 const Estimate& current, const IterativeIntrinsicsOptions& opts) {
  const Eigen::Matrix3d k = camera_matrix(current.k);
  const auto k_inv = lumetra_core::invert3(k);
  if (!k_inv) return std::nullopt;
  const std::size_t n = dataset.views.size();

  auto homographies_with = [&](const BrownConrady5& d) {
    return valid_view_homographies(n, [&](std::size_t i) {
      const auto undistorted =
          undistort_pixels_to_pixels(dataset.views[i].obs.points_2d, k, *k_inv, d);
      return lumetra_geometry::dlt_homography(planar[i], undistorted);
    });
  };

  const auto hs = homographies_with(current.d);
  if (hs.size() < 3) return std::nullopt;

  // The fit compares the raw (distorted) pixels with the homography's predictions.
  std::vector<lumetra_core::View<MetaHomography>> fit_views;
  fit_views.reserve(hs.size());
  for (const auto& [i, h] : hs) fit_views.push_back({dataset.views[i].obs, MetaHomography{h}});
  const auto d_new = estimate_distortion_from_homographies(current.k, fit_views, opts.distortion_fit);
  if (!d_new || !finite(*d_new)) return std::nullopt;

  const auto hs_new = homographies_with(*d_new);
  if (hs_new.size() < 3) return std::nullopt;
  auto k_new = PlanarIntrinsicsLinearInit::from_homographies(only_matrices(hs_new));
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

std::vector<Eigen::Vector2d> undistort_pixels_to_pixels(std::span<const Eigen::Vector2d> pixels,
                                                        const Eigen::Matrix3d& k,
                                                        const Eigen::Matrix3d& k_inv,
                                                        const BrownConrady5& d) {
  std::vector<Eigen::Vector2d> out;
  out.reserve(pixels.size());
  for (const auto& px : pixels) {
    const Eigen::Vector3d nd = k_inv * Eigen::Vector3d(px.x(), px.y(), 1.0);
    const Eigen::Vector2d n = d.undistort(Eigen::Vector2d(nd.x() / nd.z(), nd.y() / nd.z()));
    const Eigen::Vector3d p = k * Eigen::Vector3d(n.x(), n.y(), 1.0);
    out.emplace_back(p.x() / p.z(), p.y() / p.z());
  }
  return out;
}

error::Result<IterativeIntrinsicsResult> estimate_intrinsics_iterative(
    const lumetra_core::PlanarDataset& dataset, const IterativeIntrinsicsOptions& opts) {
  const std::size_t n = dataset.views.size();
  if (n < 3) return std::unexpected(error::Error::insufficient_data(3, n));

  std::vector<std::vector<Eigen::Vector2d>> planar;
  planar.reserve(n);
  for (const auto& v : dataset.views) planar.push_back(v.obs.planar_points());

  const auto raw = valid_view_homographies(n, [&](std::size_t i) {
    return lumetra_geometry::dlt_homography(planar[i], dataset.views[i].obs.points_2d);
  });
  if (raw.size() < 3) return std::unexpected(error::Error::insufficient_data(3, raw.size()));

  auto k0 = PlanarIntrinsicsLinearInit::from_homographies(only_matrices(raw));
  if (!k0) return std::unexpected(k0.error());
  if (opts.zero_skew) k0->skew = 0.0;

  BrownConrady5 d0;
  d0.iters = opts.distortion_fit.iters;
  Estimate current{*k0, d0};
  for (std::size_t pass = 0; pass < opts.iterations; ++pass) {
    lumetra_core::check_interrupt();
    auto next = run_pass(dataset, planar, current, opts);
    if (!next) break;
    current = *next;
  }
  return IterativeIntrinsicsResult{current.k, current.d};
}

}  // namespace lumetra_linear::iterative_intrinsics
