#include "optim/solver/backend.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Step 2: one solver block per block name, in the description's order (a name given to
// two blocks names one solver block), with its manifold, fixed entries and bounds, then
// one per entry of the initial-value map that no block carries, in map order. Returns
// the solver block of each ParamId.
error::Result<std::vector<ProblemBuilder::BlockId>> add_param_blocks(const ir::ProblemIR& problem,
                                                                     const ValueMap& initial,
                                                                     const SolverComponents& components,
                                                                     ProblemBuilder& sp) {
  std::vector<ProblemBuilder::BlockId> block_of_param;
  block_of_param.reserve(problem.params.size());
  std::unordered_map<std::string_view, ProblemBuilder::BlockId> block_of_name;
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
    auto named = block_of_name.find(block.name);
    if (named == block_of_name.end()) {
      named = block_of_name.emplace(block.name, sp.add_block(block.name, it->second)).first;
    }
    const ProblemBuilder::BlockId id = named->second;
    block_of_param.push_back(id);
    if (block.manifold != ir::ManifoldKind::Euclidean) {
      if (block.fixed.is_empty()) {
        std::shared_ptr<const SolverManifold> manifold = components.manifold(block.manifold);
        if (!manifold) {
          lumetra_core::fault("no solver manifold for {} blocks", ir::debug_name(block.manifold));
        }
        sp.set_manifold(id, std::move(manifold));
      } else if (block.fixed.size() != block.dim) {
        // A retraction moves all stored values together; holding some of them would
        // leave the block off its manifold.
        return std::unexpected(invalid(fmt::format("nlls cannot partially fix {} manifold {}",
                                                   ir::debug_name(block.manifold), block.name)));
      }
      // Entirely fixed: no manifold; the fixed entries below keep the block as it is.
    }
    for (std::size_t index : block.fixed.indices()) sp.fix_entry(id, index);
    if (block.bounds) {
      for (const ir::Bound& b : *block.bounds) sp.set_bounds(id, b.index, b.lower, b.upper);
    }
  }
  for (const auto& [name, values] : initial) {
    if (!block_of_name.contains(name)) sp.add_block(name, values);
  }
  return block_of_param;
}

// Step 3: each residual block, in order, with its loss and its factor; consecutive
// residual blocks that the components evaluate together become one batch. With `keep`,
// records the first residual block of each unit in `firsts` and marks in `kept` each
// unit whose first residual block `keep` accepts.
std::optional<error::Error> add_residual_blocks(const ir::ProblemIR& problem,
                                                std::span<const ProblemBuilder::BlockId> block_of_param,
                                                const SolverComponents& components, ProblemBuilder& sp,
                                                const std::function<bool(const ir::ResidualBlock&)>& keep,
                                                std::vector<char>& kept, std::vector<std::size_t>& firsts) {
  std::vector<ProblemBuilder::BlockId> ids;
  const std::span<const ir::ResidualBlock> residuals(problem.residuals);
  for (std::size_t i = 0; i < residuals.size();) {
    const ir::ResidualBlock& rb = residuals[i];
    if (auto e = check_loss(rb.loss)) return e;
    if (keep) {
      kept.push_back(keep(rb) ? 1 : 0);
      firsts.push_back(i);
    }
    ids.clear();
    for (ir::ParamId id : rb.params) {
      if (id.value >= block_of_param.size()) lumetra_core::fault("residual block reads missing param {}", id.debug());
      ids.push_back(block_of_param[id.value]);
    }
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
  return std::nullopt;
}

// The solver-layer problem of a validated description and the solver block of each of
// its ParamIds.
struct CompiledDescription {
  CompiledProblem problem;
  std::vector<ProblemBuilder::BlockId> block_of_param;
  std::vector<char> kept_units;  // per unit, with a `keep` predicate
  std::vector<std::size_t> unit_first_block;  // likewise
};

error::Result<CompiledDescription> compile_description(
    const ir::ProblemIR& problem, const ValueMap& initial, const SolverComponents& components,
    const std::function<bool(const ir::ResidualBlock&)>& keep = {}) {
  ProblemBuilder sp;
  error::Result<std::vector<ProblemBuilder::BlockId>> block_of_param =
      add_param_blocks(problem, initial, components, sp);
  if (!block_of_param) return std::unexpected(std::move(block_of_param.error()));
  std::vector<char> kept;
  std::vector<std::size_t> firsts;
  if (auto e = add_residual_blocks(problem, *block_of_param, components, sp, keep, kept, firsts)) {
    return std::unexpected(std::move(*e));
  }
  return CompiledDescription{std::move(sp).compile(), std::move(*block_of_param), std::move(kept), std::move(firsts)};
}

// The last linearisation of a run, with the compiled problem it belongs to (moved in),
// the solution `values` and the residuals there.
std::shared_ptr<const Linearization> kept_linearization(CompiledDescription&& compiled, std::size_t residual_blocks,
                                                        LmOutcome& outcome, const Eigen::VectorXd& values,
                                                        Eigen::VectorXd residuals, double objective_divisor) {
  auto out = std::make_shared<Linearization>();
  out->objective_divisor = objective_divisor;
  out->block_of_param.assign(compiled.block_of_param.begin(), compiled.block_of_param.end());
  out->unit_first_block = std::move(compiled.unit_first_block);
  out->residual_blocks = residual_blocks;
  out->product_offset = std::move(outcome.products.offset);
  out->products = std::move(outcome.products.values);
  out->values = values;
  out->residuals = std::move(residuals);
  out->step = std::move(outcome.last_step);
  out->problem = std::make_shared<const CompiledProblem>(std::move(compiled.problem));
  return out;
}

}  // namespace

error::Result<CompiledProblem> NllsBackend::compile(const ir::ProblemIR& problem, const ValueMap& initial,
                                                    const SolverComponents& components) {
  error::Result<CompiledDescription> compiled = compile_description(problem, initial, components);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  return std::move(compiled->problem);
}

error::Result<BackendSolution> NllsBackend::solve(const ir::ProblemIR& problem,
                                                  const ValueMap& initial,
                                                  const BackendSolveOptions& options,
                                                  const SolverComponents& components) {
  if (auto valid = problem.validate(); !valid) return std::unexpected(valid.error());

  error::Result<CompiledDescription> compiled =
      compile_description(problem, initial, components, options.keep_products_of);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  const CompiledProblem& sp = compiled->problem;
  Eigen::VectorXd values = sp.initial_values();

  // Absent tolerances keep the loop's defaults.
  LmOptions lm_options;
  lm_options.abs_tol = options.abs_tol.value_or(lm_options.abs_tol);
  lm_options.rel_tol = options.rel_tol.value_or(lm_options.rel_tol);
  lm_options.min_cost = options.min_cost.value_or(lm_options.min_cost);
  lm_options.max_iters = options.max_iters;
  lm_options.verbosity = options.verbosity;
  lm_options.use_qr = options.use_qr;
  if (options.watch) {
    lm_options.watch = [&watch = options.watch](std::size_t num_iters, double previous_cost, double cost) {
      return watch(num_iters, 0.5 * previous_cost, 0.5 * cost);
    };
  }
  lm_options.keep_products = std::move(compiled->kept_units);

  std::size_t num_iters = 0;
  bool capped = false;
  bool stalled = false;
  std::optional<LmOutcome> linearised;  // a run that kept its products
  if (sp.num_free_columns() > 0) {
    error::Result<LmOutcome> outcome = run_lm(sp, std::move(values), lm_options);
    if (!outcome) return std::unexpected(outcome.error());
    values = std::move(outcome->values);
    num_iters = outcome->num_iters;
    capped = outcome->stop == LmStop::MaxIterations;
    // No step gained, or the run stopped on the change of its cost after a step that
    // took a raised damping: such a step is short by design, and its small gain says
    // nothing about how far the optimum is.
    const bool stopped_on_change = outcome->stop == LmStop::AbsoluteChange || outcome->stop == LmStop::RelativeChange;
    stalled = outcome->stop == LmStop::NoAcceptedStep || (stopped_on_change && outcome->last_attempt > 0);
    if (!lm_options.keep_products.empty() && num_iters > 0) linearised = std::move(*outcome);
  }

  BackendSolution solution;
  for (std::size_t b = 0; b < sp.num_blocks(); ++b) solution.params[sp.block(b).name] = sp.block_values(b, values);
  solution.blocks.reserve(compiled->block_of_param.size());
  for (ProblemBuilder::BlockId b : compiled->block_of_param) solution.blocks.push_back(sp.block_values(b, values));
  // The reported cost is recomputed at the returned values (no finiteness test: with
  // nothing free the initial cost is reported as it is).
  Eigen::VectorXd residuals;
  sp.evaluate_residuals(values, residuals);
  solution.report.final_cost = 0.5 * residuals.squaredNorm();
  solution.report.num_iters = num_iters;
  solution.report.capped = capped;
  solution.report.stalled = stalled;
  if (linearised) {
    solution.report.linearization.record =
        kept_linearization(std::move(*compiled), problem.residuals.size(), *linearised, values, std::move(residuals),
                           options.objective_divisor);
  }
  return solution;
}

}  // namespace lumetra_optim::solver
