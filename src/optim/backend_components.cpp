// The library's own solver components: the manifold of each manifold kind and the
// factor adapter of each residual block.
//
// This is the one place where the backend meets the adapter module. The factor
// adapters (reprojection, laser line, laser plane, robot-pose prior) and the rigid-
// transform, unit-quaternion and unit-vector manifolds plug in here; until a family is
// provided its slot answers null, which the backend reports as an internal fault naming
// the missing kind (a validated description never reaches a solve without them once
// the library is complete).
#include "optim/backend.hpp"

namespace lumetra_optim::backend {

namespace {

class NllsComponents final : public SolverComponents {
 public:
  std::shared_ptr<const solver::SolverManifold> manifold(ir::ManifoldKind) const override {
    return nullptr;
  }
  std::unique_ptr<const solver::SolverFactor> factor(const ir::FactorKind&) const override {
    return nullptr;
  }
};

}  // namespace

const SolverComponents& nlls_components() {
  static const NllsComponents components;
  return components;
}

}  // namespace lumetra_optim::backend
