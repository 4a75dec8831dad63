#include "core/camera_params.hpp"

#include <utility>

#include "core/mat3.hpp"

namespace lumetra_core {

namespace {

// H⁻¹ = adj(H) / det(H). Only an exactly zero determinant is refused: a NaN
// determinant passes and gives a NaN inverse, which then shows up as NaN pixels rather
// than as a failure here.
error::Result<HomographySensor> invert_homography(const Eigen::Matrix3d& m) {
  const auto inverse = invert3(m);
  if (!inverse) return std::unexpected(error::Error::singular());
  HomographySensor s;
  s.h = m;
  s.h_inv = *inverse;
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
