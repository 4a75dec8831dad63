/*
 * Obtains manifold Jacobians by running the virtual dual-number plus and minus once with unit
 * seeds, and gives the pose and quaternion manifolds their virtual entries. The two Jacobian
 * functions check the shape of their output, lift the point to duals, call the derived class and
 * read the derivatives out of the result. The pose and quaternion entries check span lengths and
 * then run one template shared by double and Dual, so steps and derivatives come from the same
 * arithmetic. No state is kept between calls.
 */
#include <array>
#include <vector>

#include "core/fault.hpp"
#include "optim/solver/manifold.hpp"
#include "optim/solver/pose_manifolds.hpp"

namespace lumetra_optim::solver {

void SolverManifold::plus_jacobian(std::span<const double> x, std::span<double> value,
                                   Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  using namespace autodiff;
  const int k = tangent_size();
  const std::size_t m = x.size();
  if (value.size() != m || jacobian.rows() != static_cast<Eigen::Index>(m) ||
      jacobian.cols() != k) {
    lumetra_core::fault("manifold plus Jacobian: expected {} values and a {}x{} matrix", m, m, k);
  }
  // Small blocks (every manifold of the library) stay on the stack: the solver lifts
  // each manifold block once per evaluation unit.
  constexpr std::size_t kInline = 8;
  // Room for x, δ and the result one after the other: a pose takes 7 + 6 + 7 = 20 of the 24
  // entries.
  std::array<Dual, 3 * kInline> inline_buffer;
  std::vector<Dual> heap_buffer;
  Dual* buffer = inline_buffer.data();
  // Testing both lengths against 8 guarantees 2m + k ≤ 24 on the stack path, so the three spans
  // below stay inside the buffer.
  if (m > kInline || static_cast<std::size_t>(k) > kInline) {
    heap_buffer.resize(2 * m + static_cast<std::size_t>(k));
    buffer = heap_buffer.data();
  }
  const std::span<Dual> x_dual(buffer, m);
  const std::span<Dual> delta(buffer + m, static_cast<std::size_t>(k));
  const std::span<Dual> out(buffer + m + static_cast<std::size_t>(k), m);
  for (std::size_t i = 0; i < m; ++i) x_dual[i] = Dual(x[i]);  // constants
  // The seeds sit at value zero, so a manifold's dual plus must have a finite derivative there; a
  // square root of |δ|² would not.
  for (int t = 0; t < k; ++t) delta[static_cast<std::size_t>(t)] = Dual::variable(0.0, k, t);
  plus(std::span<const Dual>(x_dual), std::span<const Dual>(delta), out);
  for (std::size_t i = 0; i < m; ++i) {
    value[i] = out[i].value();
    for (int t = 0; t < k; ++t) jacobian(static_cast<Eigen::Index>(i), t) = out[i].d(t);
  }
}

// The seeds run over the m stored values, not the tangent coordinates, so a pose gives a 6×7
// matrix.
void SolverManifold::minus_jacobian(std::span<const double> x,
                                    Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  using namespace autodiff;
  const int k = tangent_size();
  const std::size_t m = x.size();
  if (jacobian.rows() != k || jacobian.cols() != static_cast<Eigen::Index>(m)) {
    lumetra_core::fault("manifold minus Jacobian: expected a {}x{} matrix", k, m);
  }
  std::vector<Dual> y(m);
  for (std::size_t i = 0; i < m; ++i) {
    y[i] = Dual::variable(x[i], static_cast<int>(m), static_cast<int>(i));
  }
  // The base point carries no derivatives. Were it seeded like y, the two dependences would
  // cancel, because minus(x, x) is zero at every x.
  std::vector<Dual> base(x.begin(), x.end());
  std::vector<Dual> out(static_cast<std::size_t>(k));
  minus(std::span<const Dual>(y), std::span<const Dual>(base), std::span<Dual>(out));
  for (int t = 0; t < k; ++t) {
    for (std::size_t i = 0; i < m; ++i) {
      jacobian(t, static_cast<Eigen::Index>(i)) = out[static_cast<std::size_t>(t)].d(static_cast<int>(i));
    }
  }
}

// ---- rigid-transform and unit-quaternion manifolds ------------------------------------

namespace manifold_detail {

// Lengths are minimums, so longer spans pass. The templates index their spans without a check of
// their own, which is why the entries call this first.
void check_sizes(const char* what, std::size_t x, std::size_t x_need, std::size_t d, std::size_t d_need,
                 std::size_t out, std::size_t out_need) {
  if (x < x_need || d < d_need || out < out_need) {
    lumetra_core::fault("{}: expected spans of at least {}, {} and {} entries, got {}, {} and {}", what, x_need,
                        d_need, out_need, x, d, out);
  }
}

}  // namespace manifold_detail

namespace {

template <class T>
void se3_plus_checked(std::span<const T> x, std::span<const T> d, std::span<T> out) {
  manifold_detail::check_sizes("SE3 plus", x.size(), 7, d.size(), 6, out.size(), 7);
  // The rotation part of the result is written before x is read again to rotate the translation
  // step, so `out` must not overlap `x` or `delta`.
  manifold_detail::se3_plus(x, d, out);
}
template <class T>
void se3_minus_checked(std::span<const T> y, std::span<const T> x, std::span<T> out) {
  manifold_detail::check_sizes("SE3 minus", x.size(), 7, y.size(), 7, out.size(), 6);
  // As in plus, x is read again after the rotation part is written, so `out` must not overlap the
  // inputs.
  manifold_detail::se3_minus(y, x, out);
}
template <class T>
void so3_plus_checked(std::span<const T> x, std::span<const T> d, std::span<T> out) {
  manifold_detail::check_sizes("SO3 plus", x.size(), 4, d.size(), 3, out.size(), 4);
  // The product is complete before the first write, so this one could run in place.
  manifold_detail::so3_plus(x, d, out);
}
template <class T>
void so3_minus_checked(std::span<const T> y, std::span<const T> x, std::span<T> out) {
  manifold_detail::check_sizes("SO3 minus", x.size(), 4, y.size(), 4, out.size(), 3);
  manifold_detail::so3_minus(y, x, out);
}

}  // namespace

void Se3Manifold::plus(std::span<const double> x, std::span<const double> delta, std::span<double> out) const {
  se3_plus_checked(x, delta, out);
}
void Se3Manifold::plus(std::span<const autodiff::Dual> x, std::span<const autodiff::Dual> delta,
                       std::span<autodiff::Dual> out) const {
  se3_plus_checked(x, delta, out);
}
void Se3Manifold::minus(std::span<const double> y, std::span<const double> x, std::span<double> out) const {
  se3_minus_checked(y, x, out);
}
void Se3Manifold::minus(std::span<const autodiff::Dual> y, std::span<const autodiff::Dual> x,
                        std::span<autodiff::Dual> out) const {
  se3_minus_checked(y, x, out);
}

void So3Manifold::plus(std::span<const double> x, std::span<const double> delta, std::span<double> out) const {
  so3_plus_checked(x, delta, out);
}
void So3Manifold::plus(std::span<const autodiff::Dual> x, std::span<const autodiff::Dual> delta,
                       std::span<autodiff::Dual> out) const {
  so3_plus_checked(x, delta, out);
}
void So3Manifold::minus(std::span<const double> y, std::span<const double> x, std::span<double> out) const {
  so3_minus_checked(y, x, out);
}
void So3Manifold::minus(std::span<const autodiff::Dual> y, std::span<const autodiff::Dual> x,
                        std::span<autodiff::Dual> out) const {
  so3_minus_checked(y, x, out);
}

}  // namespace lumetra_optim::solver
