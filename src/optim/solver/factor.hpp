// Factors: the residual of one residual block, as the solver layer evaluates it.
//
// A factor receives the current values of the block's parameter blocks in its slot
// order (one span per slot, each as long as the block's stored values) and writes its
// residual vector. It is evaluated twice per Jacobian evaluation: once in plain doubles
// for the residual values, once in dual numbers whose gradients the solver layer has
// seeded with the tangent coordinates of the free blocks, from which it reads the
// Jacobian rows. Both evaluations must perform the same operations so that their values
// agree.
//
// Factors hold their measurement data by value, keep no mutable state and are called
// concurrently from the worker threads; they report no errors (degenerate geometry is
// a residual value, a wrongly wired block list an internal fault).
#pragma once

#include <cstddef>
#include <span>

#include "optim/residuals/dual.hpp"

namespace lumetra_optim::solver {

// The parameter blocks of one residual block, in slot order.
template <class T>
using BlockList = std::span<const std::span<const T>>;

class SolverFactor {
 public:
  virtual ~SolverFactor() = default;

  // `residual` has the residual block's dimension.
  virtual void evaluate(BlockList<double> params, std::span<double> residual) const = 0;
  virtual void evaluate(BlockList<Dual> params, std::span<Dual> residual) const = 0;
};

}  // namespace lumetra_optim::solver
