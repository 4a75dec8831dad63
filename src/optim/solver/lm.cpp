/*
 * Runs a damped Gauss-Newton loop that lowers the squared norm of the residuals until a stop rule
 * is met. Each iteration linearises once at the current values, then solves the same scaled system
 * under successive dampings until a trial point lowers the cost. Only an accepted trial replaces
 * the values and cost, so running out of retries still returns the best point reached. The damping
 * strategy lives across iterations, carrying its state from one to the next.
 */
#include "optim/solver/lm.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "core/numfmt.hpp"

namespace lumetra_optim::solver {

using lumetra_core::numfmt::Num;

// Expects compressed row-major storage, since the outer index is walked by row and the inner one
// gives the column. A column holding 3 and 4 sums to 25 and gets 1 / (1 + 5) = 1/6; an empty
// column gets 1, so nothing divides by zero.
Eigen::VectorXd build_jacobi_scaling(const Jacobian& jacobian) {
  Eigen::VectorXd sq = Eigen::VectorXd::Zero(jacobian.cols());
  const int* outer = jacobian.outerIndexPtr();
  const int* inner = jacobian.innerIndexPtr();
  const double* v = jacobian.valuePtr();
  for (Eigen::Index row = 0; row < jacobian.rows(); ++row) {
    for (int k = outer[row]; k < outer[row + 1]; ++k) sq[inner[k]] += v[k] * v[k];
  }
  Eigen::VectorXd d(jacobian.cols());
  for (Eigen::Index j = 0; j < d.size(); ++j) d[j] = 1.0 / (1.0 + std::sqrt(sq[j]));
  return d;
}

void write_stdout_line(std::string_view line) {
  // The newline joins the text before a single write, and the flush makes the line appear at once
  // even when stdout is a pipe.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

bool all_finite(const Eigen::VectorXd& v) {
  for (Eigen::Index i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// The stop rule that an accepted step from cost `c_prev` to `cost` meets, if any: the
// cost below its floor, or a change below the absolute or the relative tolerance.
std::optional<LmStop> settled_stop(const LmOptions& options, double c_prev, double cost) {
  const double change = std::abs(c_prev - cost);
  if (cost < options.min_cost) return LmStop::MinCost;
  if (change < options.abs_tol) return LmStop::AbsoluteChange;
  // The guard avoids dividing by a zero previous cost.
  if (c_prev > 0.0 && change / c_prev < options.rel_tol) return LmStop::RelativeChange;
  return std::nullopt;
}

}  // namespace

error::Result<LmOutcome> run_lm(const CompiledProblem& problem, Eigen::VectorXd values,
                                const LmOptions& options, const LineSink& sink) {
  const int n = problem.num_free_columns();
  if (n <= 0) lumetra_core::fault("Levenberg-Marquardt run on a problem without free columns");

  Eigen::VectorXd residuals;
  problem.evaluate_residuals(values, residuals);
  double cost = residuals.squaredNorm();
  // Every later gain is measured against this cost, so a non-finite start is an error rather than
  // something to iterate from.
  if (!std::isfinite(cost)) return std::unexpected(error::Error::numerical("nlls failed to converge"));

  LmOutcome out;
  if (options.max_iters == 0) {
    out.values = std::move(values);
    out.cost = cost;
    out.damping = kInitialDamping;
    out.stop = LmStop::NoIterations;
    return out;
  }

  DampingStrategy strategy;
  NormalEquations normal(problem, options.use_qr);
  const bool keep = !options.keep_products.empty();
  if (keep) normal.keep_products(options.keep_products);
  Eigen::VectorXd column_scale;  // D, set from the first Jacobian and then kept
  Eigen::VectorXd trial_residuals;
  std::size_t num_iters = 0;
  LmStop stop = LmStop::MaxIterations;
  int last_attempt = 0;

  for (std::size_t k = 0; k < options.max_iters; ++k) {
    lumetra_core::check_interrupt();
    const double c_prev = cost;
    normal.linearize(values, residuals);
    // Emptied at each linearisation, so a non-empty last step always belongs to the products kept
    // from that same linearisation.
    if (keep) out.last_step.resize(0);
    // Must precede the first `scale`.
    if (k == 0) column_scale = normal.jacobi_scaling();
    normal.scale(column_scale);
    const Eigen::VectorXd& g = normal.g();
    const double c = residuals.squaredNorm();
    num_iters = k + 1;

    bool accepted = false;
    for (int attempt = 0; attempt < kMaxDampingRetries; ++attempt) {
      std::optional<Eigen::VectorXd> h = normal.solve_damped(strategy.damping());
      if (!h) {
        strategy.step_rejected();
        continue;
      }
      // The solve works in scaled columns; multiplying by D turns h back into a step in the
      // problem's own columns.
      const Eigen::VectorXd dx = column_scale.cwiseProduct(*h);
      if (!all_finite(dx)) {
        strategy.step_rejected();
        continue;
      }
      Eigen::VectorXd trial = problem.apply_step(values, dx);
      problem.evaluate_residuals(trial, trial_residuals);
      const double c_new = trial_residuals.squaredNorm();
      // The model's prediction uses the unclamped step h, even when the bounds moved
      // the trial point.
      const Eigen::VectorXd a0h = normal.multiply(*h);
      // The cost is the full squared norm, without a factor of one half, hence 2g. With J = 1, r =
      // -2 and D = 1, g = 2 and A₀ = 1; an undamped h = 2 predicts 2·(4 - 2) = 4, exactly the drop
      // from 4 to 0, so rho is 1.
      const double pred = h->dot(2.0 * g - a0h);
      const double rho = (c - c_new) / pred;
      // Written as a negated conjunction so that a NaN in any term also rejects the step.
      if (!(std::isfinite(c_new) && pred > 0.0 && std::isfinite(rho) && rho > 0.0)) {
        strategy.step_rejected();
        continue;
      }

      values = std::move(trial);
      if (keep) out.last_step = dx;
      cost = c_new;
      strategy.step_accepted(rho);
      accepted = true;
      last_attempt = attempt;
      if (options.verbosity >= 2) {
        sink(fmt::format("nlls lm iter={} attempt={} error={:.6e} rho={:.3e} damping={:.3e}", k,
                         attempt, Num{c_new}, Num{rho}, Num{strategy.damping()}));
      }
      break;
    }

    if (!accepted) {
      if (options.verbosity >= 1) {
        sink(fmt::format("nlls lm stopped: no accepted step after {} damping retries",
                         kMaxDampingRetries));
      }
      stop = LmStop::NoAcceptedStep;
      break;
    }
    if (const std::optional<LmStop> settled = settled_stop(options, c_prev, cost)) {
      stop = *settled;
      break;
    }
    stop = LmStop::MaxIterations;
    // Asked only when another iteration would follow and no tolerance has been met; returning
    // false ends the run with the accepted step kept.
    if (options.watch && k + 1 < options.max_iters && !options.watch(num_iters, c_prev, cost)) {
      stop = LmStop::Watched;
      break;
    }
  }

  out.values = std::move(values);
  // Includes a final iteration whose attempts all failed, whereas `last_attempt` still refers to
  // the latest accepted step.
  out.num_iters = num_iters;
  out.cost = cost;
  out.damping = strategy.damping();
  out.stop = stop;
  out.last_attempt = last_attempt;
  // These products were formed before the last accepted step, so they describe the point it
  // started from, not the returned values.
  if (keep) out.products = normal.take_kept_products();
  return out;
}

}  // namespace lumetra_optim::solver
