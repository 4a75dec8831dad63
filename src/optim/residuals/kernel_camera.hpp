// Camera kernels: the camera model of the optimiser, split into stateless building
// blocks that the residuals call once with doubles (cost) and once with duals
// (Jacobian).
//
//   projection  PinholeKernel::normalize(X, Y, Z)           camera frame → (x, y)
//   distortion  D::distort(view, x, y) / D::undistort(...)  undistorted ↔ distorted
//   sensor      S::to_sensor(view, x, y) / S::to_normalized distorted ↔ sensor plane
//               S::sensor_map(view)(x, y)                   to_sensor, prepared once
//                                                           for many points
//
// A kernel is a marker type chosen at compile time; its methods are static templates
// over the scalar. `USES_BLOCK` says whether the kernel consumes a parameter block:
// callers pass a present view to exactly those kernels and an absent view to the
// others. A kernel that needs a block and receives an absent view stops with its own
// text; a view that is too short stops with "Matrix index out of bounds." (internal
// faults, unreachable for a validated problem). All entries a kernel needs are read,
// in block order, before any arithmetic.
//
// The intrinsics are not a kernel: the residuals apply fx, fy, cx, cy themselves.
//
// Each distortion kernel names the core model whose block it reads (`Model`; the
// block length is that model's `kNumParams`) and is listed in `DistortionKernels`;
// `KernelFor<M>` is the kernel of core model M. The adapters pick their kernel through
// it from the model list (`lumetra_core::DistortionModels`), so a model without a
// kernel does not compile.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/camera_distortion.hpp"

#include "optim/autodiff/dual.hpp"
#include "optim/autodiff/param_view.hpp"
#include "optim/residuals/kernel_formulas.hpp"

namespace lumetra_optim::residuals {

template <class K>
concept ProjectionKernel = requires(double v) {
  { K::normalize(v, v, v) } -> std::same_as<Pair<double>>;
};

template <class K>
concept DistortionKernel = requires(autodiff::ParamView<double> view, double v) {
  { K::USES_BLOCK } -> std::convertible_to<bool>;
  { K::distort(view, v, v) } -> std::same_as<Pair<double>>;
  { K::undistort(view, v, v) } -> std::same_as<Pair<double>>;
};

template <class K>
concept SensorKernel = requires(autodiff::ParamView<double> view, double v) {
  { K::USES_BLOCK } -> std::convertible_to<bool>;
  { K::to_sensor(view, v, v) } -> std::same_as<Pair<double>>;
  { K::to_normalized(view, v, v) } -> std::same_as<Pair<double>>;
  { K::sensor_map(view)(v, v) } -> std::same_as<Pair<double>>;
};

// ---- projection -------------------------------------------------------------------

struct PinholeKernel {
  static constexpr bool USES_BLOCK = false;

  // (X/Z, Y/Z) with the depth clamped from below to 1e-12. Points on or behind the
  // camera are not rejected: they get huge coordinates and so a huge residual. The
  // clamp is a constant, so no derivative flows through Z for a clamped point.
  template <class T>
  static Pair<T> normalize(const T& x, const T& y, const T& z) {
    using autodiff::value_of;
    const T zc = value_of(z) > 1e-12 ? z : T(1e-12);
    return {x / zc, y / zc};
  }
};

// ---- distortion -------------------------------------------------------------------

struct NoDistortionKernel {
  using Model = lumetra_core::NoDistortion;
  static constexpr bool USES_BLOCK = false;
  template <class T>
  static Pair<T> distort(const autodiff::ParamView<T>&, const T& x, const T& y) {
    return {x, y};
  }
  template <class T>
  static Pair<T> undistort(const autodiff::ParamView<T>&, const T& xd, const T& yd) {
    return {xd, yd};
  }
};

// Fixed-point inversion shared by the polynomial kernels: start at the distorted
// point and, N times, hold the radial factor R, the tangential terms and the extra
// (prism) terms at the current estimate and solve xd = x·R + tx + ex for x. The
// update is simultaneous in x and y. The step count alone ends the iteration: no
// tolerance, no early exit, and the derivatives are those of the N steps.
template <int N, class T, class Radial, class Extra>
Pair<T> fixed_point_undistort(const T& xd, const T& yd, const T& p1, const T& p2, Radial radial,
                              Extra extra) {
  T x = xd, y = yd;
  for (int step = 0; step < N; ++step) {
    const T r2 = x * x + y * y;
    const T r4 = r2 * r2;
    const T r6 = r4 * r2;
    const T r = radial(r2, r4, r6);
    const auto [tx, ty] = tangential_terms(x, y, r2, p1, p2);
    auto [nx, ny] = extra(xd - tx, yd - ty, r2, r4);
    x = nx / r;
    y = ny / r;
  }
  return {x, y};
}

// Scalar-generic forms over one array [point x, point y, coefficients in block
// order...], the shape eval_chained differentiates. In dual numbers the kernels run
// them on a local gradient of the point and the block and chain the result into the
// callers' gradients: same values, far fewer long-gradient operations.
namespace detail {

template <class S>
Pair<S> brown_conrady_distort(const std::array<S, 7>& a) {
  return distort_brown_conrady_generic(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
}
template <class S>
Pair<S> rational_distort(const std::array<S, 10>& a) {
  return distort_rational_generic(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
}
template <class S>
Pair<S> thin_prism_distort(const std::array<S, 11>& a) {
  return distort_thin_prism_generic(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10]);
}
template <class S>
Pair<S> division_distort(const std::array<S, 3>& a) {
  return distort_division_generic(a[0], a[1], a[2]);
}

template <class S>
Pair<S> pass_through(S ex, S ey, const S&, const S&) {
  return {std::move(ex), std::move(ey)};
}

template <int N, class S>
Pair<S> brown_conrady_undistort(const std::array<S, 7>& a) {
  const S &k1 = a[2], &k2 = a[3], &k3 = a[4];
  return fixed_point_undistort<N>(
      a[0], a[1], a[5], a[6],
      [&](const S& r2, const S& r4, const S& r6) { return radial_poly(r2, r4, r6, k1, k2, k3); },
      pass_through<S>);
}
template <int N, class S>
Pair<S> rational_undistort(const std::array<S, 10>& a) {
  const S &k1 = a[2], &k2 = a[3], &k3 = a[4], &k4 = a[5], &k5 = a[6], &k6 = a[7];
  return fixed_point_undistort<N>(
      a[0], a[1], a[8], a[9],
      [&](const S& r2, const S& r4, const S& r6) {
        return radial_poly(r2, r4, r6, k1, k2, k3) / radial_poly(r2, r4, r6, k4, k5, k6);
      },
      pass_through<S>);
}
template <int N, class S>
Pair<S> thin_prism_undistort(const std::array<S, 11>& a) {
  const S &k1 = a[2], &k2 = a[3], &k3 = a[4], &s1 = a[7], &s2 = a[8], &s3 = a[9], &s4 = a[10];
  return fixed_point_undistort<N>(
      a[0], a[1], a[5], a[6],
      [&](const S& r2, const S& r4, const S& r6) { return radial_poly(r2, r4, r6, k1, k2, k3); },
      [&](const S& ex, const S& ey, const S& r2, const S& r4) {
        return Pair<S>{ex - (s1 * r2 + s2 * r4), ey - (s3 * r2 + s4 * r4)};
      });
}
// Closed form: x = xd / (1 + lambda·rd2), as one division and two products.
template <class S>
Pair<S> division_undistort(const std::array<S, 3>& a) {
  const S &xd = a[0], &yd = a[1], &lambda = a[2];
  const S rd2 = xd * xd + yd * yd;
  const S s = 1.0 / (1.0 + lambda * rd2);
  return {xd * s, yd * s};
}

// [x, y, entries 0 … N−1 of the view]; reads every entry, in order, before any
// arithmetic, so a short view stops before the formula runs.
template <std::size_t N, class T>
std::array<T, N + 2> point_and_block(const autodiff::ParamView<T>& view, const char* absent_text, const T& x,
                                     const T& y) {
  const autodiff::ParamView<T>& v = view.require(absent_text);
  std::array<T, N + 2> a;
  a[0] = x;
  a[1] = y;
  for (std::size_t i = 0; i < N; ++i) a[i + 2] = v[i];
  return a;
}

}  // namespace detail

struct BrownConrady5Kernel {
  using Model = lumetra_core::BrownConrady5;
  static constexpr bool USES_BLOCK = true;
  static constexpr const char* kAbsentText = "BrownConrady5 requires a distortion block";
  static constexpr int kUndistortSteps = 5;

  // Block [k1, k2, k3, p1, p2].
  template <class T>
  static Pair<T> distort(const autodiff::ParamView<T>& view, const T& x, const T& y) {
    return autodiff::eval_chained<Model::kNumParams + 2>(
        [](const auto& a) { return detail::brown_conrady_distort(a); },
        detail::point_and_block<Model::kNumParams>(view, kAbsentText, x, y));
  }
  template <class T>
  static Pair<T> undistort(const autodiff::ParamView<T>& view, const T& xd, const T& yd) {
    return autodiff::eval_chained<Model::kNumParams + 2>(
        [](const auto& a) { return detail::brown_conrady_undistort<kUndistortSteps>(a); },
        detail::point_and_block<Model::kNumParams>(view, kAbsentText, xd, yd));
  }

  // The distorted point and its derivatives by hand, row xd then row yd, over
  // (x, y, k1, k2, k3, p1, p2): with R = 1 + k1·r2 + k2·r4 + k3·r6 and R′ = dR/dr2,
  //   ∂xd/∂x = R + 2x²R′ + 2p1·y + 6p2·x    ∂xd/∂y = 2xyR′ + 2p1·x + 2p2·y
  //   ∂yd/∂x = 2xyR′ + 2p1·x + 2p2·y        ∂yd/∂y = R + 2y²R′ + 6p1·y + 2p2·x
  //   ∂(xd, yd)/∂(k1, k2, k3) = (x, y)·(r2, r4, r6)
  //   ∂xd/∂(p1, p2) = (2xy, r2 + 2x²)       ∂yd/∂(p1, p2) = (r2 + 2y², 2xy).
  // The values are those of `distort` on doubles.
  static Pair<double> distort_with_derivatives(const autodiff::ParamView<double>& view, double x, double y,
                                               std::array<double, 2 * (Model::kNumParams + 2)>& d) {
    const auto& c = view.require(kAbsentText);
    const double k1 = c[0], k2 = c[1], k3 = c[2], p1 = c[3], p2 = c[4];
    const double r2 = x * x + y * y, r4 = r2 * r2, r6 = r4 * r2;
    const double radial = ((1.0 + k1 * r2) + k2 * r4) + k3 * r6;
    const double dradial = k1 + 2.0 * k2 * r2 + 3.0 * k3 * r4;
    const double xy = x * y;
    const double cross = 2.0 * xy * dradial + 2.0 * p1 * x + 2.0 * p2 * y;
    d = {radial + 2.0 * x * x * dradial + 2.0 * p1 * y + 6.0 * p2 * x, cross, x * r2, x * r4, x * r6, 2.0 * xy,
         r2 + 2.0 * x * x,
         cross, radial + 2.0 * y * y * dradial + 6.0 * p1 * y + 2.0 * p2 * x, y * r2, y * r4, y * r6,
         r2 + 2.0 * y * y, 2.0 * xy};
    return distort(view, x, y);
  }
};

struct RationalKernel {
  using Model = lumetra_core::Rational8;
  static constexpr bool USES_BLOCK = true;
  static constexpr const char* kAbsentText = "Rational8 requires a distortion block";
  static constexpr int kUndistortSteps = 10;

  // Block [k1, k2, k3, k4, k5, k6, p1, p2]: radial factor (1 + k1 r2 + …)/(1 + k4 r2 + …).
  template <class T>
  static Pair<T> distort(const autodiff::ParamView<T>& view, const T& x, const T& y) {
    return autodiff::eval_chained<Model::kNumParams + 2>(
        [](const auto& a) { return detail::rational_distort(a); },
        detail::point_and_block<Model::kNumParams>(view, kAbsentText, x, y));
  }
  template <class T>
  static Pair<T> undistort(const autodiff::ParamView<T>& view, const T& xd, const T& yd) {
    return autodiff::eval_chained<Model::kNumParams + 2>(
        [](const auto& a) { return detail::rational_undistort<kUndistortSteps>(a); },
        detail::point_and_block<Model::kNumParams>(view, kAbsentText, xd, yd));
  }
};

struct ThinPrismKernel {
  using Model = lumetra_core::ThinPrism9;
  static constexpr bool USES_BLOCK = true;
  static constexpr const char* kAbsentText = "ThinPrism9 requires a distortion block";
  static constexpr int kUndistortSteps = 10;

  // Block [k1, k2, k3, p1, p2, s1, s2, s3, s4].
  template <class T>
  static Pair<T> distort(const autodiff::ParamView<T>& view, const T& x, const T& y) {
    return autodiff::eval_chained<Model::kNumParams + 2>(
        [](const auto& a) { return detail::thin_prism_distort(a); },
        detail::point_and_block<Model::kNumParams>(view, kAbsentText, x, y));
  }
  template <class T>
  static Pair<T> undistort(const autodiff::ParamView<T>& view, const T& xd, const T& yd) {
    return autodiff::eval_chained<Model::kNumParams + 2>(
        [](const auto& a) { return detail::thin_prism_undistort<kUndistortSteps>(a); },
        detail::point_and_block<Model::kNumParams>(view, kAbsentText, xd, yd));
  }
};

struct DivisionKernel {
  using Model = lumetra_core::Division1;
  static constexpr bool USES_BLOCK = true;
  static constexpr const char* kAbsentText = "Division1 requires a distortion block";

  // Block [lambda].
  template <class T>
  static Pair<T> distort(const autodiff::ParamView<T>& view, const T& x, const T& y) {
    return autodiff::eval_chained<Model::kNumParams + 2>(
        [](const auto& a) { return detail::division_distort(a); },
        detail::point_and_block<Model::kNumParams>(view, kAbsentText, x, y));
  }
  template <class T>
  static Pair<T> undistort(const autodiff::ParamView<T>& view, const T& xd, const T& yd) {
    return autodiff::eval_chained<Model::kNumParams + 2>(
        [](const auto& a) { return detail::division_undistort(a); },
        detail::point_and_block<Model::kNumParams>(view, kAbsentText, xd, yd));
  }
};

// ---- sensor -----------------------------------------------------------------------

struct IdentitySensorKernel {
  static constexpr bool USES_BLOCK = false;
  template <class T>
  static Pair<T> to_sensor(const autodiff::ParamView<T>&, const T& x, const T& y) {
    return {x, y};
  }
  template <class T>
  static Pair<T> to_normalized(const autodiff::ParamView<T>&, const T& xs, const T& ys) {
    return {xs, ys};
  }
  template <class T>
  static auto sensor_map(const autodiff::ParamView<T>&) {
    return [](const T& x, const T& y) { return Pair<T>{x, y}; };
  }
};

// Tilted sensor with block [tilt_x, tilt_y] (radians).
struct Scheimpflug2Kernel {
  static constexpr bool USES_BLOCK = true;
  static constexpr const char* kAbsentText = "Scheimpflug2 requires a sensor block";

  template <class T>
  static Pair<T> to_sensor(const autodiff::ParamView<T>& view, const T& x, const T& y) {
    const auto& v = view.require(kAbsentText);
    const T &tilt_x = v[0], &tilt_y = v[1];
    return apply_scheimpflug_generic(x, y, tilt_x, tilt_y);
  }
  // to_sensor for many points under the same block values, the homography formed once.
  template <class T>
  static ScheimpflugSensorMap<T> sensor_map(const autodiff::ParamView<T>& view) {
    const auto& v = view.require(kAbsentText);
    return ScheimpflugSensorMap<T>(v[0], v[1]);
  }
  template <class T>
  static Pair<T> to_normalized(const autodiff::ParamView<T>& view, const T& xs, const T& ys) {
    const auto& v = view.require(kAbsentText);
    const T &tilt_x = v[0], &tilt_y = v[1];
    return apply_scheimpflug_inverse_generic(xs, ys, tilt_x, tilt_y);
  }
};

// The distortion kernels, one per model of `lumetra_core::DistortionModels`.
using DistortionKernels =
    std::tuple<NoDistortionKernel, BrownConrady5Kernel, RationalKernel, ThinPrismKernel, DivisionKernel>;

namespace detail {
template <class M, class Kernels>
struct KernelOf;
template <class M, class... K>
struct KernelOf<M, std::tuple<K...>> {
  static constexpr std::size_t count = (std::size_t{std::is_same_v<typename K::Model, M>} + ...);
  static_assert(count == 1, "every distortion model has exactly one kernel");
  using type = std::tuple_element_t<
      [] {
        constexpr bool match[] = {std::is_same_v<typename K::Model, M>...};
        std::size_t i = 0;
        while (!match[i]) ++i;
        return i;
      }(),
      std::tuple<K...>>;
};
}  // namespace detail

// The kernel that reads the block of core distortion model M.
template <lumetra_core::ListedDistortionModel M>
using KernelFor = typename detail::KernelOf<M, DistortionKernels>::type;

static_assert(ProjectionKernel<PinholeKernel>);
// Every model of the list has a kernel, and that kernel reads that model's block.
static_assert([]<class... M>(std::tuple<M...>*) {
  return ((DistortionKernel<KernelFor<M>> && std::is_same_v<typename KernelFor<M>::Model, M> &&
           KernelFor<M>::USES_BLOCK == (M::kNumParams > 0)) &&
          ...);
}(static_cast<lumetra_core::DistortionModels*>(nullptr)));
static_assert(SensorKernel<IdentitySensorKernel> && SensorKernel<Scheimpflug2Kernel>);

}  // namespace lumetra_optim::residuals
