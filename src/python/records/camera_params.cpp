/*
 * Builds the tables for camera descriptions, in which each part is a variant picked by its "type"
 * key. An enum table ties a tag to a C++ alternative, and an alternative with fields takes them
 * from its own Describe table, partly shared with the payload camera. The CameraParams table then
 * joins the four parts into one dict.
 */
#include "python/records/camera_params.hpp"

namespace lumetra_python {

using namespace lumetra_core;

const Record<HomographySensorParams>& Describe<HomographySensorParams>::get() {
  static const auto table = Record<HomographySensorParams>("HomographySensorParams")
                                .field("h", &HomographySensorParams::h);
  return table;
}

const TaggedEnum<ProjectionParams>& Describe<ProjectionParams>::get() {
  static const auto table = TaggedEnum<ProjectionParams>("ProjectionParams", "type").unit<Pinhole>("pinhole");
  return table;
}

const TaggedEnum<DistortionParams>& Describe<DistortionParams>::get() {
  static const auto table = [] {
    TaggedEnum<DistortionParams> t("DistortionParams", "type");
    // The lambda runs once per listed model and adds to t in place, so the tags come from the
    // models themselves.
    for_each_distortion_model([&]<class M>() {
      // Describe<M> needs kNumParams > 0, so a model without coefficients has no record table and
      // must be a unit: its dict holds only the tag.
      if constexpr (M::kNumParams == 0) {
        std::move(t).template unit<M>(M::kParamsTag);
      } else {
        std::move(t).template record<M>(M::kParamsTag);
      }
    });
    return t;
  }();
  return table;
}

// A tilted sensor reuses the ScheimpflugParams table after its tag: {"type": "scheimpflug",
// "tilt_x": 0.1, "tilt_y": 0.0}.
const TaggedEnum<SensorParams>& Describe<SensorParams>::get() {
  static const auto table = TaggedEnum<SensorParams>("SensorParams", "type")
                                .unit<IdentitySensor>("identity")
                                .record<HomographySensorParams>("homography")
                                .record<ScheimpflugParams>("scheimpflug");
  return table;
}

const TaggedEnum<IntrinsicsParams>& Describe<IntrinsicsParams>::get() {
  static const auto table =
      TaggedEnum<IntrinsicsParams>("IntrinsicsParams", "type").record<FxFyCxCySkew>("fx_fy_cx_cy_skew");
  return table;
}

const Record<CameraParams>& Describe<CameraParams>::get() {
  static const auto table = Record<CameraParams>("CameraParams")
                                .field("projection", &CameraParams::projection)
                                .field("distortion", &CameraParams::distortion)
                                .field("sensor", &CameraParams::sensor)
                                .field("intrinsics", &CameraParams::intrinsics);
  return table;
}

}  // namespace lumetra_python
