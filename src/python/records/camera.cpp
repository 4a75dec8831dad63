#include "python/records/camera.hpp"

namespace lumetra_python::convert {

using lumetra_core::BrownConrady5;
using lumetra_core::FxFyCxCySkew;
using lumetra_core::PinholeCamera;
using lumetra_core::ScheimpflugParams;

const Record<BrownConrady5>& Describe<BrownConrady5>::get() {
  static const auto table = Record<BrownConrady5>("BrownConrady5")
                                .field("k1", &BrownConrady5::k1)
                                .field("k2", &BrownConrady5::k2)
                                .field("k3", &BrownConrady5::k3)
                                .field("p1", &BrownConrady5::p1)
                                .field("p2", &BrownConrady5::p2)
                                .field("iters", &BrownConrady5::iters);
  return table;
}

const Record<FxFyCxCySkew>& Describe<FxFyCxCySkew>::get() {
  static const auto table = Record<FxFyCxCySkew>("FxFyCxCySkew")
                                .field("fx", &FxFyCxCySkew::fx)
                                .field("fy", &FxFyCxCySkew::fy)
                                .field("cx", &FxFyCxCySkew::cx)
                                .field("cy", &FxFyCxCySkew::cy)
                                .field("skew", &FxFyCxCySkew::skew);
  return table;
}

const Record<ScheimpflugParams>& Describe<ScheimpflugParams>::get() {
  static const auto table = Record<ScheimpflugParams>("ScheimpflugParams")
                                .field("tilt_x", &ScheimpflugParams::tilt_x, {.aliases = {"tau_x"}})
                                .field("tilt_y", &ScheimpflugParams::tilt_y, {.aliases = {"tau_y"}});
  return table;
}

const Record<PinholeCamera>& Describe<PinholeCamera>::get() {
  static const auto table = Record<PinholeCamera>("Camera")
                                .field("proj", &PinholeCamera::proj)
                                .field("dist", &PinholeCamera::dist)
                                .field("sensor", &PinholeCamera::sensor)
                                .field("k", &PinholeCamera::k)
                                .field("_phantom", &PinholeCamera::phantom);
  return table;
}

}  // namespace lumetra_python::convert
