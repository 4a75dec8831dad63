// Writing the parameter blocks of a problem description together with their initial
// values: one call appends the block to the description and its packed initial vector
// to the initial-value map, under the same name. The block's dimension is the length of
// that vector, so it is stated once, by the packing (optim/params.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "core/iso3.hpp"
#include "optim/ir.hpp"
#include "optim/solver/backend.hpp"

namespace lumetra_optim::problems {

class BlockWriter {
 public:
  BlockWriter(ir::ProblemIR& problem, solver::ValueMap& initial) : problem_(problem), initial_(initial) {}

  // A block whose fixed entries are `fixed`.
  ir::ParamId add(std::string name, ir::ManifoldKind manifold, ir::FixedMask fixed, Eigen::VectorXd initial,
                  std::optional<std::vector<ir::Bound>> bounds = std::nullopt);
  // A block held entirely (every entry fixed) or entirely free.
  ir::ParamId add(std::string name, ir::ManifoldKind manifold, bool all_fixed, Eigen::VectorXd initial);
  // A rigid pose on the SE(3) manifold, held entirely or free.
  ir::ParamId add_pose(std::string name, bool all_fixed, const lumetra_core::Iso3& pose);

 private:
  ir::ProblemIR& problem_;
  solver::ValueMap& initial_;
};

}  // namespace lumetra_optim::problems
