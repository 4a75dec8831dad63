/*
 * Derives the Jacobians of a manifold's plus and minus by running them on dual numbers, which
 * carry derivatives along with values. Both are taken at the point x itself, where the tangent
 * step is zero.
 */
#include <vector>

#include "core/fault.hpp"
#include "optim/manifold.hpp"

namespace lumetra_optim::solver {

void SolverManifold::plus_jacobian(std::span<const double> x, std::span<double> value,
                                   Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  const int k = tangent_size();
  const std::size_t m = x.size();
  if (value.size() != m || jacobian.rows() != static_cast<Eigen::Index>(m) ||
      jacobian.cols() != k) {
    lumetra_core::fault("manifold plus Jacobian: expected {} values and a {}x{} matrix", m, m, k);
  }
  std::vector<Dual> x_dual(x.begin(), x.end());  // constants
  std::vector<Dual> delta(static_cast<std::size_t>(k));
  // Each step component is zero but carries a unit derivative in its own slot, so plus returns x
  // moved by nothing together with the slopes with respect to the step.
  for (int t = 0; t < k; ++t) delta[static_cast<std::size_t>(t)] = Dual::variable(0.0, k, t);
  std::vector<Dual> out(m);
  plus(std::span<const Dual>(x_dual), std::span<const Dual>(delta), std::span<Dual>(out));
  for (std::size_t i = 0; i < m; ++i) {
    value[i] = out[i].value();
    for (int t = 0; t < k; ++t) jacobian(static_cast<Eigen::Index>(i), t) = out[i].d(t);
  }
}

void SolverManifold::minus_jacobian(std::span<const double> x,
                                    Eigen::Ref<Eigen::MatrixXd> jacobian) const {
  const int k = tangent_size();
  const std::size_t m = x.size();
  if (jacobian.rows() != k || jacobian.cols() != static_cast<Eigen::Index>(m)) {
    lumetra_core::fault("manifold minus Jacobian: expected a {}x{} matrix", k, m);
  }
  // Both arguments equal x, but only y carries derivatives, so the result is the slope of minus in
  // its first argument. With 4 ambient and 3 tangent coordinates, y has 4 derivative slots and the
  // Jacobian is 3x4.
  std::vector<Dual> y(m);
  for (std::size_t i = 0; i < m; ++i) {
    y[i] = Dual::variable(x[i], static_cast<int>(m), static_cast<int>(i));
  }
  std::vector<Dual> base(x.begin(), x.end());
  std::vector<Dual> out(static_cast<std::size_t>(k));
  minus(std::span<const Dual>(y), std::span<const Dual>(base), std::span<Dual>(out));
  for (int t = 0; t < k; ++t) {
    for (std::size_t i = 0; i < m; ++i) {
      jacobian(t, static_cast<Eigen::Index>(i)) = out[static_cast<std::size_t>(t)].d(static_cast<int>(i));
    }
  }
}

}  // namespace lumetra_optim::solver
