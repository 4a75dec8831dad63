// Initial rig extrinsics by pose averaging.
//
// Each camera of a rig has its own target pose per view (camera_se3_target, absent
// when the camera did not see the target). A reference camera defines the rig frame.
// Every view that both camera c and the reference r see gives a direct estimate of
// rig_se3_cam[c] = T(v, r)·T(v, c)⁻¹; these are averaged. Then every camera that sees
// view v gives a direct estimate rig_se3_cam[c]·T(v, c) of rig_se3_target[v]; these
// are averaged too.
//
// Averaging: translations by their arithmetic mean, rotations by the mean of the
// quaternions after aligning each one's sign with the first (q and −q are the same
// rotation, and adding them unaligned would cancel them), renormalised. For the
// small spread of per-camera estimates this is close to the chordal L2 mean.
//
// Where the noise of every camera's pose of every view is given, the views are judged
// (rig_views.hpp): a camera whose own pose of a view, carried through its pose in
// the rig, disagrees with the reference camera's beyond both views' noise (its images in
// another order, two of them swapped) fails the start naming the camera and the views.
// Nothing else changes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/iso3.hpp"
#include "linear/error.hpp"
#include "linear/rig_views.hpp"

namespace lumetra_linear::extrinsics {

using lumetra_core::Iso3;
using lumetra_linear::error::Result;

struct ExtrinsicPoses {
  // rig_se3_cam per camera: maps that camera's coordinates into the rig frame. The
  // reference camera's entry is the identity.
  std::vector<Iso3> cam_to_rig;
  // One per view.
  std::vector<Iso3> rig_se3_target;
};

// Mean of a non-empty list of poses (an empty list is an internal fault). When the
// sign-aligned quaternions sum to exactly zero the rotation is the identity.
Iso3 average_isometries(std::span<const Iso3> poses);

// `cam_se3_target[v][c]` is camera c's pose of the target in view v. Failures, checked
// in this order before anything is estimated where possible: no views or no camera slot
// in the first view (InsufficientData 1/0); a reference index outside the rig; a view
// whose slot count differs from the first view's; a camera that shares no view with
// the reference; a view no camera saw; then, with `noise` ([view][camera], as the poses;
// empty: nothing is judged), a camera whose views disagree with the rig (ViewsDisagree).
Result<ExtrinsicPoses> estimate_extrinsics_from_cam_target_poses(
    const std::vector<std::vector<std::optional<Iso3>>>& cam_se3_target, std::size_t ref_cam_idx,
    const PerViewNoise& noise = {});

}  // namespace lumetra_linear::extrinsics
