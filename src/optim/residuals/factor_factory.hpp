// The factory the backend compiles a problem description with: one solver factor per
// residual block and one manifold object per manifold block.
//
//   make_factor_adapter(factor)   the adapter of the block's factor kind, for the kernel
//                                 pair its camera description names, holding a copy of
//                                 the block's data; null when this build has no adapter
//                                 for the kind.
//   make_solver_manifold(kind)    the rigid-transform manifold (tangent 6) for SE3, the
//                                 unit-quaternion manifold (3) for SO3, the unit-vector
//                                 manifold (2) for S2; null for Euclidean.
//
// The factor kind and the camera model are looked at here, once per residual block;
// the objects returned never branch on them during an evaluation. Every object is
// immutable and safe to call from the solver's worker threads.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "optim/ir.hpp"
#include "optim/solver/factor.hpp"
#include "optim/solver/manifold.hpp"

namespace lumetra_optim::residuals {

std::unique_ptr<const solver::SolverFactor> make_factor_adapter(const ir::FactorKind& factor);

// The reprojection residual blocks at the front of `run` that form one view's batch
// (reprojection_batch.hpp): consecutive `ReprojPoint` blocks with the same parameter
// blocks, loss, camera and chain (robot pose included). Null, with nothing taken, when
// the first block is of another kind.
solver::FactorBatch make_factor_batch(std::span<const ir::ResidualBlock> run);

std::shared_ptr<const solver::SolverManifold> make_solver_manifold(ir::ManifoldKind kind);

}  // namespace lumetra_optim::residuals
