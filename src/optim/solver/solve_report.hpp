// What a Levenberg–Marquardt solve reports besides its solution.
#pragma once

#include <cstddef>

namespace lumetra_optim::solver {

struct SolveReport {
  // One half of the squared norm of the loss-corrected residual vector at the
  // returned values.
  double final_cost = 0.0;
  // Outer iterations entered.
  std::size_t num_iters = 0;
  // The run ended by using its whole iteration cap, no stop rule having fired: more
  // iterations may have gained more. The library's own; no payload carries it.
  bool capped = false;
  // The run ended in an iteration where no damped step lowered the cost, or stopped on
  // the change of its cost after a step that took a raised damping (not written into
  // exports): it may have ended short of the optimum, and a caller may start again
  // from elsewhere.
  bool stalled = false;

  bool operator==(const SolveReport&) const = default;
};

}  // namespace lumetra_optim::solver
