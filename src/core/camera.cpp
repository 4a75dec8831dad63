/*
 * Turns sensor tilt angles into a homography and its inverse, then builds tilted cameras by
 * pairing each pinhole camera's lens and intrinsics with one compiled tilt.
 */
#include "core/camera.hpp"

#include <algorithm>
#include <cmath>

#include "core/fault.hpp"

namespace lumetra_core {

HomographySensor ScheimpflugParams::compile() const {
  const double cx = std::cos(tilt_x), sx = std::sin(tilt_x);
  const double cy = std::cos(tilt_y), sy = std::sin(tilt_y);
  const double det = (cx * cx) * (cy * cy);
  // A NaN tilt passes this test, because NaN never equals zero, and yields NaN entries.
  if (det == 0.0) fault("Scheimpflug homography not invertible");

  HomographySensor s;
  s.h << cx, 0.0, 0.0,     //
      -sx * sy, cy, 0.0,   //
      sy, -sx * cy, cx * cy;
  const double cxcy = cx * cy;
  s.h_inv << 1.0 / cx, 0.0, 0.0,            //
      sx * sy / cxcy, 1.0 / cy, 0.0,        //
      -sy / cy, sx / cxcy, 1.0 / cxcy;
  return s;
}

std::vector<ScheimpflugCamera> cameras_with_tilts(std::span<const PinholeCamera> cameras,
                                                  std::span<const ScheimpflugParams> tilts) {
  const std::size_t n = std::min(cameras.size(), tilts.size());
  std::vector<ScheimpflugCamera> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Copied part by part because the two camera types differ in sensor; the projection holds no
    // data.
    out[i].dist = cameras[i].dist;
    out[i].k = cameras[i].k;
    out[i].sensor = tilts[i].compile();
  }
  return out;
}

}  // namespace lumetra_core
