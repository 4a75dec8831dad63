/*
 * Sums up measurement weights and uses their mean to rescale a problem around its solve. The `add`
 * overloads feed one running sum and count, from which the mean and the all-zero test are read.
 * `solve_with_weights` refuses all-zero weights, divides each residual block and its loss by the
 * mean, runs the backend, and scales the costs it hands back up again.
 */
#include "optim/problems/point_weights.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

namespace lumetra_optim::problems {

void PointWeights::add(const lumetra_core::CorrespondenceView& obs) {
  const std::size_t points = std::min(obs.points_3d.size(), obs.points_2d.size());
  for (std::size_t k = 0; k < points; ++k) sum_ += obs.weight(k);
  count_ += points;
}

void PointWeights::add(const std::vector<std::optional<lumetra_core::CorrespondenceView>>& slots) {
  for (const auto& slot : slots) {
    if (slot) add(*slot);
  }
}

void PointWeights::add(std::span<const double> weights, std::size_t count) {
  // Weights missing from the end count as 1, so {0.5} with a count of 3 adds 2.5.
  for (std::size_t k = 0; k < count; ++k) sum_ += k < weights.size() ? weights[k] : 1.0;
  count_ += count;
}

void PointWeights::add(const PointWeights& other) {
  sum_ += other.sum_;
  count_ += other.count_;
}

ir::RobustLoss divided_loss(ir::RobustLoss loss, double c) {
  switch (loss.kind) {
    case ir::RobustLoss::Kind::None: break;
    case ir::RobustLoss::Kind::Huber:
    // With c = 4, a Huber or Cauchy scale of 2 becomes 1, whereas an Arctan scale of 2 becomes
    // 0.5.
    case ir::RobustLoss::Kind::Cauchy: loss.scale /= std::sqrt(c); break;
    case ir::RobustLoss::Kind::Arctan: loss.scale /= c; break;
  }
  return loss;
}

std::optional<error::Error> check_not_all_zero(const PointWeights& weights) {
  if (weights.all_zero()) return error::Error::insufficient_data(1, 0);
  return std::nullopt;
}

namespace {

// Divides the cost of `problem` by c, every term alike.
void divide_objective(ir::ProblemIR& problem, double c) {
  const double root = std::sqrt(c);
  for (ir::ResidualBlock& block : problem.residuals) {
    std::visit(
        [&](auto& f) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, ir::Se3TangentPrior>) {
            // These weights enter the residual unsquared, so the root is what divides the squared
            // norm by c; dividing by c itself would weaken the prior against the measurements.
            for (double& w : f.weights) w /= root;
          } else {
            f.weight /= c;
          }
        },
        block.factor.value);
    block.loss = divided_loss(block.loss, c);
  }
}

}  // namespace

error::Result<solver::BackendSolution> solve_with_weights(ir::ProblemIR& problem, const solver::ValueMap& initial,
                                                          const PointWeights& weights,
                                                          const solver::BackendSolveOptions& options,
                                                          const solver::SolverComponents& components) {
  // Must come before the division: all-zero weights would make the mean 0.
  if (auto e = check_not_all_zero(weights)) return std::unexpected(std::move(*e));
  const double c = weights.mean();
  if (c == 1.0) return solver::NllsBackend::solve(problem, initial, options, components);
  divide_objective(problem, c);
  solver::BackendSolveOptions divided = options;
  divided.objective_divisor = c;
  // Wrapped only when set, since a wrapper around an empty watch would itself count as set and
  // then call nothing. Holding `options.watch` by reference works because `options` outlives the
  // solve call below.
  if (options.watch) {
    // The watch reads the costs in the caller's scale, as the report gives them.
    divided.watch = [&watch = options.watch, c](std::size_t num_iters, double previous_cost, double cost) {
      return watch(num_iters, previous_cost * c, cost * c);
    };
  }
  error::Result<solver::BackendSolution> solved = solver::NllsBackend::solve(problem, initial, divided, components);
  // A failed solve has no report to scale. With c = 4, a backend cost of 3 is reported as 12.
  if (solved) solved->report.final_cost *= c;
  return solved;
}

}  // namespace lumetra_optim::problems
