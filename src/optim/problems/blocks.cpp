/*
 * Registers parameter blocks with their starting values and reads solved values back by id. The
 * `add` overloads and `add_pose` all end in the first `add`, which writes both the description and
 * the value map. Reads go through `operator[]`, which checks the id's range.
 */
#include "optim/problems/blocks.hpp"

#include <cstddef>
#include <utility>

#include "core/fault.hpp"
#include "optim/params.hpp"

namespace lumetra_optim::problems {

ir::ParamId BlockWriter::add(std::string name, ir::ManifoldKind manifold, ir::FixedMask fixed,
                             Eigen::VectorXd initial, std::optional<std::vector<ir::Bound>> bounds) {
  const auto dim = static_cast<std::size_t>(initial.size());
  // The name is copied into the block here and moved into the map only afterwards; swapping the
  // two steps would register a moved-from name.
  const ir::ParamId id = problem_.add_param_block(name, dim, manifold, std::move(fixed), std::move(bounds));
  initial_.emplace(std::move(name), std::move(initial));
  return id;
}

ir::ParamId BlockWriter::add(std::string name, ir::ManifoldKind manifold, bool all_fixed, Eigen::VectorXd initial) {
  // The mask needs the length, so it is read before `initial` is moved on.
  const auto dim = static_cast<std::size_t>(initial.size());
  ir::FixedMask fixed = all_fixed ? ir::FixedMask::all_fixed(dim) : ir::FixedMask::all_free();
  return add(std::move(name), manifold, std::move(fixed), std::move(initial));
}

ir::ParamId BlockWriter::add_pose(std::string name, bool all_fixed, const lumetra_core::Iso3& pose) {
  return add(std::move(name), ir::ManifoldKind::SE3, all_fixed, params::iso3_to_se3_dvec(pose));
}

ir::ParamId required_block(const std::optional<ir::ParamId>& id, std::string_view what) {
  if (!id) lumetra_core::fault("the description has no {} block", what);
  return *id;
}

const Eigen::VectorXd& SolvedBlocks::operator[](ir::ParamId id) const {
  // The returned reference points into the solution's storage, which must outlive it.
  if (id.value >= values_.size()) lumetra_core::fault("solution holds no block {}", id.debug());
  return values_[id.value];
}

error::Result<lumetra_core::Iso3> SolvedBlocks::pose(ir::ParamId id) const {
  return params::se3_dvec_to_iso3((*this)[id]);
}

error::Result<lumetra_core::Iso3> SolvedBlocks::pose(ir::ParamId id, bool fixed,
                                                     const lumetra_core::Iso3& initial) const {
  // Returns before any lookup, so the id is not checked for a fixed block.
  if (fixed) return initial;
  return pose(id);
}

}  // namespace lumetra_optim::problems
