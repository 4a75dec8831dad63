// Fix masks: which camera parameters a refinement holds at their initial values.
//
// A set flag fixes that parameter. The problems turn a mask into the fixed entries of
// a parameter block with `to_indices`, whose positions follow the block layouts of the
// parameter packing: the intrinsics block is [fx, fy, cx, cy] (skew is never refined,
// so it has no flag) and the Brown–Conrady block is [k1, k2, k3, p1, p2].
//
// The masks have no default of their own: a configuration that needs one gives it.
#pragma once

#include <cstddef>
#include <vector>

namespace lumetra_core {

struct IntrinsicsFixMask {
  bool fx = false;
  bool fy = false;
  bool cx = false;
  bool cy = false;

  // Ascending positions of the set flags within [fx, fy, cx, cy].
  std::vector<std::size_t> to_indices() const;

  bool operator==(const IntrinsicsFixMask&) const = default;
};

struct DistortionFixMask {
  bool k1 = false;
  bool k2 = false;
  bool k3 = false;
  bool p1 = false;
  bool p2 = false;

  // Ascending positions of the set flags within [k1, k2, k3, p1, p2].
  std::vector<std::size_t> to_indices() const;

  bool operator==(const DistortionFixMask&) const = default;
};

// The two masks of one camera.
struct CameraFixMask {
  IntrinsicsFixMask intrinsics;
  DistortionFixMask distortion;

  bool operator==(const CameraFixMask&) const = default;
};

}  // namespace lumetra_core
