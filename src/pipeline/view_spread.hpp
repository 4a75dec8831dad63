// Views that cannot fix the camera a calibration would return.
//
// Views that show the target at one orientation (within what the pixels' noise allows:
// linear/view_spread.hpp) leave a family of cameras that fit their pixels alike; copies
// of one view are the special case of one pose. A calibration from such views would
// return one member of that family as if it had been measured, so they are refused
// before anything is estimated, with a message that names the fault and what to add:
//   "the {n} views show the target at one orientation: turn it between views"
//   "the {n} views show the target at one pose: move and turn it between views"
// where n counts the camera's views. A camera whose intrinsics the caller gives and the
// refinement holds needs fewer: one orientation fixes up to two unknown intrinsics, and
// those only where its constraints reach them (`one_orientation_fixes`); with all four
// given and held, any views will do. A parameter held at a value estimated from the same
// views counts as unknown: those views cannot fix it either.
#pragma once

#include <optional>
#include <string>

#include "core/dataset.hpp"
#include "core/fix_mask.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline {

// The refusal text for `dataset` when its views cannot fix the intrinsics that are not
// `known`; empty when they can (or when the test cannot judge, e.g. a view without a
// homography, which the calibration reports on its own).
std::optional<std::string> undetermined_views(const lumetra_core::PlanarDataset& dataset,
                                              const lumetra_core::IntrinsicsFixMask& known = {});

// The same as a pipeline error: `InvalidInput` with that text.
error::Result<void> check_views_fix_camera(const lumetra_core::PlanarDataset& dataset,
                                           const lumetra_core::IntrinsicsFixMask& known = {});

// The intrinsics a refinement may take as known: those it holds (`held`) when their
// values are the caller's own (`given`); none otherwise.
lumetra_core::IntrinsicsFixMask known_intrinsics(bool given, const lumetra_core::IntrinsicsFixMask& held);

}  // namespace lumetra_pipeline
