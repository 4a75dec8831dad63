/*
 * Turns finished residual lists into error histograms, either one per camera or one over all
 * records. Two templates hold the loops, and a small accessor per record type picks the optional
 * pixel error they read, so target and laser records are counted alike. No state is kept between
 * calls.
 */
#include "core/residual.hpp"

#include <utility>

namespace lumetra_core {

namespace {

// One builder per camera, fed in list order; records of cameras beyond the list are
// left out, as a filter per camera index would leave them out.
template <class Record, class Value>
std::vector<FeatureResidualHistogram> per_camera(const std::vector<Record>& residuals, std::size_t num_cameras,
                                                 Value value) {
  // A camera without a counted error still yields an all-zero histogram, so element k belongs to
  // camera k.
  std::vector<FeatureHistogramBuilder> builders(num_cameras);
  for (const Record& r : residuals) {
    const std::optional<double>& v = value(r);
    // The range test must precede the indexing: with num_cameras 2, a record of camera 2 is
    // dropped.
    if (r.camera < num_cameras && v) builders[r.camera].add(*v);
  }
  std::vector<FeatureResidualHistogram> out;
  out.reserve(num_cameras);
  for (const auto& b : builders) out.push_back(b.finish());
  return out;
}

template <class Record, class Value>
FeatureResidualHistogram all_cameras(const std::vector<Record>& residuals, Value value) {
  // One builder pools the errors, so the mean weighs each equally: 1 from camera 0 and 4, 4 from
  // camera 1 give 3, not 2.5.
  FeatureHistogramBuilder b;
  for (const Record& r : residuals) {
    if (const std::optional<double>& v = value(r)) b.add(*v);
  }
  return b.finish();
}

const std::optional<double>& error_px(const TargetFeatureResidual& r) { return r.error_px; }
const std::optional<double>& residual_px(const LaserFeatureResidual& r) { return r.residual_px; }

}  // namespace

std::vector<FeatureResidualHistogram> target_histograms_per_camera(
    const std::vector<TargetFeatureResidual>& residuals, std::size_t num_cameras) {
  return per_camera(residuals, num_cameras, error_px);
}

std::vector<FeatureResidualHistogram> laser_histograms_per_camera(
    const std::vector<LaserFeatureResidual>& residuals, std::size_t num_cameras) {
  return per_camera(residuals, num_cameras, residual_px);
}

FeatureResidualHistogram target_histogram(const std::vector<TargetFeatureResidual>& residuals) {
  return all_cameras(residuals, error_px);
}

FeatureResidualHistogram laser_histogram(const std::vector<LaserFeatureResidual>& residuals) {
  return all_cameras(residuals, residual_px);
}

PerFeatureResiduals per_camera_feature_residuals(std::vector<TargetFeatureResidual> target,
                                                 std::vector<LaserFeatureResidual> laser, std::size_t num_cameras) {
  PerFeatureResiduals out;
  // Both histograms must be built before the moves below, which take the lists' contents.
  out.target_hist_per_camera = target_histograms_per_camera(target, num_cameras);
  out.laser_hist_per_camera = laser_histograms_per_camera(laser, num_cameras);
  out.target = std::move(target);
  out.laser = std::move(laser);
  return out;
}

}  // namespace lumetra_core
