// Helpers the laser problem and pipeline tests share: the angle between two plane
// normals, solve options that run to convergence, and the text of an expected failure.
#pragma once

#include <cmath>
#include <cstddef>
#include <string>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "optim/solver/backend.hpp"

namespace lumetra_test {

inline double angle_between(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// Tolerances that let a noise-free solve run to the exact solution.
inline lumetra_optim::backend::BackendSolveOptions tight(std::size_t iters = 100) {
  lumetra_optim::backend::BackendSolveOptions o;
  o.max_iters = iters;
  o.abs_tol = 1e-30;
  o.rel_tol = 1e-14;
  o.min_cost = 1e-30;
  return o;
}

// The display text of a result that must be a failure (empty, with a test failure, if
// it is not).
std::string error_text(const auto& result) {
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error().to_string();
}

}  // namespace lumetra_test
