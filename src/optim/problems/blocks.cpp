#include "optim/problems/blocks.hpp"

#include <cstddef>
#include <utility>

namespace lumetra_optim::problems {

ir::ParamId BlockWriter::add(std::string name, ir::ManifoldKind manifold, ir::FixedMask fixed,
                             Eigen::VectorXd initial, std::optional<std::vector<ir::Bound>> bounds) {
  const auto dim = static_cast<std::size_t>(initial.size());
  const ir::ParamId id = problem_.add_param_block(name, dim, manifold, std::move(fixed), std::move(bounds));
  initial_.emplace(std::move(name), std::move(initial));
  return id;
}

ir::ParamId BlockWriter::add(std::string name, ir::ManifoldKind manifold, bool all_fixed, Eigen::VectorXd initial) {
  const auto dim = static_cast<std::size_t>(initial.size());
  ir::FixedMask fixed = all_fixed ? ir::FixedMask::all_fixed(dim) : ir::FixedMask::all_free();
  return add(std::move(name), manifold, std::move(fixed), std::move(initial));
}

}  // namespace lumetra_optim::problems
