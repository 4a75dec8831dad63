// Writing the parameter blocks of a problem description together with their initial
// values, and reading the solved blocks back.
//
// `BlockWriter`: one call appends the block to the description and its packed initial
// vector to the initial-value map, under the same name, and returns the block's
// `ParamId`. The block's dimension is the length of that vector, so it is stated once,
// by the packing (optim/params.hpp).
//
// `SolvedBlocks`: the solved values of a description's blocks, read by the `ParamId`
// that made each block. The backend hands every block back (`BackendSolution::blocks`),
// so a read cannot miss one: an id the solution does not hold is a fault of the caller.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "core/iso3.hpp"
#include "optim/error.hpp"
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

// The id of a block that a description holds whenever it is read: `what` names it in
// the fault raised when it is absent.
ir::ParamId required_block(const std::optional<ir::ParamId>& id, std::string_view what);

class SolvedBlocks {
 public:
  // Values by ParamId.
  explicit SolvedBlocks(std::span<const Eigen::VectorXd> values) : values_(values) {}
  explicit SolvedBlocks(const solver::BackendSolution& solution) : values_(solution.blocks) {}
  explicit SolvedBlocks(solver::BackendSolution&&) = delete;

  const Eigen::VectorXd& operator[](ir::ParamId id) const;
  // A rigid pose block (the quaternion renormalised), or the conversion's failure.
  error::Result<lumetra_core::Iso3> pose(ir::ParamId id) const;
  // The same, except that a block the caller held fixed is returned exactly as the
  // caller gave it (reading it back would renormalise its quaternion).
  error::Result<lumetra_core::Iso3> pose(ir::ParamId id, bool fixed, const lumetra_core::Iso3& initial) const;

 private:
  std::span<const Eigen::VectorXd> values_;
};

}  // namespace lumetra_optim::problems
