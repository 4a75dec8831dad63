#include "python/records/camera_params.hpp"

namespace lumetra_python::convert {

using namespace lumetra_core;

const Record<Rational8>& Describe<Rational8>::get() {
  static const auto table = Record<Rational8>("Rational8")
                                .field("k1", &Rational8::k1)
                                .field("k2", &Rational8::k2)
                                .field("k3", &Rational8::k3)
                                .field("k4", &Rational8::k4)
                                .field("k5", &Rational8::k5)
                                .field("k6", &Rational8::k6)
                                .field("p1", &Rational8::p1)
                                .field("p2", &Rational8::p2)
                                .field("iters", &Rational8::iters);
  return table;
}

const Record<ThinPrism9>& Describe<ThinPrism9>::get() {
  static const auto table = Record<ThinPrism9>("ThinPrism9")
                                .field("k1", &ThinPrism9::k1)
                                .field("k2", &ThinPrism9::k2)
                                .field("k3", &ThinPrism9::k3)
                                .field("p1", &ThinPrism9::p1)
                                .field("p2", &ThinPrism9::p2)
                                .field("s1", &ThinPrism9::s1)
                                .field("s2", &ThinPrism9::s2)
                                .field("s3", &ThinPrism9::s3)
                                .field("s4", &ThinPrism9::s4)
                                .field("iters", &ThinPrism9::iters);
  return table;
}

const Record<Division1>& Describe<Division1>::get() {
  static const auto table = Record<Division1>("Division1").field("lambda", &Division1::lambda);
  return table;
}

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
  static const auto table = TaggedEnum<DistortionParams>("DistortionParams", "type")
                                .unit<NoDistortion>("none")
                                .record<BrownConrady5>("brown_conrady5")
                                .record<Rational8>("rational")
                                .record<ThinPrism9>("thin_prism")
                                .record<Division1>("division");
  return table;
}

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

}  // namespace lumetra_python::convert
