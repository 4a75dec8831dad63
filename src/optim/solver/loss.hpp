// Robust losses as the solver layer applies them.
//
// With s the squared norm of one residual block's raw residual and ρ′ the derivative of
// the loss at s, the block's residual values and its Jacobian rows are multiplied by
// √ρ′(s). Nothing else is corrected (no second-order term), so the normal equations
// of a robust problem are those of a reweighted least-squares problem with weight ρ′.
//
//   Huber, scale c:  ρ′ = 1 for s ≤ c², c / √s above   (quadratic core, linear tails)
//   Cauchy, scale c: ρ′ = 1 / (1 + s / c²)
//   Arctan, scale c: ρ′ = 1 / (1 + s² / c²)
#pragma once

#include <cmath>

#include "optim/ir.hpp"

namespace lumetra_optim::solver {

// ρ′(s) of a loss; 1 for no loss.
inline double loss_derivative(const ir::RobustLoss& loss, double s) {
  const double c = loss.scale;
  switch (loss.kind) {
    case ir::RobustLoss::Kind::None: return 1.0;
    case ir::RobustLoss::Kind::Huber: return s <= c * c ? 1.0 : c / std::sqrt(s);
    case ir::RobustLoss::Kind::Cauchy: return 1.0 / (1.0 + s / (c * c));
    case ir::RobustLoss::Kind::Arctan: return 1.0 / (1.0 + s * s / (c * c));
  }
  return 1.0;
}

// The factor √ρ′(s) that scales a block's residual values and Jacobian rows.
inline double loss_row_scale(const ir::RobustLoss& loss, double s) {
  if (loss.kind == ir::RobustLoss::Kind::None) return 1.0;
  return std::sqrt(loss_derivative(loss, s));
}

}  // namespace lumetra_optim::solver
