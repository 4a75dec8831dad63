/*
 * Builds, damps and solves the normal equations of a sparse least-squares problem. The constructor
 * fixes the matrix pattern and looks up where each product of two Jacobian entries lands, so
 * compute only adds numbers into existing slots. The matrix holds its lower triangle alone, with
 * the diagonal first in each column, and the damping step relies on that order. DampedSolver
 * analyses the pattern at its first solve and reuses that analysis, so later matrices must keep
 * the same pattern.
 */
#include "optim/solver_linear.hpp"

#include <algorithm>
#include <map>

#include "core/fault.hpp"

namespace lumetra_optim::solver {

using lumetra_core::fault;

NormalEquations::NormalEquations(const SolverProblem& problem) : problem_(problem) {
  if (!problem.has_jacobian_structure()) {
    fault("normal equations requested before the Jacobian structure was built");
  }
  const int n = problem.num_free_columns();

  // One table per distinct column set; the blocks of one view typically share theirs.
  std::map<std::vector<int>, int> table_ids;
  // These point at the map's keys, which stay put because std::map does not move its nodes when
  // others are inserted.
  std::vector<const std::vector<int>*> table_columns;
  table_of_residual_.resize(problem.num_residual_blocks());
  for (std::size_t i = 0; i < problem.num_residual_blocks(); ++i) {
    const std::vector<int>& cols = problem.residual(i).global_columns;
    auto [it, inserted] = table_ids.try_emplace(cols, static_cast<int>(table_columns.size()));
    if (inserted) table_columns.push_back(&it->first);
    table_of_residual_[i] = it->second;
  }

  std::vector<Eigen::Triplet<double, int>> triplets;
  for (const std::vector<int>* cols : table_columns) {
    for (std::size_t t1 = 0; t1 < cols->size(); ++t1) {
      for (std::size_t t2 = t1; t2 < cols->size(); ++t2) {
        // Row t2 and column t1 with t2 >= t1 give the lower triangle only if the column set
        // ascends: {2, 5} yields (2,2), (5,2), (5,5). A descending pair would store an entry above
        // the diagonal, which the diagonal check below rejects.
        triplets.emplace_back((*cols)[t2], (*cols)[t1], 0.0);
      }
    }
  }
  // Gives a column that no residual touches a diagonal slot too, since damping writes there;
  // setFromTriplets merges the duplicates.
  for (int j = 0; j < n; ++j) triplets.emplace_back(j, j, 0.0);
  a0_.resize(n, n);
  a0_.setFromTriplets(triplets.begin(), triplets.end());
  a0_.makeCompressed();
  std::fill_n(a0_.valuePtr(), a0_.nonZeros(), 0.0);

  const int* outer = a0_.outerIndexPtr();
  const int* inner = a0_.innerIndexPtr();
  // Binary search for the entry's index in the value array; it needs the ascending row indices
  // that setFromTriplets leaves in each column.
  auto position = [&](int row, int col) {
    const int* first = inner + outer[col];
    const int* last = inner + outer[col + 1];
    const int* it = std::lower_bound(first, last, row);
    if (it == last || *it != row) fault("normal matrix pattern misses ({}, {})", row, col);
    return static_cast<int>(it - inner);
  };
  for (int j = 0; j < n; ++j) {
    if (outer[j] == outer[j + 1] || inner[outer[j]] != j) {
      fault("normal matrix column {} does not start with its diagonal", j);
    }
  }
  tables_.resize(table_columns.size());
  for (std::size_t t = 0; t < table_columns.size(); ++t) {
    const std::vector<int>& cols = *table_columns[t];
    std::vector<int>& table = tables_[t];
    table.reserve(cols.size() * (cols.size() + 1) / 2);
    // Must visit the pairs in the same order as the accumulation in compute, which walks the table
    // with a running index.
    for (std::size_t t1 = 0; t1 < cols.size(); ++t1) {
      for (std::size_t t2 = t1; t2 < cols.size(); ++t2) table.push_back(position(cols[t2], cols[t1]));
    }
  }
  g_ = Eigen::VectorXd::Zero(n);
}

// With S the column scales, accumulates the lower triangle of (JS)ᵀ(JS) and the right-hand side
// −(JS)ᵀr, one Jacobian row at a time.
void NormalEquations::compute(const Jacobian& jacobian, const Eigen::VectorXd& column_scale,
                              const Eigen::VectorXd& residuals) {
  const int n = problem_.num_free_columns();
  if (column_scale.size() != n || jacobian.cols() != n ||
      residuals.size() != static_cast<Eigen::Index>(problem_.num_residuals())) {
    fault("normal equations: sizes do not match the problem");
  }
  double* a = a0_.valuePtr();
  std::fill_n(a, a0_.nonZeros(), 0.0);
  g_.setZero();
  const int* outer = jacobian.outerIndexPtr();
  const double* jv = jacobian.valuePtr();
  std::vector<double> scaled;
  for (std::size_t i = 0; i < problem_.num_residual_blocks(); ++i) {
    const SolverResidual& r = problem_.residual(i);
    const std::vector<int>& cols = r.global_columns;
    const std::vector<int>& table = tables_[static_cast<std::size_t>(table_of_residual_[i])];
    const std::size_t m = cols.size();
    scaled.resize(m);
    for (std::size_t k = 0; k < r.dim; ++k) {
      const std::size_t row = r.row_offset + k;
      // The outer index is taken by row, so the Jacobian is stored row-major, its values in the
      // order of the block's global_columns.
      const double* v = jv + outer[row];
      const double minus_r = -residuals[static_cast<Eigen::Index>(row)];
      for (std::size_t t = 0; t < m; ++t) {
        scaled[t] = v[t] * column_scale[cols[t]];
        g_[cols[t]] += scaled[t] * minus_r;
      }
      std::size_t idx = 0;
      for (std::size_t t1 = 0; t1 < m; ++t1) {
        const double s1 = scaled[t1];
        for (std::size_t t2 = t1; t2 < m; ++t2) a[table[idx++]] += s1 * scaled[t2];
      }
    }
  }
}

// Returns a copy with lambda times the clamped diagonal added, leaving the input reusable for
// another lambda. With lambda 0.1, a diagonal of 4 becomes 4.4, and a zero one becomes 1e-7
// instead of staying zero.
SparseMatrix damped_normal_matrix(const SparseMatrix& a0_lower, double lambda) {
  SparseMatrix a = a0_lower;
  const int* outer = a.outerIndexPtr();
  const int* inner = a.innerIndexPtr();
  double* v = a.valuePtr();
  for (int j = 0; j < a.cols(); ++j) {
    if (outer[j] == outer[j + 1] || inner[outer[j]] != j) {
      fault("normal matrix column {} has no structural diagonal", j);
    }
    const double d = v[outer[j]];
    v[outer[j]] = d + lambda * std::min(1e32, std::max(1e-6, d));
  }
  return a;
}

std::optional<Eigen::VectorXd> DampedSolver::solve(const SparseMatrix& a_lower,
                                                   const Eigen::VectorXd& g) {
  if (method_ == Method::Cholesky) {
    if (!analysed_) {
      cholesky_.analyzePattern(a_lower);
      analysed_ = true;
    }
    cholesky_.factorize(a_lower);
    if (cholesky_.info() != Eigen::Success) return std::nullopt;
    Eigen::VectorXd h = cholesky_.solve(g);
    if (cholesky_.info() != Eigen::Success) return std::nullopt;
    return h;
  }
  // The QR branch factorizes a general matrix, so the stored lower triangle is first mirrored into
  // a full symmetric one.
  full_ = a_lower.selfadjointView<Eigen::Lower>();
  full_.makeCompressed();
  if (!analysed_) {
    qr_.analyzePattern(full_);
    analysed_ = true;
  }
  qr_.factorize(full_);
  if (qr_.info() != Eigen::Success) return std::nullopt;
  Eigen::VectorXd h = qr_.solve(g);
  if (qr_.info() != Eigen::Success) return std::nullopt;
  return h;
}

}  // namespace lumetra_optim::solver
