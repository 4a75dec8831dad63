// Both slots of the library's components forward to the factory
// (optim/residuals/factor_factory.hpp), which holds the adapters (reprojection, laser
// line, laser plane, robot-pose prior) and the rigid-transform, unit-quaternion and
// unit-vector manifolds. A family the factory does not provide yet answers null, which
// the backend reports as an internal fault naming the missing kind (a validated
// description never reaches a solve without them once the library is complete).
#include "optim/residuals/components.hpp"

#include "optim/residuals/factor_factory.hpp"

namespace lumetra_optim::residuals {

namespace {

class NllsComponents final : public solver::SolverComponents {
 public:
  std::shared_ptr<const solver::SolverManifold> manifold(ir::ManifoldKind kind) const override {
    return make_solver_manifold(kind);
  }
  std::unique_ptr<const solver::SolverFactor> factor(const ir::FactorKind& factor) const override {
    return make_factor_adapter(factor);
  }
  Batch batch(std::span<const ir::ResidualBlock> run) const override { return make_factor_batch(run); }
};

}  // namespace

const solver::SolverComponents& nlls_components() {
  static const NllsComponents components;
  return components;
}

}  // namespace lumetra_optim::residuals
