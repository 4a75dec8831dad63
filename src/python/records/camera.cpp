/*
 * Builds the key-to-member tables that carry the intrinsics, the tilt and the payload camera
 * between C++ structs and Python dicts. Each getter fills a function-local static on its first
 * call and returns that same object afterwards, so the reference stays valid between calls.
 */
#include "python/records/camera.hpp"

namespace lumetra_python {

using lumetra_core::FxFyCxCySkew;
using lumetra_core::PinholeCamera;
using lumetra_core::ScheimpflugParams;

const Record<FxFyCxCySkew>& Describe<FxFyCxCySkew>::get() {
  static const auto table = Record<FxFyCxCySkew>("FxFyCxCySkew")
                                .field("fx", &FxFyCxCySkew::fx)
                                .field("fy", &FxFyCxCySkew::fy)
                                .field("cx", &FxFyCxCySkew::cx)
                                .field("cy", &FxFyCxCySkew::cy)
                                .field("skew", &FxFyCxCySkew::skew);
  return table;
}

// The aliases matter for reading: {"tau_x": 0.1, "tau_y": 0.0} fills tilt_x and tilt_y just as the
// primary keys do.
const Record<ScheimpflugParams>& Describe<ScheimpflugParams>::get() {
  static const auto table = Record<ScheimpflugParams>("ScheimpflugParams")
                                .field("tilt_x", &ScheimpflugParams::tilt_x, {.aliases = {"tau_x"}})
                                .field("tilt_y", &ScheimpflugParams::tilt_y, {.aliases = {"tau_y"}});
  return table;
}

// Keys are literals, independent of the C++ names: the member phantom travels as "_phantom", so
// renaming a member leaves the payload unchanged.
const Record<PinholeCamera>& Describe<PinholeCamera>::get() {
  static const auto table = Record<PinholeCamera>("Camera")
                                .field("proj", &PinholeCamera::proj)
                                .field("dist", &PinholeCamera::dist)
                                .field("sensor", &PinholeCamera::sensor)
                                .field("k", &PinholeCamera::k)
                                .field("_phantom", &PinholeCamera::phantom);
  return table;
}

}  // namespace lumetra_python
