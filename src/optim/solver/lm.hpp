// Levenberg–Marquardt iteration over a compiled solver problem.
//
// Minimises the cost c(x) = ‖r(x)‖², the squared norm of the stacked, loss-corrected
// residual vector (no factor ½ here; the backend halves it for its report), over the
// free tangent coordinates of the problem's parameter blocks.
//
// One outer iteration linearises once and then tries damped steps:
//
//   Js = J·D                       Jacobian with Jacobi column scaling D (fixed at k = 0)
//   A₀ = Jsᵀ·Js,  g = Jsᵀ·(−r)     formed once per iteration
//   (A₀ + λ·diag(clamp(A₀_jj)))·h = g,   dx = D·h
//   pred = hᵀ·(2g − A₀·h)          decrease predicted by the undamped linear model,
//                                  = ‖r‖² − ‖r + J·dx‖²
//   ρ = (c − c(x ⊞ dx)) / pred     gain ratio; the step is accepted when ρ > 0
//
// The damping update on acceptance is Nielsen's λ ← λ·max(1/3, 1 − (2ρ − 1)³) (see
// Madsen, Nielsen and Tingleff, "Methods for non-linear least squares problems", 2004):
// a step whose gain matches the model (ρ ≈ 1) cuts λ by three, ρ = ½ keeps it, a
// barely useful step doubles it. Unlike Nielsen's scheme, a rejected attempt always
// doubles λ (the factor does not grow with repeated rejections); 32 rejections in a row
// end the run, which then keeps the last accepted values. The diagonal damping is proportional to the curvature of each
// column, clamped into [1e-6, 1e32] so that flat directions are still damped and huge
// ones do not overflow.
//
// The damping strategy (λ and its updates) is kept apart from the loop, which owns the
// evaluation, the acceptance test and the stop rules.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "optim/error.hpp"
#include "optim/solver/linear.hpp"
#include "optim/solver/problem.hpp"

namespace lumetra_optim::solver {

inline constexpr double kInitialDamping = 1e-4;
// Damped attempts per outer iteration before the run gives up.
inline constexpr int kMaxDampingRetries = 32;

// λ and its updates.
class DampingStrategy {
 public:
  // λ: the damped system is A₀ with each diagonal entry j increased by
  // λ·min(1e32, max(1e-6, A₀_jj)) (damped_diagonal).
  double damping() const { return lambda_; }
  // A failed attempt: λ ← 2λ.
  void step_rejected() { lambda_ *= 2.0; }
  // An accepted step with gain ratio ρ > 0: λ ← λ·max(1/3, 1 − (2ρ − 1)³).
  void step_accepted(double rho) {
    const double t = 2.0 * rho - 1.0;
    lambda_ *= std::max(1.0 / 3.0, 1.0 - t * t * t);
  }

 private:
  double lambda_ = kInitialDamping;
};

// Jacobi column scaling of the first Jacobian: d_j = 1 / (1 + ‖J_j‖), 1 for an empty
// column. Scaling makes the damping independent of the units of each column. The loop
// reads the column norms off the normal equations (NormalEquations::jacobi_scaling);
// this form takes the Jacobian itself.
Eigen::VectorXd build_jacobi_scaling(const Jacobian& jacobian);

// Asked after every outer iteration that no stop rule ended, with the iterations done
// so far, the cost before that iteration's step and the cost after it (‖r‖²); false ends
// the run there. A caller that runs several refinements and keeps the best stops one
// that can no longer win.
using LmWatch = std::function<bool(std::size_t num_iters, double previous_cost, double cost)>;

struct LmOptions {
  double abs_tol = 1e-5;
  double rel_tol = 1e-5;
  double min_cost = 1e-10;
  std::size_t max_iters = 0;
  // 0 silent, 1 the stop notice, 2 and more also one progress line per accepted step.
  std::size_t verbosity = 0;
  bool use_qr = false;
  // Empty: the stop rules alone end the run.
  LmWatch watch;
  // Units whose products JᵤᵀJᵤ the run keeps (one mark per unit; empty: none), for
  // `LmOutcome::products`.
  std::vector<char> keep_products;
};

// Why a run ended (for tests and diagnostics; the report carries only the count).
enum class LmStop {
  NoIterations,    // max_iters was 0
  MinCost,         // cost below min_cost
  AbsoluteChange,  // |Δc| below abs_tol
  RelativeChange,  // |Δc| / c_prev below rel_tol
  MaxIterations,   // num_iters reached max_iters
  NoAcceptedStep,  // all damping retries of an iteration failed
  Watched,         // the caller's watch ended the run
};

struct LmOutcome {
  Eigen::VectorXd values;      // the current values at the end of the run
  std::size_t num_iters = 0;   // outer iterations entered
  double cost = 0.0;           // ‖r‖² at `values`
  double damping = 0.0;        // λ at the end of the run
  LmStop stop = LmStop::NoIterations;
  int last_attempt = 0;        // the attempt (0-based) that gave the last accepted step
  // With `LmOptions::keep_products`: the kept units' products of the last linearisation,
  // and the tangent step accepted after it, which led to `values` (empty when the last
  // linearisation was at `values`: no step followed it, or none was accepted).
  NormalEquations::KeptProducts products;
  Eigen::VectorXd last_step;
};

// Receives each output line without its newline.
using LineSink = std::function<void(std::string_view)>;

// Writes a line and a newline to the process's standard output (file descriptor 1) and
// flushes it at once, so that a line is never held back behind a long solve.
void write_stdout_line(std::string_view line);

// Runs the iteration from `values` on a compiled problem with at least one free
// column. The only failure is a non-finite initial cost: Numerical "nlls failed to
// converge". Before every outer iteration it asks `lumetra_core::check_interrupt()`,
// and the evaluations and linearisations inside one ask between their chunks (their
// parallel loops do), so an interrupt ends the run (as the `Interrupted` exception)
// within one chunk of residuals or one damped solve.
error::Result<LmOutcome> run_lm(const CompiledProblem& problem, Eigen::VectorXd values,
                                const LmOptions& options, const LineSink& sink = write_stdout_line);

}  // namespace lumetra_optim::solver
