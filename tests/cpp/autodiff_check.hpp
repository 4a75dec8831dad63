// Test helpers: evaluate a scalar-generic function of a flat parameter vector in
// plain doubles, in dual numbers (one seed per parameter) and by central finite
// differences, so every autodiff Jacobian can be checked against numbers.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "optim/autodiff/dual.hpp"

namespace lumetra_test {

using lumetra_optim::autodiff::Dual;

struct DualEval {
  std::vector<double> values;
  Eigen::MatrixXd jacobian;  // rows: outputs, columns: parameters
};

// f: generic callable taking std::vector<T> and returning std::vector<T>.
template <class F>
std::vector<double> eval_plain(F&& f, const std::vector<double>& x) {
  return f(x);
}

template <class F>
DualEval eval_dual(F&& f, const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<Dual> xd;
  for (int i = 0; i < n; ++i) xd.push_back(Dual::variable(x[i], n, i));
  const std::vector<Dual> out = f(xd);
  DualEval r;
  r.jacobian.resize(static_cast<Eigen::Index>(out.size()), n);
  for (std::size_t k = 0; k < out.size(); ++k) {
    r.values.push_back(out[k].value());
    for (int i = 0; i < n; ++i) r.jacobian(static_cast<Eigen::Index>(k), i) = out[k].d(i);
  }
  return r;
}

// Central differences with a step relative to each parameter's magnitude.
template <class F>
Eigen::MatrixXd central_differences(F&& f, const std::vector<double>& x, double rel_step = 1e-6) {
  const std::vector<double> f0 = f(x);
  Eigen::MatrixXd j(static_cast<Eigen::Index>(f0.size()), static_cast<Eigen::Index>(x.size()));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double h = rel_step * std::max(1.0, std::abs(x[i]));
    std::vector<double> xp = x, xm = x;
    xp[i] += h;
    xm[i] -= h;
    const std::vector<double> fp = f(xp), fm = f(xm);
    for (std::size_t k = 0; k < f0.size(); ++k) {
      j(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(i)) = (fp[k] - fm[k]) / (2.0 * h);
    }
  }
  return j;
}

inline bool bit_equal(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Plain and dual values agree bit for bit, and the dual Jacobian matches central
// differences to `tol` relative to the Jacobian's scale.
template <class F>
void expect_autodiff_consistent(F&& f, const std::vector<double>& x, double tol, const std::string& what) {
  SCOPED_TRACE(what);
  const std::vector<double> plain = eval_plain(f, x);
  const DualEval dual = eval_dual(f, x);
  ASSERT_EQ(plain.size(), dual.values.size());
  for (std::size_t k = 0; k < plain.size(); ++k) {
    EXPECT_TRUE(bit_equal(plain[k], dual.values[k])) << "output " << k << ": " << plain[k] << " vs " << dual.values[k];
  }
  const Eigen::MatrixXd fd = central_differences(f, x);
  const double scale = std::max(1.0, fd.cwiseAbs().maxCoeff());
  const double err = (dual.jacobian - fd).cwiseAbs().maxCoeff();
  EXPECT_LE(err, tol * scale) << "dual:\n" << dual.jacobian << "\nfinite differences:\n" << fd;
}

}  // namespace lumetra_test
