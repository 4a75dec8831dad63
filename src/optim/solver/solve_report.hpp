// What a Levenberg–Marquardt solve reports besides its solution.
#pragma once

#include <cstddef>
#include <memory>

namespace lumetra_optim::solver {

struct Linearization;  // backend.hpp

// A solve's last linearisation as its report carries it (BackendSolveOptions::
// keep_products_of): shared and immutable, it travels with the result it belongs to.
// It is what the solve computed on the way, not what it reports: two reports that say
// the same are equal whatever they kept.
struct KeptLinearization {
  std::shared_ptr<const Linearization> record;

  bool operator==(const KeptLinearization&) const { return true; }
};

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
  // On request, the last linearisation (null otherwise, and for a solve that ran no
  // iteration).
  KeptLinearization linearization;

  bool operator==(const SolveReport&) const = default;
};

}  // namespace lumetra_optim::solver
