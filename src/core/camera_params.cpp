#include "core/camera_params.hpp"

#include <utility>

namespace lumetra_core {

namespace {

// H⁻¹ = adj(H) / det(H), the determinant expanded along the first row. Only an exactly
// zero determinant is refused: a NaN determinant passes and gives a NaN inverse, which
// then shows up as NaN pixels rather than as a failure here.
error::Result<HomographySensor> invert_homography(const Eigen::Matrix3d& m) {
  const double a = m(0, 0), b = m(0, 1), c = m(0, 2);
  const double d = m(1, 0), e = m(1, 1), f = m(1, 2);
  const double g = m(2, 0), h = m(2, 1), i = m(2, 2);
  const double c00 = e * i - f * h;
  const double c01 = -(d * i - f * g);
  const double c02 = d * h - e * g;
  const double det = a * c00 + b * c01 + c * c02;
  if (det == 0.0) return std::unexpected(error::Error::singular());
  Eigen::Matrix3d adj;
  adj(0, 0) = c00;
  adj(1, 0) = c01;
  adj(2, 0) = c02;
  adj(0, 1) = -(b * i - c * h);
  adj(1, 1) = a * i - c * g;
  adj(2, 1) = -(a * h - b * g);
  adj(0, 2) = b * f - c * e;
  adj(1, 2) = -(a * f - c * d);
  adj(2, 2) = a * e - b * d;
  HomographySensor s;
  s.h = m;
  s.h_inv = adj / det;
  return s;
}

}  // namespace

error::Result<AnySensor> build_sensor(const SensorParams& sensor) {
  if (std::holds_alternative<IdentitySensor>(sensor)) return AnySensor{IdentitySensor{}};
  if (const auto* tilt = std::get_if<ScheimpflugParams>(&sensor)) return AnySensor{tilt->compile()};
  auto homography = invert_homography(std::get<HomographySensorParams>(sensor).h);
  if (!homography) return std::unexpected(std::move(homography.error()));
  return AnySensor{std::move(*homography)};
}

error::Result<AnyCamera> CameraParams::build() const {
  auto s = build_sensor(sensor);
  if (!s) return std::unexpected(std::move(s.error()));
  AnyCamera camera;
  camera.proj = std::get<Pinhole>(projection);
  camera.dist = AnyDistortion{distortion};
  camera.sensor = std::move(*s);
  camera.k = std::get<FxFyCxCySkew>(intrinsics);
  return camera;
}

}  // namespace lumetra_core
