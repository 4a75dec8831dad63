/*
 * Defines the dict form of the per-feature residuals: target and laser entries, their histograms
 * and the record that collects them. The collecting record has a codec of its own, because its
 * write step removes empty lists after the table has produced the dict, and its read step relies
 * on defaults to bring them back. Entries can be numerous, so values that repeat between them are
 * marked for sharing on write.
 */
#include "python/records/residual.hpp"

#include <vector>

namespace lumetra_python {

using lumetra_core::FeatureResidualHistogram;
using lumetra_core::LaserFeatureResidual;
using lumetra_core::PerFeatureResiduals;
using lumetra_core::TargetFeatureResidual;

// Sharing suits immutable values such as the pose index. For "target_xyz_m" it means that several
// residuals may hold the same Python object, so identity says nothing about which residual a point
// came from. The pixel values differ from one observation to the next and are not shared.
const Record<TargetFeatureResidual>& Describe<TargetFeatureResidual>::get() {
  static const auto table = Record<TargetFeatureResidual>("TargetFeatureResidual")
                                // Every view repeats its index and the target's points:
                                // written once per write and shared by the residuals.
                                .field("pose", &TargetFeatureResidual::pose, {.share_equal = true})
                                .field("camera", &TargetFeatureResidual::camera)
                                .field("feature", &TargetFeatureResidual::feature)
                                .field("target_xyz_m", &TargetFeatureResidual::target_xyz_m, {.share_equal = true})
                                .field("observed_px", &TargetFeatureResidual::observed_px)
                                .field("projected_px", &TargetFeatureResidual::projected_px)
                                .field("error_px", &TargetFeatureResidual::error_px);
  return table;
}

// The pose index repeats here just as it does for target residuals. There is no target point in
// this record, so the index is the one shared member.
const Record<LaserFeatureResidual>& Describe<LaserFeatureResidual>::get() {
  static const auto table = Record<LaserFeatureResidual>("LaserFeatureResidual")
                                .field("pose", &LaserFeatureResidual::pose, {.share_equal = true})
                                .field("camera", &LaserFeatureResidual::camera)
                                .field("feature", &LaserFeatureResidual::feature)
                                .field("observed_px", &LaserFeatureResidual::observed_px)
                                .field("residual_m", &LaserFeatureResidual::residual_m)
                                .field("residual_px", &LaserFeatureResidual::residual_px)
                                .field("projected_line_px", &LaserFeatureResidual::projected_line_px);
  return table;
}

// The five members are converted independently: "count", "mean" and "max" are carried as stored,
// not worked out again from "counts", so whoever fills the record keeps them consistent.
const Record<FeatureResidualHistogram>& Describe<FeatureResidualHistogram>::get() {
  static const auto table = Record<FeatureResidualHistogram>("FeatureResidualHistogram")
                                .field("bucket_edges_px", &FeatureResidualHistogram::bucket_edges_px)
                                .field("counts", &FeatureResidualHistogram::counts)
                                .field("count", &FeatureResidualHistogram::count)
                                .field("mean", &FeatureResidualHistogram::mean)
                                .field("max", &FeatureResidualHistogram::max);
  return table;
}

// Both lists need a default because write() leaves them out when empty; as required fields, a
// written record without laser residuals could not be read back. The histograms need no such step,
// since the table drops them itself when absent.
const Record<PerFeatureResiduals>& Codec<PerFeatureResiduals>::table() {
  static const auto table =
      Record<PerFeatureResiduals>("PerFeatureResiduals")
          .defaulted("target", &PerFeatureResiduals::target, std::vector<TargetFeatureResidual>{})
          .defaulted("laser", &PerFeatureResiduals::laser, std::vector<LaserFeatureResidual>{})
          .field("target_hist_per_camera", &PerFeatureResiduals::target_hist_per_camera, {.omit_when_absent = true})
          .field("laser_hist_per_camera", &PerFeatureResiduals::laser_hist_per_camera, {.omit_when_absent = true});
  return table;
}

// Works in two steps: the table writes the full dict, then empty lists are taken out. With two
// target residuals, no laser ones and no histograms, the result holds "target" alone; with nothing
// at all it is an empty dict, which still reads back.
WriteResult Codec<PerFeatureResiduals>::write(const PerFeatureResiduals& value, const FieldOpts&) {
  auto dict = table().write(value);
  if (!dict) return dict;
  // Deleting keeps the order of the keys that remain.
  for (const auto& [key, empty] : {std::pair{"target", value.target.empty()}, std::pair{"laser", value.laser.empty()}}) {
    // Both keys are present at this point, since the table writes defaulted members even when
    // empty. If a deletion fails, the partly trimmed dict is released and the Python error is
    // returned instead.
    if (empty && PyDict_DelItemString(dict->get(), key) < 0) return std::unexpected(host_error());
  }
  return dict;
}

}  // namespace lumetra_python
