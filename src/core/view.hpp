// Views: one observation of the target plus per-view metadata, and the rig form with
// one optional observation per camera slot.
//
// Metadata types are plain records. The ones defined here carry nothing (`NoMeta`) or
// a pose built in code (`TargetPose`); the pipelines and estimators define their own
// (robot poses, laser pixels, homographies) beside the code that reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/iso3.hpp"
#include "core/observation.hpp"

namespace lumetra_core {

// No metadata; its payload value is None.
struct NoMeta {
  bool operator==(const NoMeta&) const = default;
};

// The target's pose in the camera frame, attached to a view by the planar-intrinsics
// refinement; never read from a payload.
struct TargetPose {
  Iso3 camera_se3_target;
  bool operator==(const TargetPose&) const = default;
};

template <class M>
struct View {
  CorrespondenceView obs;
  M meta;
  bool operator==(const View&) const = default;
};

// The number of target points over `views`.
template <class M>
std::size_t num_points(const std::vector<View<M>>& views) {
  std::size_t n = 0;
  for (const View<M>& view : views) n += view.obs.len();
  return n;
}

// One entry per camera of the rig, in camera-index order; an empty slot means that
// camera did not see the target in this view.
struct RigViewObs {
  std::vector<std::optional<CorrespondenceView>> cameras;
  bool operator==(const RigViewObs&) const = default;
};

template <class M>
struct RigView {
  RigViewObs obs;
  M meta;
  bool operator==(const RigView&) const = default;
};

}  // namespace lumetra_core
