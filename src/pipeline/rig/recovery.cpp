/*
 * Gives cameras with a tilted sensor that still fit badly another start, built from the medians of
 * the cameras that fit well. The last function here is the entry: it derives the nominal values
 * and the good cameras' rig once, then takes the bad cameras one by one. For each, seeds are
 * scored with closed-form poses, the best are refined on the camera's own views, and, if that is
 * not enough, candidates are tried in the rig. Poses stay in the order of the camera's dataset
 * views throughout, and `view_indices` maps that order to rig views. Results reach the caller
 * through the references in `RecoveryTables`, which `accept_best` alone writes.
 */
#include "pipeline/rig/recovery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "geometry/homography.hpp"
#include "linear/extrinsics.hpp"
#include "linear/planar_pose.hpp"

namespace lumetra_pipeline::rig {

namespace {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::PinholeCamera;
using lumetra_core::ScheimpflugParams;
using problems::ScheimpflugIntrinsicsParams;

bool finite(double x) { return std::isfinite(x); }

// The skew sits in pixels at row 0, column 1, so u = fx·x + skew·y + cx. The pose recovery below
// maps its points back to pixels by the same formula, and the two must stay in step.
Eigen::Matrix3d camera_matrix(const FxFyCxCySkew& k) {
  Eigen::Matrix3d out;
  out << k.fx, k.skew, k.cx, 0.0, k.fy, k.cy, 0.0, 0.0, 1.0;
  return out;
}

// The result has no place for the sensor tilt, so callers store `params.sensor` next to it
// themselves.
PinholeCamera camera_of(const ScheimpflugIntrinsicsParams& params) {
  PinholeCamera out;
  out.k = params.intrinsics;
  out.dist = params.distortion_bc5();
  return out;
}

// The ten offset seeds of the cross-camera check: (cx, cy, k1, k2, tilt_y) added to the
// nominal values.
struct OffsetSeed {
  // Focal lengths and tilt_x have no offset here: the check keeps them at the nominal values.
  double cx, cy, k1, k2, tilt_y;
};
// The first entry is the centre and each of the others changes exactly one of its values. The
// order matters for ties, since a later candidate must be strictly better to win.
constexpr OffsetSeed kCrossCheckOffsets[] = {
    {12, 24, -0.04, 0.08, 0.0},  {12, 24, -0.04, 0.12, 0.0}, {18, 24, -0.04, 0.08, 0.0}, {12, 18, -0.04, 0.08, 0.0},
    {24, 24, -0.04, 0.08, 0.0},  {0, 24, -0.04, 0.08, 0.0},  {12, 30, -0.04, 0.08, 0.0}, {12, 24, -0.06, 0.08, 0.0},
    {12, 24, -0.02, 0.08, 0.0},  {12, 24, -0.04, 0.08, -0.01},
};

// A refined (or stand-in) candidate: parameters and their mean error.
struct Candidate {
  // The error comes from whichever step made the candidate: the seed's score, the mean of a
  // refinement run, or this camera's error in a rig solve.
  ScheimpflugIntrinsicsParams params;
  double error = 0.0;
};

// Mean error of the camera of `params` when it sits at `cam_to_rig` in the context's rig;
// views whose rig index the context does not cover are left out.
double cross_score(const ScheimpflugCameraWork& work, const ScheimpflugIntrinsicsParams& params, const Iso3& cam_to_rig,
                   const std::vector<Iso3>& rig_se3_target) {
  std::vector<lumetra_core::View<lumetra_core::NoMeta>> views;
  std::vector<Iso3> poses;
  // Chaining rig-to-camera with target-to-rig gives target-to-camera, the pose the error function
  // expects. One camera position has to serve all views here, unlike a seed's own score, where
  // each view has its own pose.
  const Iso3 rig_to_cam = cam_to_rig.inverse();
  for (std::size_t k = 0; k < work.dataset.views.size() && k < work.view_indices.size(); ++k) {
    const std::size_t v = work.view_indices[k];
    // Skipping the view and its pose together keeps the two lists paired by position.
    if (v >= rig_se3_target.size()) continue;
    views.push_back(work.dataset.views[k]);
    poses.push_back(rig_to_cam * rig_se3_target[v]);
  }
  return problems::compute_mean_reproj_error(views, params.intrinsics, params.distortion, poses, params.sensor);
}

}  // namespace

RecoverySolvers RecoverySolvers::library() {
  RecoverySolvers s;
  s.refine = [](const lumetra_core::PlanarDataset& dataset, const ScheimpflugIntrinsicsParams& initial,
                problems::ScheimpflugIntrinsicsSolveOptions options,
                const lumetra_optim::solver::BackendSolveOptions& backend) {
    return problems::optimize_scheimpflug_intrinsics(dataset, initial, std::move(options), backend);
  };
  // The dataset and the starting values are taken by value and moved on, so each rig run needs its
  // own copies.
  s.rig = [](problems::RigDataset dataset, problems::RigExtrinsicsScheimpflugParams initial,
             problems::RigExtrinsicsScheimpflugSolveOptions options,
             const lumetra_optim::solver::BackendSolveOptions& backend) {
    return problems::optimize_rig_extrinsics_scheimpflug(std::move(dataset), std::move(initial), std::move(options),
                                                         backend);
  };
  return s;
}

// Callers cut the sorted list at fixed counts, so stability decides who stays: among equal scores,
// the seed generated first wins the last place.
void sort_scored_seeds(std::vector<ScoredScheimpflugSeed>& seeds) {
  // Only finite scores enter the lists, so `<` is a total order on them.
  std::stable_sort(seeds.begin(), seeds.end(),
                   [](const ScoredScheimpflugSeed& a, const ScoredScheimpflugSeed& b) { return a.score < b.score; });
}

std::vector<std::size_t> good_nominal_scheimpflug_indices(std::span<const PinholeCamera> cameras,
                                                          std::span<const ScheimpflugParams> sensors,
                                                          std::span<const double> errors) {
  std::vector<std::size_t> good;
  const std::size_t n = std::min({cameras.size(), sensors.size(), errors.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const FxFyCxCySkew& k = cameras[i].k;
    const BrownConrady5& d = cameras[i].dist;
    const ScheimpflugParams& t = sensors[i];
    // The focal range includes 100 and excludes 10000. k3, p1 and p2 only have to be finite, and
    // the skew is not looked at because the nominal seed sets it to 0. The finite tests also keep
    // NaN and infinity out of the medians taken later.
    const bool ok = finite(errors[i]) && errors[i] <= kRecoveryGoodError && finite(k.fx) && finite(k.fy) &&
                    finite(k.cx) && finite(k.cy) && k.fx >= 100.0 && k.fx < 10000.0 && k.fy >= 100.0 &&
                    k.fy < 10000.0 && finite(d.k1) && finite(d.k2) && finite(d.k3) && finite(d.p1) && finite(d.p2) &&
                    std::abs(d.k1) < 2.0 && std::abs(d.k2) < 2.0 && finite(t.tilt_x) && finite(t.tilt_y) &&
                    std::abs(t.tilt_x) < 0.3 && std::abs(t.tilt_y) < 0.3;
    if (ok) good.push_back(i);
  }
  return good;
}

std::optional<double> median_of(std::span<const double> values) {
  std::vector<double> kept;
  for (double x : values) {
    // NaN has to go before the sort, because `<` on NaN is not a valid ordering for `std::sort`.
    if (finite(x)) kept.push_back(x);
  }
  if (kept.empty()) return std::nullopt;
  std::sort(kept.begin(), kept.end());
  const std::size_t m = kept.size() / 2;
  // For {1, 2, 4}, m is 1 and the result is 2. For {1, 2, 4, 9}, m is 2 and the result is (2 + 4)
  // / 2 = 3.
  return kept.size() % 2 == 1 ? kept[m] : (kept[m - 1] + kept[m]) / 2.0;
}

// Each parameter gets its own median, so the result need not equal any one good camera; with two
// good cameras it is their mean. The indices in `good` are used unchecked and must be valid for
// both lists, which holds for those from `good_nominal_scheimpflug_indices`.
std::optional<NominalScheimpflugSeed> build_nominal_scheimpflug_seed(std::span<const std::size_t> good,
                                                                     std::span<const PinholeCamera> cameras,
                                                                     std::span<const ScheimpflugParams> sensors) {
  if (good.empty()) return std::nullopt;
  auto median = [&](auto&& get) {
    std::vector<double> values;
    for (std::size_t i : good) values.push_back(get(i));
    return median_of(values);
  };
  // The order of this array is the contract for m[0] to m[10] below: four intrinsics, five
  // distortion terms, two tilts.
  const std::optional<double> m[] = {
      median([&](std::size_t i) { return cameras[i].k.fx; }),     median([&](std::size_t i) { return cameras[i].k.fy; }),
      median([&](std::size_t i) { return cameras[i].k.cx; }),     median([&](std::size_t i) { return cameras[i].k.cy; }),
      median([&](std::size_t i) { return cameras[i].dist.k1; }),  median([&](std::size_t i) { return cameras[i].dist.k2; }),
      median([&](std::size_t i) { return cameras[i].dist.k3; }),  median([&](std::size_t i) { return cameras[i].dist.p1; }),
      median([&](std::size_t i) { return cameras[i].dist.p2; }),  median([&](std::size_t i) { return sensors[i].tilt_x; }),
      median([&](std::size_t i) { return sensors[i].tilt_y; }),
  };
  for (const auto& value : m) {
    if (!value) return std::nullopt;
  }
  NominalScheimpflugSeed out;
  out.intrinsics = {*m[0], *m[1], *m[2], *m[3], 0.0};
  // A first good camera with 5 iters yields 8 here, one with 12 keeps 12. The grid and offset
  // seeds copy this distortion and so inherit the value.
  out.distortion = {*m[4], *m[5], *m[6], *m[7], *m[8], std::max<std::uint32_t>(8, cameras[good.front()].dist.iters)};
  out.sensor = {*m[9], *m[10]};
  return out;
}

std::optional<GoodScheimpflugRigContext> build_good_scheimpflug_rig_context(const PerViewCameraPoses& poses,
                                                                            std::span<const std::size_t> good,
                                                                            std::size_t reference) {
  if (poses.empty()) return std::nullopt;
  const auto at = std::find(good.begin(), good.end(), reference);
  // The reference is translated from a camera number to a position in `good`, because the
  // averaging sees only the good columns. With good = {0, 2, 3}, reference 2 becomes 1, while
  // reference 1 is not found and becomes 0, which is camera 0.
  const std::size_t rig_reference = at == good.end() ? 0 : static_cast<std::size_t>(at - good.begin());
  PerViewCameraPoses good_poses;
  good_poses.reserve(poses.size());
  for (const auto& row : poses) {
    std::vector<std::optional<Iso3>> kept;
    kept.reserve(good.size());
    // Column k of the reduced table belongs to camera good[k]. A row too short for that camera
    // gets an empty entry, so the columns stay aligned.
    for (std::size_t c : good) kept.push_back(c < row.size() ? row[c] : std::nullopt);
    good_poses.push_back(std::move(kept));
  }
  auto averaged = lumetra_linear::extrinsics::estimate_extrinsics_from_cam_target_poses(good_poses, rig_reference);
  if (!averaged) return std::nullopt;
  GoodScheimpflugRigContext out;
  // Goes back to full camera numbering, sized by the first row of the pose table. The identity is
  // only a placeholder: the rig check overwrites the slot of the camera it examines, and the other
  // cameras have no observations in that solve.
  out.cam_to_rig.assign(poses.front().size(), Iso3::identity());
  for (std::size_t k = 0; k < good.size() && k < averaged->cam_to_rig.size(); ++k) {
    if (good[k] < out.cam_to_rig.size()) out.cam_to_rig[good[k]] = averaged->cam_to_rig[k];
  }
  out.rig_se3_target = std::move(averaged->rig_se3_target);
  return out;
}

// Works view by view in closed form, without an iterative solve, which is what makes scoring
// hundreds of seeds affordable. It is all or nothing: one failing view rejects the whole seed, so
// on success poses[j] belongs to dataset.views[j].
Result<std::vector<Iso3>> recover_scheimpflug_poses_for_seed(const lumetra_core::PlanarDataset& dataset,
                                                             const FxFyCxCySkew& k, const BrownConrady5& distortion,
                                                             const ScheimpflugParams& tilt) {
  const Eigen::Matrix3d kmat = camera_matrix(k);
  const lumetra_core::HomographySensor sensor = tilt.compile();
  std::vector<Iso3> poses;
  poses.reserve(dataset.views.size());
  for (std::size_t j = 0; j < dataset.views.size(); ++j) {
    const auto& obs = dataset.views[j].obs;
    // The pixel an ideal pinhole camera with the same K would see: K⁻¹, the tilt taken
    // out, the distortion undone, then K again.
    std::vector<Eigen::Vector2d> ideal;
    ideal.reserve(obs.points_2d.size());
    for (const auto& px : obs.points_2d) {
      // y comes first because x needs it to remove the skew. With fx = fy = 1000, centre (640,
      // 480) and skew 0, pixel (740, 530) becomes x = 0.1, y = 0.05.
      const double y = (px.y() - k.cy) / k.fy;
      const double x = (px.x() - k.cx - k.skew * y) / k.fx;
      // The tilt must come off before the distortion: the undistortion works on normalized
      // coordinates of an untilted image plane, so swapping the steps would give wrong points for
      // a tilted sensor.
      const Eigen::Vector2d undistorted = distortion.undistort(sensor.sensor_to_normalized({x, y}));
      // Back to pixels, because the pose step below is given K together with the homography and
      // therefore needs one that maps to pixels.
      ideal.emplace_back(k.fx * undistorted.x() + k.skew * undistorted.y() + k.cx, k.fy * undistorted.y() + k.cy);
    }
    const std::vector<Eigen::Vector2d> target = obs.planar_points();
    // The homography goes from the target plane to the ideal pixels; swapping the arguments would
    // yield its inverse and a wrong pose.
    auto h = lumetra_geometry::dlt_homography(target, ideal);
    if (!h) {
      return std::unexpected(error::Error::numerical(
          fmt::format("Scheimpflug cross-camera pose homography failed for view {}: {}", j, h.error().to_string())));
    }
    auto pose = lumetra_linear::estimate_planar_pose_from_h(kmat, *h, target);
    if (!pose) {
      return std::unexpected(error::Error::numerical(
          fmt::format("Scheimpflug cross-camera pose recovery failed for view {}: {}", j, pose.error().to_string())));
    }
    poses.push_back(*pose);
  }
  return poses;
}

double mean_scheimpflug_reproj(const lumetra_core::PlanarDataset& dataset, const ScheimpflugIntrinsicsParams& params) {
  return problems::compute_mean_reproj_error(dataset.views, params.intrinsics, params.distortion,
                                             params.camera_se3_target, params.sensor);
}

namespace {

// One seed's score, or nothing when the seed is dropped.
std::optional<ScoredScheimpflugSeed> score_seed(const lumetra_core::PlanarDataset& dataset,
                                                const FxFyCxCySkew& intrinsics, const BrownConrady5& distortion,
                                                double tilt_x, double tilt_y) {
  // Tested before the poses are recovered, so an unusable seed costs no homographies.
  for (double x : {intrinsics.fx, intrinsics.fy, intrinsics.cx, intrinsics.cy, distortion.k1, distortion.k2, tilt_x,
                   tilt_y}) {
    if (!finite(x)) return std::nullopt;
  }
  const ScheimpflugParams tilt{tilt_x, tilt_y};
  auto poses = recover_scheimpflug_poses_for_seed(dataset, intrinsics, distortion, tilt);
  if (!poses) return std::nullopt;
  auto params = ScheimpflugIntrinsicsParams::create(intrinsics, distortion, tilt, std::move(*poses));
  if (!params) return std::nullopt;
  const double score = mean_scheimpflug_reproj(dataset, *params);
  // The mean is infinite when no point could be counted. Dropping such seeds here keeps the lists
  // free of values that would upset the sort or win a comparison.
  if (!finite(score)) return std::nullopt;
  return ScoredScheimpflugSeed{std::move(*params), score};
}

// A seed before its poses are known; `score_seed` recovers them from these values.
struct SeedParts {
  FxFyCxCySkew intrinsics;
  BrownConrady5 distortion;
  double tilt_x = 0.0;
  double tilt_y = 0.0;
};

// Scores the seeds on the worker pool and appends the kept ones to `list` in the
// seeds' order, so the result does not depend on the thread count.
void score_seeds_in_order(const lumetra_core::PlanarDataset& dataset, const std::vector<SeedParts>& seeds,
                          std::vector<ScoredScheimpflugSeed>& list) {
  // One slot per seed: each task writes only its own entry, so no lock is needed. `list` is
  // touched only after the loop, on the calling thread.
  std::vector<std::optional<ScoredScheimpflugSeed>> scored(seeds.size());
  lumetra_core::parallel_for<lumetra_core::NoScratch>(
      seeds.size(), seeds.size() > 1, 4, [&](lumetra_core::NoScratch&, std::size_t i) {
        scored[i] = score_seed(dataset, seeds[i].intrinsics, seeds[i].distortion, seeds[i].tilt_x, seeds[i].tilt_y);
      });
  for (auto& s : scored) {
    if (s) list.push_back(std::move(*s));
  }
}

}  // namespace

void score_scheimpflug_seed_parts(const lumetra_core::PlanarDataset& dataset, const FxFyCxCySkew& intrinsics,
                                  const BrownConrady5& distortion, double tilt_x, double tilt_y,
                                  std::vector<ScoredScheimpflugSeed>& list) {
  if (auto s = score_seed(dataset, intrinsics, distortion, tilt_x, tilt_y)) list.push_back(std::move(*s));
}

std::vector<ScoredScheimpflugSeed> score_nominal_scheimpflug_seeds(const lumetra_core::PlanarDataset& dataset,
                                                                   const NominalScheimpflugSeed& nominal) {
  // Five cx, five cy, five tilt_x and three tilt_y offsets make 5·5·5·3 = 375 seeds. A nominal cx
  // of 640 is tried at 616, 628, 640, 652 and 664.
  static constexpr double kPrincipalOffsets[] = {-24.0, -12.0, 0.0, 12.0, 24.0};
  static constexpr double kTiltXOffsets[] = {-0.02, -0.01, 0.0, 0.01, 0.02};
  static constexpr double kTiltYOffsets[] = {-0.01, 0.0, 0.01};
  std::vector<SeedParts> grid;
  for (double dcx : kPrincipalOffsets) {
    for (double dcy : kPrincipalOffsets) {
      for (double dtx : kTiltXOffsets) {
        for (double dty : kTiltYOffsets) {
          // Focal lengths and distortion stay nominal across the grid. Distortion is varied later,
          // around the best grid seeds only, which avoids multiplying the whole grid by the
          // variants.
          const FxFyCxCySkew k{nominal.intrinsics.fx, nominal.intrinsics.fy, nominal.intrinsics.cx + dcx,
                               nominal.intrinsics.cy + dcy, 0.0};
          grid.push_back({k, nominal.distortion, nominal.sensor.tilt_x + dtx, nominal.sensor.tilt_y + dty});
        }
      }
    }
  }
  std::vector<ScoredScheimpflugSeed> out;
  score_seeds_in_order(dataset, grid, out);
  sort_scored_seeds(out);
  return out;
}

std::optional<Iso3> estimate_candidate_cam_to_rig(std::span<const Iso3> poses, std::span<const std::size_t> view_indices,
                                                  std::span<const Iso3> rig_se3_target) {
  std::vector<Iso3> estimates;
  for (std::size_t k = 0; k < view_indices.size() && k < poses.size(); ++k) {
    // poses[k] was seen in rig view view_indices[k]: with indices {0, 3, 5}, poses[1] pairs with
    // rig_se3_target[3].
    const std::size_t v = view_indices[k];
    // Target-to-rig times camera-to-target gives camera-to-rig. With a good seed the views agree
    // on this transform; with a poor one they scatter, and the average then scores badly in
    // `cross_score`.
    if (v < rig_se3_target.size()) estimates.push_back(rig_se3_target[v] * poses[k].inverse());
  }
  if (estimates.empty()) return std::nullopt;
  return lumetra_linear::extrinsics::average_isometries(estimates);
}

Result<problems::RigDataset> bad_camera_only_scheimpflug_rig_dataset(const ScheimpflugCameraWork& work,
                                                                      std::size_t num_views, std::size_t num_cameras) {
  std::vector<lumetra_core::RigView<lumetra_core::NoMeta>> views(num_views);
  // Each view gets a slot for each camera, even though one camera alone is filled, so that camera
  // and view numbers match those of the tables and the rig context. Views this camera did not see
  // stay in place, empty.
  for (auto& view : views) view.obs.cameras.resize(num_cameras);
  const std::size_t c = work.camera_index;
  for (std::size_t k = 0; k < work.dataset.views.size() && k < work.view_indices.size(); ++k) {
    const std::size_t v = work.view_indices[k];
    if (v < num_views && c < num_cameras) views[v].obs.cameras[c] = work.dataset.views[k].obs;
  }
  auto dataset = problems::RigDataset::create(std::move(views), num_cameras);
  if (!dataset) return std::unexpected(error::Error(std::move(dataset.error())));
  return std::move(*dataset);
}

RecoveryCaps recovery_caps(std::size_t max_iters) {
  // The values follow the field order of `RecoveryCaps`. A max_iters of 30 gives 60, 100 and 80;
  // 200 gives 200, 400 and 200.
  return {std::max<std::size_t>(60, max_iters), std::max<std::size_t>(100, 2 * max_iters),
          std::max<std::size_t>(80, max_iters)};
}

problems::ScheimpflugBounds recovery_bounds(const NominalScheimpflugSeed& nominal) {
  const FxFyCxCySkew& k = nominal.intrinsics;
  problems::ScheimpflugBounds b;
  // A nominal fx of 1000 allows 940 to 1060. The grid's largest offsets, 24 px, 0.02 in tilt_x and
  // 0.01 in tilt_y, lie within the ranges set here, so grid seeds start inside them; the bootstrap
  // need not. Widening the grid means checking these ranges too.
  b.fx = {0.94 * k.fx, 1.06 * k.fx};
  b.fy = {0.94 * k.fy, 1.06 * k.fy};
  b.cx = {k.cx - 60.0, k.cx + 60.0};
  b.cy = {k.cy - 60.0, k.cy + 60.0};
  b.tilt_x = {nominal.sensor.tilt_x - 0.06, nominal.sensor.tilt_x + 0.06};
  b.tilt_y = {nominal.sensor.tilt_y - 0.04, nominal.sensor.tilt_y + 0.04};
  return b;
}

namespace {

// 1–4. The grid's best seeds, their distortion variants and the bootstrap, by score.
std::vector<ScoredScheimpflugSeed> seeds_by_score(const ScheimpflugCameraWork& work,
                                                  const NominalScheimpflugSeed& nominal) {
  const lumetra_core::PlanarDataset& dataset = work.dataset;
  const std::vector<ScoredScheimpflugSeed> grid = score_nominal_scheimpflug_seeds(dataset, nominal);
  // The grid comes back sorted, so this takes its best. With eight variants each and the
  // bootstrap, the list can reach 80 + 640 + 1 = 721 seeds.
  std::vector<ScoredScheimpflugSeed> seeds(grid.begin(), grid.begin() + std::min<std::size_t>(80, grid.size()));
  // Collected apart from `seeds`, because appending to that vector inside the loop could
  // reallocate it and leave `seed` and `base` dangling.
  std::vector<SeedParts> variants;
  for (const ScoredScheimpflugSeed& seed : seeds) {
    const ScheimpflugIntrinsicsParams& base = seed.params;
    for (double d1 : {-0.04, 0.0, 0.04}) {
      for (double d2 : {-0.08, 0.0, 0.08}) {
        // The unchanged pair would repeat the base seed, which is already in the list; that leaves
        // 3·3 − 1 = 8 variants.
        if (d1 == 0.0 && d2 == 0.0) continue;
        BrownConrady5 dist = base.distortion_bc5();
        dist.k1 += d1;
        dist.k2 += d2;
        variants.push_back({base.intrinsics, dist, base.sensor.tilt_x, base.sensor.tilt_y});
      }
    }
  }
  score_seeds_in_order(dataset, variants, seeds);
  {
    const ScheimpflugIntrinsicsParams& boot = work.initial_params;
    // The bootstrap's poses are recovered the same way as the other seeds', so the scores compare
    // like with like. If any step fails, the list simply goes on without it.
    auto poses = recover_scheimpflug_poses_for_seed(dataset, boot.intrinsics, boot.distortion_bc5(), boot.sensor);
    if (poses) {
      auto params = boot.with_poses(std::move(*poses));
      if (params) {
        const double score = mean_scheimpflug_reproj(dataset, *params);
        if (finite(score)) seeds.push_back({std::move(*params), score});
      }
    }
  }
  // Variants and bootstrap were appended unsorted, and the next step relies on the front being the
  // lowest score.
  sort_scored_seeds(seeds);
  return seeds;
}

// 5–6. The most promising seeds refined on the camera's own views: the best of them,
// starting from the first seed as it stands; none without seeds.
std::optional<Candidate> refine_best_seeds(const lumetra_core::PlanarDataset& dataset,
                                           const std::vector<ScoredScheimpflugSeed>& seeds,
                                           const NominalScheimpflugSeed& nominal, const RecoverySettings& settings,
                                           const RecoveryCaps& caps, const RecoverySolvers& solvers) {
  if (seeds.empty()) return std::nullopt;
  // Starting from the unrefined front seed means there is a result even if all the solver runs
  // fail.
  Candidate best{seeds.front().params, seeds.front().score};
  // With the camera held and `fix_poses` emptied, only the poses move. They settle on the seed's
  // camera first, so the second run does not have to correct poses and camera at once from a rough
  // start.
  problems::ScheimpflugIntrinsicsSolveOptions poses_only = settings.solve;
  poses_only.bounds.reset();
  poses_only.fix_poses.clear();
  poses_only.fix_intrinsics = {true, true, true, true};
  poses_only.fix_scheimpflug = {true, true};
  poses_only.fix_distortion = {true, true, true, true, true};
  // Bounds, fixed poses and fixed intrinsics are replaced here, while fixed distortion and tilt
  // remain as the caller set them. The other solve settings carry over into both runs.
  problems::ScheimpflugIntrinsicsSolveOptions bounded = settings.solve;
  bounded.bounds = recovery_bounds(nominal);
  bounded.fix_poses.clear();
  bounded.fix_intrinsics = {};
  auto pose_backend = settings.backend;
  pose_backend.max_iters = caps.pose_run;
  auto bounded_backend = settings.backend;
  bounded_backend.max_iters = caps.bounded_run;

  for (std::size_t s = 0; s < std::min<std::size_t>(10, seeds.size()); ++s) {
    lumetra_core::check_interrupt();
    Candidate result{seeds[s].params, seeds[s].score};
    // A failed run leaves `result` alone: if the first fails the second starts from the bare seed,
    // and if the second fails the first one's result stands.
    if (auto first = solvers.refine(dataset, result.params, poses_only, pose_backend)) {
      result = {std::move(first->params), first->mean_reproj_error};
    }
    if (auto second = solvers.refine(dataset, result.params, bounded, bounded_backend)) {
      result = {std::move(second->params), second->mean_reproj_error};
    }
    // Only the error of the last successful run is compared, and on a tie the earlier seed stays.
    if (finite(result.error) && result.error < best.error) best = std::move(result);
  }
  return best;
}

// 8.1–8.2. The candidates of the cross-camera check: the ten offset seeds, then the six
// seeds that fit the good cameras' rig best.
std::vector<ScoredScheimpflugSeed> cross_check_candidates(const ScheimpflugCameraWork& work,
                                                          const NominalScheimpflugSeed& nominal,
                                                          const GoodScheimpflugRigContext& context,
                                                          const std::vector<ScoredScheimpflugSeed>& seeds) {
  std::vector<ScoredScheimpflugSeed> by_cross;
  for (const auto& seed : seeds) {
    auto cam_to_rig =
        estimate_candidate_cam_to_rig(seed.params.camera_se3_target, work.view_indices, context.rig_se3_target);
    // Without a covered view there is no camera position to test, so the seed cannot be ranked
    // against the rig.
    if (!cam_to_rig) continue;
    const double score = cross_score(work, seed.params, *cam_to_rig, context.rig_se3_target);
    // The seed keeps its parameters and own poses, but its score is now the rig-based one, so this
    // list ranks differently from `seeds`.
    if (finite(score)) by_cross.push_back({seed.params, score});
  }
  sort_scored_seeds(by_cross);

  std::vector<ScoredScheimpflugSeed> checks;
  for (const OffsetSeed& o : kCrossCheckOffsets) {
    const FxFyCxCySkew k{nominal.intrinsics.fx, nominal.intrinsics.fy, nominal.intrinsics.cx + o.cx,
                         nominal.intrinsics.cy + o.cy, 0.0};
    BrownConrady5 dist = nominal.distortion;
    dist.k1 += o.k1;
    dist.k2 += o.k2;
    score_scheimpflug_seed_parts(work.dataset, k, dist, nominal.sensor.tilt_x, nominal.sensor.tilt_y + o.tilt_y,
                                 checks);
  }
  // `checks` holds at most 16 entries, fewer when offset seeds were dropped. It mixes two kinds of
  // score and is deliberately left unsorted; the rig check reads only the parameters.
  for (std::size_t s = 0; s < std::min<std::size_t>(6, by_cross.size()); ++s) checks.push_back(by_cross[s]);
  return checks;
}

// 8.3. One candidate of the cross-camera check in the good cameras' rig: its
// camera-to-rig estimate refined with everything else held; nothing when a step of the
// run comes to nothing, the candidate and its rig error otherwise. Fails only when the
// rig dataset or the candidate's parameter record is refused.
Result<std::optional<Candidate>> rig_checked_candidate(const ScheimpflugCameraWork& work,
                                                       const ScoredScheimpflugSeed& candidate,
                                                       const GoodScheimpflugRigContext& context,
                                                       const RecoveryTables& tables,
                                                       const problems::RigExtrinsicsScheimpflugSolveOptions& rig_solve,
                                                       const lumetra_optim::solver::BackendSolveOptions& rig_backend,
                                                       const RecoverySolvers& solvers) {
  const std::size_t c = work.camera_index;
  const std::size_t num_cameras = tables.cameras.size();
  const std::size_t num_views = tables.poses.size();
  auto cam_to_rig =
      estimate_candidate_cam_to_rig(candidate.params.camera_se3_target, work.view_indices, context.rig_se3_target);
  if (!cam_to_rig) return std::nullopt;
  auto rig_dataset = bad_camera_only_scheimpflug_rig_dataset(work, num_views, num_cameras);
  if (!rig_dataset) return std::unexpected(std::move(rig_dataset.error()));
  // Guards the indexing by `c` below and ensures that cameras, sensors and camera poses handed to
  // the solver have equal length.
  if (context.cam_to_rig.size() != num_cameras || c >= num_cameras || tables.sensors.size() != num_cameras) {
    return std::nullopt;
  }
  // Copies the tables, so trying a candidate does not change the caller's cameras. Slot `c` is
  // then replaced in all three per-camera lists, whether the context held a placeholder or an
  // averaged pose there.
  problems::RigExtrinsicsScheimpflugParams initial{tables.cameras, tables.sensors, context.cam_to_rig,
                                                   context.rig_se3_target};
  initial.cameras[c] = camera_of(candidate.params);
  initial.sensors[c] = candidate.params.sensor;
  initial.cam_to_rig[c] = *cam_to_rig;
  auto solved = solvers.rig(std::move(*rig_dataset), std::move(initial), rig_solve, rig_backend);
  if (!solved) return std::nullopt;
  // A missing per-camera error becomes infinity, which the finite test below turns into a dropped
  // candidate.
  const double e = c < solved->per_cam_reproj_errors.size() ? solved->per_cam_reproj_errors[c]
                                                            : std::numeric_limits<double>::infinity();
  if (!finite(e)) return std::nullopt;
  std::vector<Iso3> poses;
  bool covered = c < solved->cam_to_rig.size();
  for (std::size_t v : work.view_indices) {
    // One uncovered view rejects the candidate instead of being skipped: a gap would shift the
    // later poses against `view_indices`, and `accept_best` would write them to the wrong rig
    // views.
    if (!covered || v >= solved->rig_from_target.size()) {
      covered = false;
      break;
    }
    // Rebuilds the per-view poses from the solved rig, so that the stored poses agree with the
    // error reported for them.
    poses.push_back(solved->cam_to_rig[c].inverse() * solved->rig_from_target[v]);
  }
  if (!covered || c >= solved->cameras.size() || c >= solved->sensors.size()) return std::nullopt;
  auto params = ScheimpflugIntrinsicsParams::create(solved->cameras[c].k, solved->cameras[c].dist,
                                                    solved->sensors[c], std::move(poses));
  if (!params) return std::unexpected(error::Error(std::move(params.error())));
  return Candidate{std::move(*params), e};
}

// 7–8. Not good enough on its own views: check candidates against the good cameras'
// rig, only this camera's pose in the rig free; a candidate that fits better becomes
// the best.
Result<void> check_against_rig(const ScheimpflugCameraWork& work, const NominalScheimpflugSeed& nominal,
                               const GoodScheimpflugRigContext& context,
                               const std::vector<ScoredScheimpflugSeed>& seeds, const RecoveryTables& tables,
                               const RecoverySettings& settings, const RecoveryCaps& caps,
                               const RecoverySolvers& solvers, std::optional<Candidate>& best) {
  const std::size_t c = work.camera_index;
  const std::vector<ScoredScheimpflugSeed> checks = cross_check_candidates(work, nominal, context, seeds);

  const std::size_t num_cameras = tables.cameras.size();
  // Everything is held except the camera-to-rig transform of camera `c`: the other extrinsics, the
  // rig pose of each view, and the intrinsics, distortion and tilt of all cameras. The good
  // cameras' rig therefore acts as a fixed yardstick for the candidate.
  problems::RigExtrinsicsScheimpflugSolveOptions rig_solve;
  rig_solve.robust_loss = settings.solve.robust_loss;
  rig_solve.fix_extrinsics.assign(num_cameras, true);
  if (c < num_cameras) rig_solve.fix_extrinsics[c] = false;
  for (std::size_t v = 0; v < tables.poses.size(); ++v) rig_solve.fix_rig_poses.push_back(v);
  rig_solve.default_camera_fix = {{true, true, true, true}, {true, true, true, true, true}};
  rig_solve.default_scheimpflug_fix = {true, true};
  auto rig_backend = settings.backend;
  rig_backend.max_iters = caps.rig_run;

  for (const auto& candidate : checks) {
    // Tested before each solve, so a stop request waits for one rig run at most.
    lumetra_core::check_interrupt();
    Result<std::optional<Candidate>> checked =
        rig_checked_candidate(work, candidate, context, tables, rig_solve, rig_backend, solvers);
    // A refused record ends the check for this camera and is passed up; candidates that merely
    // fail to solve arrive as empty values and are passed over.
    if (!checked) return std::unexpected(std::move(checked.error()));
    // `best` may still be empty when no seed could be scored; the first usable candidate then
    // takes its place.
    if (*checked && (!best || (*checked)->error < best->error)) best = std::move(*checked);
  }
  return {};
}

// 9. Replace only with a finite error strictly below the current one.
void accept_best(const ScheimpflugCameraWork& work, const std::optional<Candidate>& best, RecoveryTables& tables) {
  const std::size_t c = work.camera_index;
  if (!best || !finite(best->error)) return;
  // A missing or non-finite current error counts as worse than any finite one. With a current
  // error of 0.62, a best of 0.62 changes nothing and 0.41 replaces the camera.
  const double current = c < tables.errors.size() ? tables.errors[c] : std::numeric_limits<double>::infinity();
  if (finite(current) && !(current > best->error)) return;
  // These tests come before the first write, so camera, sensor and error are replaced together or
  // not at all.
  if (c >= tables.cameras.size() || c >= tables.sensors.size() || c >= tables.errors.size()) return;
  tables.cameras[c] = camera_of(best->params);
  tables.sensors[c] = best->params.sensor;
  tables.errors[c] = best->error;
  // Only the rig views this camera saw get a new pose; its entries in other rows stay as they
  // were.
  for (std::size_t k = 0; k < work.view_indices.size() && k < best->params.camera_se3_target.size(); ++k) {
    const std::size_t v = work.view_indices[k];
    if (v < tables.poses.size() && c < tables.poses[v].size()) tables.poses[v][c] = best->params.camera_se3_target[k];
  }
}

}  // namespace

// `tables` is passed by value but holds references, so the replacement reaches the caller's
// vectors.
Result<void> recover_one_scheimpflug_camera_from_nominal(const ScheimpflugCameraWork& work,
                                                         const NominalScheimpflugSeed& nominal,
                                                         const std::optional<GoodScheimpflugRigContext>& context,
                                                         RecoveryTables tables, const RecoverySettings& settings,
                                                         const RecoverySolvers& solvers) {
  const RecoveryCaps caps = recovery_caps(settings.backend.max_iters);
  const std::vector<ScoredScheimpflugSeed> seeds = seeds_by_score(work, nominal);
  std::optional<Candidate> best = refine_best_seeds(work.dataset, seeds, nominal, settings, caps, solvers);
  // An error of exactly 0.5 px is good enough to skip the rig check. Without a rig context the
  // best result from the camera's own views goes straight on to `accept_best`.
  if ((!best || best->error > kRecoveryBadError) && context) {
    if (auto ok = check_against_rig(work, nominal, *context, seeds, tables, settings, caps, solvers, best); !ok) {
      // Returns before `accept_best`, so on failure this camera's table entries stay as they were,
      // even if the refinement had found something better.
      return ok;
    }
  }
  accept_best(work, best, tables);
  return {};
}

Result<void> recover_bad_scheimpflug_cameras_from_nominal(const std::vector<ScheimpflugCameraWork>& work,
                                                          RecoveryTables tables, const RecoverySettings& settings,
                                                          const RecoverySolvers& solvers) {
  const std::vector<std::size_t> good = good_nominal_scheimpflug_indices(tables.cameras, tables.sensors, tables.errors);
  // Too few good cameras is not an error: the stage succeeds and leaves the tables untouched.
  if (good.size() < 2) return {};
  const std::optional<NominalScheimpflugSeed> nominal =
      build_nominal_scheimpflug_seed(good, tables.cameras, tables.sensors);
  if (!nominal) return {};
  // This has to happen before the loop, which overwrites the tables. An absent context does not
  // stop the recovery, it only rules out the rig check.
  const std::optional<GoodScheimpflugRigContext> context =
      build_good_scheimpflug_rig_context(tables.poses, good, settings.reference);

  for (const ScheimpflugCameraWork& record : work) {
    const std::size_t c = record.camera_index;
    // Read from the live table on each pass, so a camera that appears again in `work` is judged by
    // its updated error. NaN needs the explicit test because it compares false with the threshold.
    const bool bad = c >= tables.errors.size() || !finite(tables.errors[c]) || tables.errors[c] > kRecoveryBadError;
    if (!bad) continue;
    lumetra_core::check_interrupt();
    if (auto ok = recover_one_scheimpflug_camera_from_nominal(record, *nominal, context, tables, settings, solvers); !ok) {
      // The first failure ends the loop; cameras already replaced keep their new values.
      return ok;
    }
  }
  return {};
}

}  // namespace lumetra_pipeline::rig
