#include "optim/solver/backend.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "optim/solver/lm.hpp"

namespace lumetra_optim::solver {

namespace {

error::Error invalid(std::string reason) { return error::Error::invalid_input(std::move(reason)); }

// Huber, Cauchy and Arctan need a positive scale; `!(scale > 0)` also rejects NaN.
std::optional<error::Error> check_loss(const ir::RobustLoss& loss) {
  if (loss.kind == ir::RobustLoss::Kind::None || loss.scale > 0.0) return std::nullopt;
  return invalid(fmt::format("{} scale must be positive", ir::debug_name(loss.kind)));
}

}  // namespace

error::Result<CompiledProblem> NllsBackend::compile(const ir::ProblemIR& problem, const ValueMap& initial,
                                                    const SolverComponents& components) {
  ProblemBuilder sp;

  std::vector<ProblemBuilder::BlockId> id_of_param;
  id_of_param.reserve(problem.params.size());
  for (const ir::ParamBlock& block : problem.params) {
    auto it = initial.find(block.name);
    if (it == initial.end()) {
      return std::unexpected(invalid(fmt::format("initial values missing parameter {} (id {})",
                                                 block.name, block.id.debug())));
    }
    if (static_cast<std::size_t>(it->second.size()) != block.dim) {
      return std::unexpected(invalid(fmt::format("initial dimension mismatch for {}: expected {}, got {}",
                                                 block.name, block.dim, it->second.size())));
    }
    id_of_param.push_back(sp.declare_block(block.name));
    if (block.manifold != ir::ManifoldKind::Euclidean) {
      if (block.fixed.is_empty()) {
        std::shared_ptr<const SolverManifold> manifold = components.manifold(block.manifold);
        if (!manifold) {
          lumetra_core::fault("no solver manifold for {} blocks", ir::debug_name(block.manifold));
        }
        sp.set_manifold(block.name, std::move(manifold));
      } else if (block.fixed.size() != block.dim) {
        // A retraction moves all stored values together; holding some of them would
        // leave the block off its manifold.
        return std::unexpected(invalid(fmt::format("nlls cannot partially fix {} manifold {}",
                                                   ir::debug_name(block.manifold), block.name)));
      }
      // Entirely fixed: no manifold; the fixed entries below keep the block as it is.
    }
    for (std::size_t index : block.fixed.indices()) sp.fix_entry(block.name, index);
    if (block.bounds) {
      for (const ir::Bound& b : *block.bounds) sp.set_bounds(block.name, b.index, b.lower, b.upper);
    }
  }

  std::vector<ProblemBuilder::BlockId> ids;
  const std::span<const ir::ResidualBlock> residuals(problem.residuals);
  for (std::size_t i = 0; i < residuals.size();) {
    const ir::ResidualBlock& rb = residuals[i];
    if (auto e = check_loss(rb.loss)) return std::unexpected(std::move(*e));
    ids.clear();
    for (ir::ParamId id : rb.params) ids.push_back(id_of_param.at(id.value));
    // A batch's blocks share the first block's loss (the components batch no others).
    SolverComponents::Batch batch = components.batch(residuals.subspan(i));
    if (batch.factor && batch.taken > 0) {
      sp.add_batch(ids, std::move(batch.factor), rb.loss);
      i += batch.taken;
      continue;
    }
    std::unique_ptr<const SolverFactor> factor = components.factor(rb.factor);
    if (!factor) lumetra_core::fault("no factor adapter for {} residual blocks", rb.factor.name());
    sp.add_residual_block(rb.residual_dim, ids, std::move(factor), rb.loss);
    ++i;
  }

  return std::move(sp).compile(initial);
}

error::Result<BackendSolution> NllsBackend::solve(const ir::ProblemIR& problem,
                                                  const ValueMap& initial,
                                                  const BackendSolveOptions& options,
                                                  const SolverComponents& components) {
  if (auto valid = problem.validate(); !valid) return std::unexpected(valid.error());

  error::Result<CompiledProblem> compiled = compile(problem, initial, components);
  if (!compiled) return std::unexpected(compiled.error());
  const CompiledProblem& sp = *compiled;
  Eigen::VectorXd values = sp.initial_values();

  // Absent tolerances keep the loop's defaults.
  LmOptions lm_options;
  lm_options.abs_tol = options.abs_tol.value_or(lm_options.abs_tol);
  lm_options.rel_tol = options.rel_tol.value_or(lm_options.rel_tol);
  lm_options.min_cost = options.min_cost.value_or(lm_options.min_cost);
  lm_options.max_iters = options.max_iters;
  lm_options.verbosity = options.verbosity;
  lm_options.use_qr = options.use_qr;

  std::size_t num_iters = 0;
  if (sp.num_free_columns() > 0) {
    error::Result<LmOutcome> outcome = run_lm(sp, std::move(values), lm_options);
    if (!outcome) return std::unexpected(outcome.error());
    values = std::move(outcome->values);
    num_iters = outcome->num_iters;
  }

  BackendSolution solution;
  solution.params = sp.params_from_blocks(values);
  // The reported cost is recomputed at the returned values (no finiteness test: with
  // nothing free the initial cost is reported as it is).
  Eigen::VectorXd residuals;
  sp.evaluate_residuals(values, residuals);
  solution.report.final_cost = 0.5 * residuals.squaredNorm();
  solution.report.num_iters = num_iters;
  return solution;
}

}  // namespace lumetra_optim::solver
