// Every camera adapter is instantiated here, and with them the kernels' small local
// duals (eval_chained). After inlining, GCC's array-bounds pass flags the
// padded-gradient loops of those duals with a subscript of -1 on paths where the
// lengths make the loops empty; the reads cannot happen, so the warning is silenced
// for this file only.
#pragma GCC diagnostic ignored "-Warray-bounds"

#include "optim/residuals/factor_factory.hpp"

#include <variant>

#include "core/fault.hpp"
#include "optim/residuals/adapter.hpp"
#include "optim/residuals/adapter_laser.hpp"
#include "optim/solver/pose_manifolds.hpp"
#include "optim/solver/unit_vector.hpp"

namespace lumetra_optim::backend {

std::unique_ptr<const solver::SolverFactor> make_factor_adapter(const ir::FactorKind& factor) {
  return std::visit([](const auto& f) { return nlls_backend::make_adapter(f); }, factor.value);
}

std::shared_ptr<const solver::SolverManifold> make_solver_manifold(ir::ManifoldKind kind) {
  switch (kind) {
    case ir::ManifoldKind::Euclidean:
      return nullptr;
    case ir::ManifoldKind::SE3:
      return std::make_shared<const solver::Se3Manifold>();
    case ir::ManifoldKind::SO3:
      return std::make_shared<const solver::So3Manifold>();
    case ir::ManifoldKind::S2:
      return std::make_shared<const nlls_manifolds::UnitVector3Manifold>();
  }
  lumetra_core::fault("no solver manifold for manifold kind {}", static_cast<int>(kind));
}

}  // namespace lumetra_optim::backend
