// Helpers the laser problem and pipeline tests share: the angle between two plane
// normals and solve options that run to convergence (and, through test_support.hpp,
// the text of a result's error).
#pragma once

#include <cmath>
#include <cstddef>

#include <Eigen/Core>

#include "optim/solver/backend.hpp"
#include "test_support.hpp"

namespace lumetra_test {

inline double angle_between(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// Tolerances that let a noise-free solve run to the exact solution.
inline lumetra_optim::solver::BackendSolveOptions tight(std::size_t iters = 100) {
  lumetra_optim::solver::BackendSolveOptions o;
  o.max_iters = iters;
  o.abs_tol = 1e-30;
  o.rel_tol = 1e-14;
  o.min_cost = 1e-30;
  return o;
}

}  // namespace lumetra_test
