// How well a calibrated model reproduces its observations.
//
// Records (plain values, carried by every export):
//   * `TargetFeatureResidual`: one target point of one camera in one view: the observed
//     pixel, the model's projection of the point and the pixel distance between them;
//   * `LaserFeatureResidual`: one laser pixel (filled by the laser-line code);
//   * `FeatureResidualHistogram`: counts of errors ≤ 1, ≤ 2, ≤ 5, ≤ 10 and > 10 px
//     (an error exactly on an edge belongs to the lower bucket), their count, mean, max;
//   * `PerFeatureResiduals`: the lists of residuals and the per-camera histograms;
//   * `ReprojectionStats`: mean, RMS and maximum pixel error of one camera of a rig.
//
// Routines (pure functions; every failure is the core error `InvalidInput`):
//   * `compute_planar_target_residuals_views`: one camera over planar views;
//   * `compute_rig_target_residuals`: a rig, target poses per view, camera poses per camera;
//   * `compute_rig_reprojection_stats_per_camera`: per-camera statistics of a rig;
//   * `build_feature_histogram`: one histogram from a sequence of errors.
//
// Conventions shared by all of them:
//   * an error is the unweighted Euclidean distance in pixels, √(du² + dv²); the
//     observations' weights never enter;
//   * a point with camera-frame depth z ≤ 0 has no projection: its residual record has
//     neither `projected_px` nor `error_px`, and neither the statistics nor a histogram
//     count it. A NaN depth is not caught by that test: the point gets a NaN pixel and
//     a NaN error, which the statistics add (NaN mean and RMS; the maximum ignores it)
//     and histograms skip;
//   * residuals are listed views first, then camera slots in index order (slots without
//     an observation skipped), then points j < min(|points_3d|, |points_2d|);
//   * each (view, camera) transform cam_se3_rig[k] ∘ rig_se3_target[v] is composed
//     once and its rotation matrix formed once for all the observation's points.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <fmt/format.h>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/error.hpp"
#include "core/iso3.hpp"
#include "core/observation.hpp"
#include "core/view.hpp"

namespace lumetra_core::types::residual {

struct TargetFeatureResidual {
  std::uint64_t pose = 0;     // view index
  std::uint64_t camera = 0;   // camera index (0 for a single camera)
  std::uint64_t feature = 0;  // point index within that camera's observation of the view
  Eigen::Vector3d target_xyz_m = Eigen::Vector3d::Zero();  // as observed, target frame
  Eigen::Vector2d observed_px = Eigen::Vector2d::Zero();
  std::optional<Eigen::Vector2d> projected_px;  // absent: at or behind the camera
  std::optional<double> error_px;               // present exactly with projected_px

  bool operator==(const TargetFeatureResidual&) const = default;
};

struct LaserFeatureResidual {
  std::uint64_t pose = 0;
  std::uint64_t camera = 0;
  std::uint64_t feature = 0;  // index among that camera's laser pixels in the view
  Eigen::Vector2d observed_px = Eigen::Vector2d::Zero();
  std::optional<double> residual_m;
  std::optional<double> residual_px;
  // End points, in pixels, of the laser line as the model projects it.
  std::optional<std::array<Eigen::Vector2d, 2>> projected_line_px;

  bool operator==(const LaserFeatureResidual&) const = default;
};

inline constexpr std::array<double, 4> kHistogramEdgesPx{1.0, 2.0, 5.0, 10.0};

struct FeatureResidualHistogram {
  std::array<double, 4> bucket_edges_px = kHistogramEdgesPx;
  // v ≤ 1, 1 < v ≤ 2, 2 < v ≤ 5, 5 < v ≤ 10, v > 10.
  std::array<std::uint64_t, 5> counts{};
  std::uint64_t count = 0;  // the sum of counts
  double mean = 0.0;        // 0 when count is 0
  double max = 0.0;         // never below 0

  bool operator==(const FeatureResidualHistogram&) const = default;
};

struct PerFeatureResiduals {
  std::vector<TargetFeatureResidual> target;
  std::vector<LaserFeatureResidual> laser;
  std::optional<std::vector<FeatureResidualHistogram>> target_hist_per_camera;  // [k]: camera k
  std::optional<std::vector<FeatureResidualHistogram>> laser_hist_per_camera;

  bool operator==(const PerFeatureResiduals&) const = default;
};

}  // namespace lumetra_core::types::residual

namespace lumetra_core::types::observation {

struct ReprojectionStats {
  double mean = 0.0;
  double rms = 0.0;          // √(Σe² / count)
  double max = 0.0;          // never below 0; NaN errors do not replace it
  std::uint64_t count = 0;   // 0 only for a camera without any observation (all fields 0)

  bool operator==(const ReprojectionStats&) const = default;
};

}  // namespace lumetra_core::types::observation

namespace lumetra_core {

using types::observation::ReprojectionStats;
using types::residual::FeatureResidualHistogram;
using types::residual::kHistogramEdgesPx;
using types::residual::LaserFeatureResidual;
using types::residual::PerFeatureResiduals;
using types::residual::TargetFeatureResidual;

// ---------------------------------------------------------------------------------
// Histograms.

// One pass over a sequence of errors: NaN values are skipped entirely, every other
// value (−∞ and +∞ included) goes to the first bucket whose upper edge it does not
// exceed, or to the last.
class FeatureHistogramBuilder {
 public:
  void add(double v) {
    if (std::isnan(v)) return;
    std::size_t bucket = kHistogramEdgesPx.size();
    for (std::size_t i = 0; i < kHistogramEdgesPx.size(); ++i) {
      if (v <= kHistogramEdgesPx[i]) {
        bucket = i;
        break;
      }
    }
    ++counts_[bucket];
    ++count_;
    sum_ += v;
    if (v > max_) max_ = v;
  }

  FeatureResidualHistogram finish() const {
    FeatureResidualHistogram h;
    h.counts = counts_;
    h.count = count_;
    h.mean = count_ == 0 ? 0.0 : sum_ / static_cast<double>(count_);
    h.max = max_;
    return h;
  }

 private:
  std::array<std::uint64_t, 5> counts_{};
  std::uint64_t count_ = 0;
  double sum_ = 0.0;
  double max_ = 0.0;
};

template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_reference_t<R>, double>
FeatureResidualHistogram build_feature_histogram(R&& values) {
  FeatureHistogramBuilder b;
  for (auto&& v : values) b.add(static_cast<double>(v));
  return b.finish();
}

inline FeatureResidualHistogram build_feature_histogram(std::initializer_list<double> values) {
  FeatureHistogramBuilder b;
  for (double v : values) b.add(v);
  return b.finish();
}

// The histograms the exports attach, built from residual lists in list order.
// Per camera k < num_cameras: the present `error_px` (target) or `residual_px` (laser)
// of the records whose `camera` is k; records of other cameras are not counted.
std::vector<FeatureResidualHistogram> target_histograms_per_camera(
    const std::vector<TargetFeatureResidual>& residuals, std::size_t num_cameras);
std::vector<FeatureResidualHistogram> laser_histograms_per_camera(
    const std::vector<LaserFeatureResidual>& residuals, std::size_t num_cameras);
// Over every record, whatever its camera (the single-camera exports).
FeatureResidualHistogram target_histogram(const std::vector<TargetFeatureResidual>& residuals);
FeatureResidualHistogram laser_histogram(const std::vector<LaserFeatureResidual>& residuals);
// Both lists of a multi-camera laser export, with their per-camera histograms.
PerFeatureResiduals per_camera_feature_residuals(std::vector<TargetFeatureResidual> target,
                                                 std::vector<LaserFeatureResidual> laser, std::size_t num_cameras);

// ---------------------------------------------------------------------------------
// Reprojection of one observed point.

namespace residual_detail {

// A target-to-camera transform with its rotation matrix formed once.
struct PointTransform {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;

  explicit PointTransform(const Iso3& camera_se3_target)
      : rotation(camera_se3_target.rotation_matrix()), translation(camera_se3_target.translation) {}
  // R·X + t, grouped as Iso3::transform_point groups it.
  Eigen::Vector3d apply(const Eigen::Vector3d& x) const { return rotation * x + translation; }
};

struct Reprojection {
  Eigen::Vector2d pixel;
  double error;
};

// The model's pixel for a target point and its distance to the observed pixel, or
// nothing when the point lies at or behind the camera (z ≤ 0; NaN passes).
template <CameraProject C>
std::optional<Reprojection> reproject(const C& camera, const PointTransform& t, const Point3& target,
                                      const Point2& observed) {
  const Eigen::Vector3d x_camera = t.apply(target);
  if (x_camera.z() <= 0.0) return std::nullopt;
  const auto p = camera.project_camera_point(x_camera);
  if (!p) return std::nullopt;
  const double du = p->x() - observed.x();
  const double dv = p->y() - observed.y();
  return Reprojection{*p, std::sqrt(du * du + dv * dv)};
}

template <CameraProject C>
void append_residuals(const C& camera, const Iso3& camera_se3_target, const CorrespondenceView& obs,
                      std::uint64_t pose, std::uint64_t camera_index,
                      std::vector<TargetFeatureResidual>& out) {
  const PointTransform t(camera_se3_target);
  const std::size_t n = std::min(obs.points_3d.size(), obs.points_2d.size());
  for (std::size_t j = 0; j < n; ++j) {
    TargetFeatureResidual r;
    r.pose = pose;
    r.camera = camera_index;
    r.feature = j;
    r.target_xyz_m = obs.points_3d[j];
    r.observed_px = obs.points_2d[j];
    if (const auto p = reproject(camera, t, obs.points_3d[j], obs.points_2d[j])) {
      r.projected_px = p->pixel;
      r.error_px = p->error;
    }
    out.push_back(std::move(r));
  }
}

// The argument checks of the rig routines, in their order. The last one guards the
// indexing of cameras and camera poses by slot: a view with more slots than
// `num_cameras` (which a dataset built by `RigDataset::create` never has) is refused
// instead of read out of range.
// `std::invoke(slots, views[v])` gives view v's target observations, one optional per
// camera slot.
template <class Views, class Slots>
std::optional<error::Error> check_rig_arguments(std::size_t num_camera_models, const Views& views,
                                                std::size_t num_cameras, const Slots& slots,
                                                std::size_t num_cam_se3_rig, std::size_t num_rig_se3_target) {
  if (num_camera_models != num_cameras) {
    return error::Error::invalid_input(
        fmt::format("camera count {} != num_cameras {}", num_camera_models, num_cameras));
  }
  if (num_cam_se3_rig != num_cameras) {
    return error::Error::invalid_input(
        fmt::format("cam_se3_rig count {} != num_cameras {}", num_cam_se3_rig, num_cameras));
  }
  if (num_rig_se3_target != views.size()) {
    return error::Error::invalid_input(
        fmt::format("rig_se3_target count {} != num_views {}", num_rig_se3_target, views.size()));
  }
  for (std::size_t v = 0; v < views.size(); ++v) {
    const std::size_t count = std::invoke(slots, views[v]).size();
    if (count > num_cameras) {
      return error::Error::invalid_input(fmt::format("view {} has {} cameras, expected {}", v, count, num_cameras));
    }
  }
  return std::nullopt;
}

// The target observations of a rig dataset's view.
template <class M>
const std::vector<std::optional<CorrespondenceView>>& rig_view_slots(const RigView<M>& view) {
  return view.obs.cameras;
}

template <class M>
std::optional<error::Error> check_rig_arguments(std::size_t num_camera_models, const RigDataset<M>& dataset,
                                                std::size_t num_cam_se3_rig, std::size_t num_rig_se3_target) {
  return check_rig_arguments(num_camera_models, dataset.views, dataset.num_cameras, rig_view_slots<M>,
                             num_cam_se3_rig, num_rig_se3_target);
}

}  // namespace residual_detail

// ---------------------------------------------------------------------------------
// Residual lists.

// One camera over planar views: camera_se3_target[v] maps the target of view v into
// the camera frame. Every record has `camera` 0. Fails when the pose count differs from
// the view count.
template <CameraProject C, class M>
error::Result<std::vector<TargetFeatureResidual>> compute_planar_target_residuals_views(
    const C& camera, const std::vector<View<M>>& views, const std::vector<Iso3>& camera_se3_target) {
  if (camera_se3_target.size() != views.size()) {
    return std::unexpected(error::Error::invalid_input(
        fmt::format("camera_se3_target count {} != view count {}", camera_se3_target.size(), views.size())));
  }
  std::vector<TargetFeatureResidual> out;
  for (std::size_t v = 0; v < views.size(); ++v) {
    residual_detail::append_residuals(camera, camera_se3_target[v], views[v].obs, v, 0, out);
  }
  return out;
}

// A rig: camera k projects with cameras[k]; view v's target reaches camera k through
// cam_se3_rig[k] ∘ rig_se3_target[v]. The views are any list of `num_cameras` cameras'
// views, read where they are: `std::invoke(slots, views[v])` gives view v's target
// observations, one optional per camera slot.
template <CameraProject C, class Views, class Slots>
error::Result<std::vector<TargetFeatureResidual>> compute_rig_target_residuals(
    const std::vector<C>& cameras, const Views& views, std::size_t num_cameras, const Slots& slots,
    const std::vector<Iso3>& cam_se3_rig, const std::vector<Iso3>& rig_se3_target) {
  if (auto e = residual_detail::check_rig_arguments(cameras.size(), views, num_cameras, slots, cam_se3_rig.size(),
                                                    rig_se3_target.size())) {
    return std::unexpected(std::move(*e));
  }
  std::vector<TargetFeatureResidual> out;
  for (std::size_t v = 0; v < views.size(); ++v) {
    const std::vector<std::optional<CorrespondenceView>>& observed = std::invoke(slots, views[v]);
    for (std::size_t k = 0; k < observed.size(); ++k) {
      if (!observed[k]) continue;
      residual_detail::append_residuals(cameras[k], cam_se3_rig[k] * rig_se3_target[v], *observed[k], v, k, out);
    }
  }
  return out;
}

// The same over a rig dataset.
template <CameraProject C, class M>
error::Result<std::vector<TargetFeatureResidual>> compute_rig_target_residuals(
    const std::vector<C>& cameras, const RigDataset<M>& dataset, const std::vector<Iso3>& cam_se3_rig,
    const std::vector<Iso3>& rig_se3_target) {
  return compute_rig_target_residuals(cameras, dataset.views, dataset.num_cameras, residual_detail::rig_view_slots<M>,
                                      cam_se3_rig, rig_se3_target);
}

// Per-camera statistics of a rig, element k for camera k. A camera that no view observes
// is skipped: its record is all zeros with count 0 (a rig dataset may hold the
// observations of some cameras only). Fails for the lowest camera that has
// observations but no counted point (everything at or behind it), and, when no camera
// observed anything, with "no valid projections for error computation": no statistic
// is ever a mean over nothing.
template <CameraProject C, class M>
error::Result<std::vector<ReprojectionStats>> compute_rig_reprojection_stats_per_camera(
    const std::vector<C>& cameras, const RigDataset<M>& dataset, const std::vector<Iso3>& cam_se3_rig,
    const std::vector<Iso3>& rig_se3_target) {
  if (auto e = residual_detail::check_rig_arguments(cameras.size(), dataset, cam_se3_rig.size(),
                                                    rig_se3_target.size())) {
    return std::unexpected(std::move(*e));
  }
  struct Sums {
    double sum = 0.0;
    double sum_sq = 0.0;
    double max = 0.0;
    std::uint64_t count = 0;
    bool observed = false;
  };
  std::vector<Sums> acc(dataset.num_cameras);
  for (std::size_t v = 0; v < dataset.views.size(); ++v) {
    const auto& slots = dataset.views[v].obs.cameras;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (!slots[k]) continue;
      const CorrespondenceView& obs = *slots[k];
      const residual_detail::PointTransform t(cam_se3_rig[k] * rig_se3_target[v]);
      const std::size_t n = std::min(obs.points_3d.size(), obs.points_2d.size());
      Sums& s = acc[k];
      if (n > 0) s.observed = true;
      for (std::size_t j = 0; j < n; ++j) {
        const auto p = residual_detail::reproject(cameras[k], t, obs.points_3d[j], obs.points_2d[j]);
        if (!p) continue;
        s.sum += p->error;
        s.sum_sq += p->error * p->error;
        if (p->error > s.max) s.max = p->error;
        ++s.count;
      }
    }
  }
  std::vector<ReprojectionStats> out;
  out.reserve(acc.size());
  bool any_observed = false;
  for (std::size_t k = 0; k < acc.size(); ++k) {
    const Sums& s = acc[k];
    any_observed = any_observed || s.observed;
    if (s.count == 0) {
      if (!s.observed) {
        out.push_back(ReprojectionStats{});
        continue;
      }
      return std::unexpected(error::Error::invalid_input(
          fmt::format("camera {} has no valid projections for error computation", k)));
    }
    const double n = static_cast<double>(s.count);
    out.push_back(ReprojectionStats{s.sum / n, std::sqrt(s.sum_sq / n), s.max, s.count});
  }
  if (!any_observed) {
    return std::unexpected(error::Error::invalid_input("no valid projections for error computation"));
  }
  return out;
}

}  // namespace lumetra_core
