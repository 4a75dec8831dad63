#include "core/camera.hpp"

#include <algorithm>
#include <cmath>

#include "core/fault.hpp"

namespace lumetra_core {

namespace {

// Jacobian of x·R(r2) + t(x, y) where the radial factor R depends on r2 = x² + y² only
// (dR/dx = 2x·R'), with the Brown–Conrady tangential terms
// t = (2·p1·x·y + p2·(r2 + 2x²), p1·(r2 + 2y²) + 2·p2·x·y). Symmetric.
DistortJacobian radial_tangential_jacobian(const Eigen::Vector2d& value, double x, double y,
                                           double radial, double d_radial_d_r2, double p1,
                                           double p2) {
  const double j_xy = 2.0 * x * y * d_radial_d_r2 + 2.0 * p1 * x + 2.0 * p2 * y;
  return DistortJacobian{
      value,
      radial + 2.0 * x * x * d_radial_d_r2 + 2.0 * p1 * y + 6.0 * p2 * x,
      j_xy,
      j_xy,
      radial + 2.0 * y * y * d_radial_d_r2 + 6.0 * p1 * y + 2.0 * p2 * x,
  };
}

// The radial polynomial ((1 + a·r2) + b·r4) + c·r6 and its derivative by r2,
// a + 2·b·r2 + 3·c·r4.
struct RadialWithSlope {
  double value;
  double d_r2;
};
RadialWithSlope radial_with_slope(double a, double b, double c, double r2) {
  const double r4 = r2 * r2;
  const double r6 = r4 * r2;
  return {radial_polynomial(a, b, c, r2, r4, r6), a + 2.0 * b * r2 + 3.0 * c * r4};
}

}  // namespace

DistortJacobian BrownConrady5::distort_with_jacobian(const Eigen::Vector2d& p) const {
  const double x = p.x(), y = p.y();
  const RadialWithSlope radial = radial_with_slope(k1, k2, k3, x * x + y * y);
  return radial_tangential_jacobian(distort(p), x, y, radial.value, radial.d_r2, p1, p2);
}

DistortJacobian Rational8::distort_with_jacobian(const Eigen::Vector2d& p) const {
  const double x = p.x(), y = p.y();
  const double r2 = x * x + y * y;
  const RadialWithSlope num = radial_with_slope(k1, k2, k3, r2);
  const RadialWithSlope den = radial_with_slope(k4, k5, k6, r2);
  const double d_radial = (num.d_r2 * den.value - num.value * den.d_r2) / (den.value * den.value);
  return radial_tangential_jacobian(distort(p), x, y, num.value / den.value, d_radial, p1, p2);
}

DistortJacobian ThinPrism9::distort_with_jacobian(const Eigen::Vector2d& p) const {
  const double x = p.x(), y = p.y();
  const double r2 = x * x + y * y;
  const RadialWithSlope radial = radial_with_slope(k1, k2, k3, r2);
  DistortJacobian j = radial_tangential_jacobian(distort(p), x, y, radial.value, radial.d_r2, p1, p2);
  // Prism terms s1·r2 + s2·r4 (x) and s3·r2 + s4·r4 (y): d/dx = 2x·d/dr2, d/dy = 2y·d/dr2.
  // They make the Jacobian asymmetric.
  const double d_sx = s1 + 2.0 * s2 * r2;
  const double d_sy = s3 + 2.0 * s4 * r2;
  j.j_xx += 2.0 * x * d_sx;
  j.j_xy += 2.0 * y * d_sx;
  j.j_yx += 2.0 * x * d_sy;
  j.j_yy += 2.0 * y * d_sy;
  return j;
}

HomographySensor ScheimpflugParams::compile() const {
  const double cx = std::cos(tilt_x), sx = std::sin(tilt_x);
  const double cy = std::cos(tilt_y), sy = std::sin(tilt_y);
  const double det = (cx * cx) * (cy * cy);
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
    out[i].dist = cameras[i].dist;
    out[i].k = cameras[i].k;
    out[i].sensor = tilts[i].compile();
  }
  return out;
}

}  // namespace lumetra_core
