// Payload tables of the residual records. All of them ignore unknown keys.
//
//   TargetFeatureResidual     {"pose", "camera", "feature", "target_xyz_m", "observed_px",
//                              "projected_px", "error_px"}: the last two optional, written
//                              as None when absent.
//   LaserFeatureResidual      {"pose", "camera", "feature", "observed_px", "residual_m",
//                              "residual_px", "projected_line_px"}: the last three
//                              optional, written as None when absent.
//   FeatureResidualHistogram  {"bucket_edges_px" (4), "counts" (5), "count", "mean",
//                              "max"}: all required, taken as given.
//   PerFeatureResiduals       {"target", "laser", "target_hist_per_camera",
//                              "laser_hist_per_camera"}: nothing required; the lists
//                              default to empty and are left out of the written dict
//                              when empty, the histogram lists when absent.
#pragma once

#include "core/residual.hpp"
#include "python/convert.hpp"

namespace lumetra_python {

template <>
struct Describe<lumetra_core::TargetFeatureResidual> {
  static const Record<lumetra_core::TargetFeatureResidual>& get();
};

template <>
struct Describe<lumetra_core::LaserFeatureResidual> {
  static const Record<lumetra_core::LaserFeatureResidual>& get();
};

template <>
struct Describe<lumetra_core::FeatureResidualHistogram> {
  static const Record<lumetra_core::FeatureResidualHistogram>& get();
};

// Read by its table; written by the table and then stripped of the empty lists (the
// table's own omission covers only absent optional values).
template <>
struct Codec<lumetra_core::PerFeatureResiduals> {
  using R = lumetra_core::PerFeatureResiduals;
  static const Record<R>& table();
  static ReadResult<R> read(PyObject* obj, const FieldOpts& = kNoOpts) { return table().read(obj); }
  static ReadResult<R> read_neutral(const Neutral& v, const FieldOpts& = kNoOpts) { return table().read_neutral(v); }
  static WriteResult write(const R& value, const FieldOpts& = kNoOpts);
  static std::string expecting() { return "struct PerFeatureResiduals"; }
};

}  // namespace lumetra_python
