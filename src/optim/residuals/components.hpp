// The library's own solver components: what the backend compiles a problem description
// with (optim/solver/backend.hpp). Every problem hands these to `solver::NllsBackend::solve`.
#pragma once

#include "optim/solver/backend.hpp"

namespace lumetra_optim::residuals {

// The solver layer's rigid-transform, unit-quaternion and unit-vector manifolds and the
// factor adapters of every residual family, with the batches of reprojection points.
const solver::SolverComponents& nlls_components();

}  // namespace lumetra_optim::residuals
