#include "linear/scheimpflug_init.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "geometry/homography.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "linear/planar_pose.hpp"

namespace lumetra_linear::scheimpflug_init {

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::HomographySensor;
using lumetra_core::NoMeta;
using lumetra_core::PlanarDataset;
using lumetra_core::ScheimpflugParams;
using lumetra_core::View;

// Two seed pairs closer than this on both axes are the same grid point.
constexpr double kSameSeed = 1e-12;
// The scored tangential distortion is kept small: the untilted data cannot tell a
// large decentring from a tilt, and a seed for the refinement should not pretend to.
constexpr double kMaxTangential = 0.05;
// Weights of the score's penalties (on distortion and on the tilt itself).
constexpr double kDistortionPenalty = 0.25;
constexpr double kK3Penalty = 0.25;
constexpr double kTiltPenalty = 0.25;

IterativeIntrinsicsOptions intrinsics_options(const ScheimpflugIntrinsicsInitOptions& options) {
  IterativeIntrinsicsOptions out;
  out.distortion_fit = options.distortion_fit;
  out.iterations = options.iterations;
  out.zero_skew = options.zero_skew;
  return out;
}

// Applies `map_pixel` to every pixel of every view and rebuilds the views around the
// new pixels.
template <class MapPixel>
error::Result<std::vector<View<NoMeta>>> remap_views(std::span<const View<NoMeta>> views, MapPixel map_pixel) {
  std::vector<View<NoMeta>> out;
  out.reserve(views.size());
  for (const auto& view : views) {
    std::vector<Eigen::Vector2d> pixels;
    pixels.reserve(view.obs.points_2d.size());
    for (const auto& px : view.obs.points_2d) pixels.push_back(map_pixel(px));
    auto rebuilt = make_view_like(view, std::move(pixels));
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
    out.push_back(std::move(*rebuilt));
  }
  return out;
}

// Mean pixel distance between the observed pixels and the projections of the target
// points through the poses and the full tilted camera. Points at or behind the camera
// and non-finite distances are left out; +∞ when nothing is counted. Weights play no
// part: this compares candidates, it is not the refinement's cost.
double mean_reprojection_error(std::span<const View<NoMeta>> views, std::span<const lumetra_core::Iso3> poses,
                               const lumetra_core::ScheimpflugCamera& camera) {
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const auto& obs = views[i].obs;
    const Eigen::Matrix3d rotation = poses[i].rotation_matrix();
    const std::size_t n = std::min(obs.points_3d.size(), obs.points_2d.size());
    for (std::size_t j = 0; j < n; ++j) {
      const Eigen::Vector3d p_camera = rotation * obs.points_3d[j] + poses[i].translation;
      if (p_camera.z() <= 0.0) continue;
      const auto px = camera.project_point_c(p_camera);
      if (!px) continue;
      const double dist = (*px - obs.points_2d[j]).norm();
      if (!std::isfinite(dist)) continue;
      sum += dist;
      ++count;
    }
  }
  if (count == 0) return std::numeric_limits<double>::infinity();
  return sum / static_cast<double>(count);
}

// The seed grid: every finite pair within ±max_abs_tilt, duplicates dropped. Every seed
// is checked for finiteness, also those paired with an out-of-range partner.
error::Result<std::vector<ScheimpflugParams>> seed_grid(const ScheimpflugIntrinsicsInitOptions& options) {
  std::vector<ScheimpflugParams> kept;
  for (const double a : options.tilt_x_seeds) {
    for (const double b : options.tilt_y_seeds) {
      if (!std::isfinite(a) || !std::isfinite(b)) {
        return std::unexpected(error::Error::invalid_input("tilt seeds must be finite"));
      }
      if (std::abs(a) > options.max_abs_tilt || std::abs(b) > options.max_abs_tilt) continue;
      const bool seen = std::any_of(kept.begin(), kept.end(), [&](const ScheimpflugParams& s) {
        return std::abs(s.tilt_x - a) < kSameSeed && std::abs(s.tilt_y - b) < kSameSeed;
      });
      if (!seen) kept.push_back({a, b});
    }
  }
  return kept;
}

void append_unique(std::vector<CandidateSeed>& list, const CandidateSeed& candidate) {
  const bool seen = std::any_of(list.begin(), list.end(),
                                [&](const CandidateSeed& c) { return is_duplicate_candidate(c, candidate); });
  if (!seen) list.push_back(candidate);
}

// The 3×3 grid of tilts around `centre` (tilt_x offsets outer, tilt_y inner), each with
// the centre's re-estimated intrinsics. The centre itself is part of the grid, so it
// is scored again with those intrinsics.
std::vector<CandidateSeed> refinement_grid(const ScheimpflugInitResult& centre, double step, double max_abs_tilt) {
  std::vector<CandidateSeed> grid;
  const double offsets[3] = {-step, 0.0, step};
  for (const double dx : offsets) {
    for (const double dy : offsets) {
      const CandidateSeed c{{centre.sensor.tilt_x + dx, centre.sensor.tilt_y + dy}, centre.intrinsics};
      if (std::abs(c.sensor.tilt_x) > max_abs_tilt || std::abs(c.sensor.tilt_y) > max_abs_tilt) continue;
      append_unique(grid, c);
    }
  }
  return grid;
}

}  // namespace

error::Result<View<NoMeta>> make_view_like(const View<NoMeta>& view, std::vector<Eigen::Vector2d> points_2d) {
  auto points_3d = view.obs.points_3d;
  auto obs = view.obs.weights.empty()
                 ? lumetra_core::CorrespondenceView::create(std::move(points_3d), std::move(points_2d))
                 : lumetra_core::CorrespondenceView::create_with_weights(std::move(points_3d), std::move(points_2d),
                                                                         view.obs.weights);
  if (!obs) return std::unexpected(error::Error(std::move(obs).error()));
  return View<NoMeta>{std::move(*obs), view.meta};
}

error::Result<std::vector<View<NoMeta>>> untilt_dataset(std::span<const View<NoMeta>> views, const FxFyCxCySkew& k,
                                                        const HomographySensor& sensor) {
  return remap_views(views, [&](const Eigen::Vector2d& px) {
    return k.sensor_to_pixel(sensor.sensor_to_normalized(k.pixel_to_sensor(px)));
  });
}

error::Result<std::vector<View<NoMeta>>> ideal_dataset(std::span<const View<NoMeta>> views, const FxFyCxCySkew& k,
                                                       const HomographySensor& sensor,
                                                       const BrownConrady5& distortion) {
  return remap_views(views, [&](const Eigen::Vector2d& px) {
    const Eigen::Vector2d distorted = sensor.sensor_to_normalized(k.pixel_to_sensor(px));
    return k.sensor_to_pixel(distortion.undistort(distorted));
  });
}

error::Result<ScoredCandidate> score_candidate(std::span<const View<NoMeta>> views, const CandidateSeed& candidate,
                                               const ScheimpflugIntrinsicsInitOptions& options,
                                               const ViewSources* sources_given) {
  const ScheimpflugParams tilt = candidate.sensor;
  const HomographySensor sensor = tilt.compile();

  // Intrinsics and distortion of the camera as it would be without the tilt.
  auto untilted_views = untilt_dataset(views, candidate.intrinsics, sensor);
  if (!untilted_views) return std::unexpected(std::move(untilted_views).error());
  auto untilted = PlanarDataset::create(std::move(*untilted_views));
  if (!untilted) return std::unexpected(error::Error(std::move(untilted).error()));
  // Every dataset built here has the views' own target points: their DLT sources are
  // prepared once.
  std::optional<ViewSources> sources_prepared;
  if (sources_given == nullptr) sources_prepared.emplace(*untilted);
  const ViewSources& sources = sources_given != nullptr ? *sources_given : *sources_prepared;
  auto estimate = estimate_intrinsics_iterative(*untilted, intrinsics_options(options), nullptr, &sources);
  if (!estimate) return std::unexpected(std::move(estimate).error());

  // Only the tangential terms survive, bounded: the radial terms estimated on untilted
  // pixels are left to the refinement.
  FxFyCxCySkew k = estimate->intrinsics;
  if (options.zero_skew) k.skew = 0.0;
  BrownConrady5 d = estimate->distortion;
  d.k1 = d.k2 = d.k3 = 0.0;
  d.p1 = std::clamp(d.p1, -kMaxTangential, kMaxTangential);
  d.p2 = std::clamp(d.p2, -kMaxTangential, kMaxTangential);
  const bool valid = std::isfinite(d.p1) && std::isfinite(d.p2) && std::isfinite(k.fx) && std::isfinite(k.fy) &&
                     std::isfinite(k.cx) && std::isfinite(k.cy) && (options.zero_skew || std::isfinite(k.skew)) &&
                     k.fx > 0.0 && k.fy > 0.0;
  if (!valid) {
    return std::unexpected(error::Error::numerical("Scheimpflug initialization produced invalid camera parameters"));
  }

  // Poses from the pixels of the ideal camera K′.
  auto ideal_views = ideal_dataset(views, k, sensor, d);
  if (!ideal_views) return std::unexpected(std::move(ideal_views).error());
  auto ideal = PlanarDataset::create(std::move(*ideal_views));
  if (!ideal) return std::unexpected(error::Error(std::move(ideal).error()));
  const Eigen::Matrix3d k_matrix = k.k_matrix();
  std::vector<lumetra_core::Iso3> poses;
  poses.reserve(ideal->views.size());
  for (std::size_t i = 0; i < ideal->views.size(); ++i) {
    auto h = lumetra_geometry::dlt_homography(sources[i], ideal->views[i].obs.points_2d);
    if (!h) {
      return std::unexpected(error::Error::numerical(
          fmt::format("tilt-aware homography failed for view {}: {}", i, h.error().to_string())));
    }
    auto pose = PlanarPoseSolver::from_homography(k_matrix, *h, sources[i].points);
    if (!pose) {
      return std::unexpected(error::Error::numerical(
          fmt::format("tilt-aware pose recovery failed for view {}: {}", i, pose.error().to_string())));
    }
    poses.push_back(*pose);
  }

  lumetra_core::ScheimpflugCamera camera;
  camera.dist = d;
  camera.sensor = sensor;
  camera.k = k;
  const double e = mean_reprojection_error(views, poses, camera);
  if (!std::isfinite(e)) {
    return std::unexpected(error::Error::numerical("non-finite Scheimpflug initialization reprojection error"));
  }

  const double distortion_penalty =
      kDistortionPenalty * (d.k1 * d.k1 + d.k2 * d.k2 + kK3Penalty * d.k3 * d.k3 + d.p1 * d.p1 + d.p2 * d.p2);
  const double tilt_penalty = kTiltPenalty * (tilt.tilt_x * tilt.tilt_x + tilt.tilt_y * tilt.tilt_y);
  return ScoredCandidate{ScheimpflugInitResult{.camera_se3_target = std::move(poses),
                                               .distortion = d,
                                               .intrinsics = k,
                                               .sensor = tilt,
                                               .mean_reproj_error = e},
                         e + distortion_penalty + tilt_penalty};
}

error::Result<ScheimpflugInitResult> estimate_scheimpflug_intrinsics_iterative(
    const PlanarDataset& dataset, ScheimpflugIntrinsicsInitOptions options) {
  const std::size_t n = dataset.views.size();
  if (n < 3) return std::unexpected(error::Error::insufficient_data(3, n));
  if (options.tilt_x_seeds.empty() || options.tilt_y_seeds.empty()) {
    return std::unexpected(
        error::Error::invalid_input("Scheimpflug init requires at least one tilt_x and tilt_y seed"));
  }
  if (!std::isfinite(options.max_abs_tilt) || !(options.max_abs_tilt > 0.0)) {
    return std::unexpected(error::Error::invalid_input("max_abs_tilt must be positive"));
  }
  if (options.refine_rounds > 0 && (!std::isfinite(options.refine_step) || !(options.refine_step > 0.0))) {
    return std::unexpected(error::Error::invalid_input("refine_step must be positive when refine_rounds > 0"));
  }

  // The target points of every view, prepared once for all the DLTs below, and the
  // homographies of the observed pixels, which the baseline and the decomposition share.
  const ViewSources sources(dataset);
  const ViewHomographies raw = raw_view_homographies(dataset, sources);
  // Only the tilt-blind intrinsics are used: they untilt the grid candidates.
  auto baseline = estimate_intrinsics_iterative(dataset, intrinsics_options(options), &raw, &sources);
  if (!baseline) return std::unexpected(std::move(baseline).error());

  // The decomposition is only a source of candidates: when it fails, the grid remains.
  // It needs the homography of every view.
  std::vector<CandidateSeed> candidates;
  if (raw.size() == n) {
    std::vector<Eigen::Matrix3d> homographies;
    homographies.reserve(n);
    for (const auto& [_, h] : raw) homographies.push_back(h);
    auto decomposed = homography_tilt_candidates(std::span<const Eigen::Matrix3d>(homographies), options.tilt_x_seeds,
                                                 options.tilt_y_seeds, options.max_abs_tilt);
    if (decomposed) candidates = std::move(*decomposed);
  }

  auto grid = seed_grid(options);
  if (!grid) return std::unexpected(std::move(grid).error());
  for (const auto& tilt : *grid) append_unique(candidates, CandidateSeed{tilt, baseline->intrinsics});

  std::optional<ScoredCandidate> overall_best;
  double step = options.refine_step;
  for (std::size_t round = 0; round <= options.refine_rounds; ++round) {
    lumetra_core::check_interrupt();
    // The candidates of a round are independent: they are scored on the worker pool and
    // then compared in list order, so the winner does not depend on the thread count.
    // Each scoring runs iterative estimates that ask for interrupts between passes; an
    // interrupt stops every scoring in flight.
    std::vector<std::optional<ScoredCandidate>> scored(candidates.size());
    lumetra_core::parallel_for_interruptible(candidates.size(), [&](std::size_t i) {
      auto result = score_candidate(dataset.views, candidates[i], options, &sources);
      if (result) scored[i] = std::move(*result);
    });
    std::optional<ScoredCandidate> round_best;
    for (std::optional<ScoredCandidate>& candidate : scored) {
      if (!candidate) continue;
      // Strictly lower only: on a tie the candidate met first stays.
      if (!round_best || candidate->score < round_best->score) round_best = *candidate;
      if (!overall_best || candidate->score < overall_best->score) overall_best = std::move(*candidate);
    }
    if (!overall_best) {
      return std::unexpected(error::Error::numerical("all Scheimpflug initialization tilt candidates failed"));
    }
    if (round == options.refine_rounds) break;
    // Refine around this round's best even when an earlier round scored better; fall
    // back to the overall best only when the whole round failed.
    const ScheimpflugInitResult& centre = round_best ? round_best->result : overall_best->result;
    candidates = refinement_grid(centre, step, options.max_abs_tilt);
    step /= 2.0;
  }
  return std::move(overall_best->result);
}

}  // namespace lumetra_linear::scheimpflug_init
