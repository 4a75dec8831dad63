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
#include "optim/residuals/reprojection_batch.hpp"
#include "optim/solver/pose_manifolds.hpp"
#include "optim/solver/unit_vector.hpp"

namespace lumetra_optim::residuals {

std::unique_ptr<const solver::SolverFactor> make_factor_adapter(const ir::FactorKind& factor) {
  return std::visit([](const auto& f) { return make_adapter(f); }, factor.value);
}

solver::FactorBatch make_factor_batch(std::span<const ir::ResidualBlock> run) {
  if (run.empty()) return {};
  const ir::ResidualBlock& head = run.front();
  const auto* first = std::get_if<ir::ReprojPoint>(&head.factor.value);
  if (first == nullptr || head.residual_dim != ir::ReprojPoint::kResidualDim) return {};
  std::vector<ReprojMeasurement> points;
  for (const ir::ResidualBlock& rb : run) {
    const auto* f = std::get_if<ir::ReprojPoint>(&rb.factor.value);
    if (f == nullptr || rb.residual_dim != head.residual_dim || rb.params != head.params || !(rb.loss == head.loss) ||
        !(f->camera == first->camera) || !(f->chain == first->chain)) {
      break;
    }
    points.push_back({{f->target_point[0], f->target_point[1], f->target_point[2]}, {f->pixel[0], f->pixel[1]}, f->weight});
  }
  solver::FactorBatch out;
  out.taken = points.size();
  out.factor = ir::visit_model(first->camera.distortion, [&]<class M>() -> std::unique_ptr<const solver::BatchFactor> {
    using D = KernelFor<M>;
    if (first->camera.tilted_sensor) {
      return std::make_unique<const NllsReprojBatch<D, Scheimpflug2Kernel>>(
          first->chain, std::move(points));
    }
    return std::make_unique<const NllsReprojBatch<D, IdentitySensorKernel>>(
        first->chain, std::move(points));
  });
  return out;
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
      return std::make_shared<const solver::UnitVector3Manifold>();
  }
  lumetra_core::fault("no solver manifold for manifold kind {}", static_cast<int>(kind));
}

}  // namespace lumetra_optim::residuals
