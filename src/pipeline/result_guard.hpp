// The divergence guard on a calibration's result.
//
// A refinement can stop on a result that is no calibration at all and still satisfy
// its stop rules: robot translations in millimetres against a target in metres drive a
// hand-eye fit to thousands of pixels, one view whose pixels are off by orders of
// magnitude drags a planar camera to fx = 6e9 at 16,600 px, and a focal length of
// 1e-64 px is positive. Every calibration passes its result through `guard_result`
// before it stores it:
//
//  * every camera is usable (the solves' own check, with a focal length below one pixel
//    as degenerate as a negative one): fx and fy finite and at least 1 px, cx and cy
//    finite;
//  * every camera's mean reprojection error is finite and at most 50 px, the limit of
//    the rig's per-camera stage (whose guard lists its diverged cameras with
//    `diverged_camera_entries` too).
//
// A result that fails is refused with a `Numerical` error that names the stage and,
// where the stage can tell, the cause: the view that carries most of the error, and
// what the stage itself knows (a hand-eye stage whose cameras fit their own views
// points at the robot poses).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/camera.hpp"
#include "core/dataset.hpp"
#include "core/iso3.hpp"
#include "optim/problems/reproj_stats.hpp"
#include "pipeline/error.hpp"

namespace lumetra_pipeline {

// The largest mean reprojection error (pixels) a camera of a result may have.
inline constexpr double kMaxMeanReprojError = 50.0;
// The smallest focal length (pixels) of a usable camera.
inline constexpr double kMinFocalLength = 1.0;

// Whether `k` is a camera at all: fx and fy finite and at least kMinFocalLength, cx and
// cy finite (NaN fails each test).
bool usable_camera(const lumetra_core::FxFyCxCySkew& k);

// "camera {}: {:.3} px" for every camera whose mean error exceeds kMaxMeanReprojError
// (strictly) or is not finite, in index order; empty when none does.
std::vector<std::string> diverged_camera_entries(std::span<const double> errors);

// The pixel errors of one view of a result, over all its cameras: the sum of its
// points' distances and how many points were counted.
struct ViewPixelErrors {
  double sum = 0.0;
  std::size_t count = 0;
};

struct ResultCheck {
  // The refinement as the messages name it, e.g. "planar intrinsics refinement".
  std::string_view stage;
  // Per camera: its intrinsics and its mean reprojection error (pixels).
  std::vector<lumetra_core::FxFyCxCySkew> cameras;
  std::vector<double> errors;
  // Run only for a result that fails: the pixel errors of each view, by the view's
  // index in the caller's input (empty function: the stage does not name views).
  std::function<std::vector<ViewPixelErrors>()> view_errors;
  // What the message asks of the view that carries the error.
  std::string_view view_advice = "check that view's detections";
  // Run only for a result that fails: what the stage can tell of the cause besides the
  // views, as a clause of the message (empty function or text: nothing).
  std::function<std::string()> cause;
};

// Refuses, in this order, a degenerate camera (`Numerical` "{stage} returned a
// degenerate camera {}: fx={:.3e}, fy={:.3e}, cx={:.3e}, cy={:.3e} (a focal length
// below 1 px is no camera)") and diverged cameras (`Numerical` "{stage} diverged for {}
// of {} cameras ({}), beyond the 50 px a calibration may leave"); either followed by
// "; view {} carries {:.1} % of the error (its mean {:.3} px): {view_advice}" where one
// view carries more than half of the summed error, then by "; " and the stage's own
// cause.
error::Result<void> guard_result(const ResultCheck& check);

// What a hand-eye stage asks of the view that carries the error: its robot pose is as
// likely the cause as its pixels.
inline constexpr std::string_view kStationAdvice = "check that station's robot pose and detections";

// The cause a hand-eye stage can tell when its cameras fitted their own views (mean
// error `own_error` in pixels, finite and within kMaxMeanReprojError) but the result
// through the robot poses does not fit them: "the cameras fit their own views to {:.3}
// px, the robot poses do not: check the robot poses (base_se3_gripper, translations in
// the unit of the target's points) and handeye_mode". Empty otherwise.
std::string robot_pose_cause(double own_error);

// The pixel errors of each of `views` (anything with an `obs` correspondence view) seen
// by `camera` at its camera_se3_target.
template <class Views, class Camera>
std::vector<ViewPixelErrors> planar_view_errors(const Views& views, const Camera& camera,
                                                std::span<const lumetra_core::Iso3> camera_se3_target) {
  std::vector<ViewPixelErrors> out(views.size());
  for (std::size_t v = 0; v < views.size() && v < camera_se3_target.size(); ++v) {
    lumetra_optim::problems::for_each_pixel_error(views[v].obs, camera, camera_se3_target[v],
                                                  lumetra_optim::problems::NonFiniteErrors::Count, [&](double e) {
                                                    out[v].sum += e;
                                                    ++out[v].count;
                                                  });
  }
  return out;
}

// The pixel errors of views whose statistics keep only each view's mean error: the
// mean over the view's target points, weighed by their number.
inline ViewPixelErrors view_errors_from_mean(double mean, std::size_t points) {
  return {mean * static_cast<double>(points), points};
}

// The pixel errors of each view of a rig dataset: camera c sees view v's target at
// cam_se3_rig[c]·rig_se3_target[v].
template <class M, class Camera>
std::vector<ViewPixelErrors> rig_view_errors(const lumetra_core::RigDataset<M>& dataset, std::span<const Camera> cameras,
                                             std::span<const lumetra_core::Iso3> cam_se3_rig,
                                             std::span<const lumetra_core::Iso3> rig_se3_target) {
  std::vector<ViewPixelErrors> out(dataset.views.size());
  for (std::size_t v = 0; v < dataset.views.size() && v < rig_se3_target.size(); ++v) {
    const auto& slots = dataset.views[v].obs.cameras;
    for (std::size_t c = 0; c < slots.size() && c < cameras.size() && c < cam_se3_rig.size(); ++c) {
      if (!slots[c]) continue;
      lumetra_optim::problems::for_each_pixel_error(*slots[c], cameras[c], cam_se3_rig[c] * rig_se3_target[v],
                                                    lumetra_optim::problems::NonFiniteErrors::Count, [&](double e) {
                                                      out[v].sum += e;
                                                      ++out[v].count;
                                                    });
    }
  }
  return out;
}

}  // namespace lumetra_pipeline
