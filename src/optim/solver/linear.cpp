#include "optim/solver/linear.hpp"

#include <algorithm>
#include <map>

#include "core/fault.hpp"
#include "optim/solver/parallel.hpp"

namespace lumetra_optim::solver {

using lumetra_core::fault;

NormalEquations::NormalEquations(const SolverProblem& problem) : problem_(problem) {
  if (!problem.has_jacobian_structure()) {
    fault("normal equations requested before the Jacobian structure was built");
  }
  const int n = problem.num_free_columns();

  // One table per distinct column set; the blocks of one view typically share theirs.
  std::map<std::vector<int>, int> table_ids;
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
        triplets.emplace_back((*cols)[t2], (*cols)[t1], 0.0);
      }
    }
  }
  for (int j = 0; j < n; ++j) triplets.emplace_back(j, j, 0.0);
  a0_.resize(n, n);
  a0_.setFromTriplets(triplets.begin(), triplets.end());
  a0_.makeCompressed();
  std::fill_n(a0_.valuePtr(), a0_.nonZeros(), 0.0);

  const int* outer = a0_.outerIndexPtr();
  const int* inner = a0_.innerIndexPtr();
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
    for (std::size_t t1 = 0; t1 < cols.size(); ++t1) {
      for (std::size_t t2 = t1; t2 < cols.size(); ++t2) table.push_back(position(cols[t2], cols[t1]));
    }
  }
  // Chunks of residual blocks with their private accumulator layouts.
  const std::size_t num_residuals = problem.num_residual_blocks();
  const std::size_t a_nnz = static_cast<std::size_t>(a0_.nonZeros());
  std::vector<int> a_slot(a_nnz, -1);
  std::vector<int> g_slot(static_cast<std::size_t>(n), -1);
  std::vector<std::vector<int>> a_owner_slots(a_nnz);  // per entry: global partial slots
  std::vector<std::vector<int>> g_owner_slots(static_cast<std::size_t>(n));
  std::size_t a_total = 0, g_total = 0;
  for (std::size_t first = 0; first < num_residuals; first += kResidualsPerChunk) {
    Chunk c;
    c.first_residual = first;
    c.end_residual = std::min(num_residuals, first + kResidualsPerChunk);
    c.a_offset = a_total;
    c.g_offset = g_total;
    std::vector<int> touched_a, touched_g;
    std::map<int, int> local_table;  // table id → index in c.tables
    for (std::size_t i = c.first_residual; i < c.end_residual; ++i) {
      const int tid = table_of_residual_[i];
      auto [it, inserted] = local_table.try_emplace(tid, static_cast<int>(c.tables.size()));
      if (inserted) {
        ChunkTable ct;
        for (int e : tables_[static_cast<std::size_t>(tid)]) {
          if (a_slot[static_cast<std::size_t>(e)] < 0) {
            a_slot[static_cast<std::size_t>(e)] = static_cast<int>(touched_a.size());
            touched_a.push_back(e);
          }
          ct.entries.push_back(a_slot[static_cast<std::size_t>(e)]);
        }
        for (int col : problem.residual(i).global_columns) {
          if (g_slot[static_cast<std::size_t>(col)] < 0) {
            g_slot[static_cast<std::size_t>(col)] = static_cast<int>(touched_g.size());
            touched_g.push_back(col);
          }
          ct.columns.push_back(g_slot[static_cast<std::size_t>(col)]);
        }
        c.tables.push_back(std::move(ct));
      }
      c.table_of_residual.push_back(it->second);
    }
    c.a_size = touched_a.size();
    c.g_size = touched_g.size();
    for (std::size_t k = 0; k < touched_a.size(); ++k) {
      a_owner_slots[static_cast<std::size_t>(touched_a[k])].push_back(static_cast<int>(a_total + k));
      a_slot[static_cast<std::size_t>(touched_a[k])] = -1;
    }
    for (std::size_t k = 0; k < touched_g.size(); ++k) {
      g_owner_slots[static_cast<std::size_t>(touched_g[k])].push_back(static_cast<int>(g_total + k));
      g_slot[static_cast<std::size_t>(touched_g[k])] = -1;
    }
    a_total += c.a_size;
    g_total += c.g_size;
    chunks_.push_back(std::move(c));
  }
  a_partial_.assign(a_total, 0.0);
  g_partial_.assign(g_total, 0.0);
  auto flatten = [](const std::vector<std::vector<int>>& lists, std::vector<int>& start,
                    std::vector<int>& flat) {
    start.assign(lists.size() + 1, 0);
    for (std::size_t e = 0; e < lists.size(); ++e) {
      start[e + 1] = start[e] + static_cast<int>(lists[e].size());
      flat.insert(flat.end(), lists[e].begin(), lists[e].end());
    }
  };
  flatten(a_owner_slots, a_sources_start_, a_sources_);
  flatten(g_owner_slots, g_sources_start_, g_sources_);
  g_ = Eigen::VectorXd::Zero(n);
}

void NormalEquations::compute(const Jacobian& jacobian, const Eigen::VectorXd& column_scale,
                              const Eigen::VectorXd& residuals) {
  const int n = problem_.num_free_columns();
  if (column_scale.size() != n || jacobian.cols() != n ||
      residuals.size() != static_cast<Eigen::Index>(problem_.num_residuals())) {
    fault("normal equations: sizes do not match the problem");
  }
  const int* jouter = jacobian.outerIndexPtr();
  const double* jv = jacobian.valuePtr();

  struct Scratch {
    std::vector<double> scaled;
  };
  parallel_for<Scratch>(chunks_.size(), [&](Scratch& s, std::size_t k) {
    const Chunk& c = chunks_[k];
    double* acc = a_partial_.data() + c.a_offset;
    double* gacc = g_partial_.data() + c.g_offset;
    std::fill(acc, acc + c.a_size, 0.0);
    std::fill(gacc, gacc + c.g_size, 0.0);
    for (std::size_t i = c.first_residual; i < c.end_residual; ++i) {
      const SolverResidual& r = problem_.residual(i);
      const ChunkTable& table = c.tables[static_cast<std::size_t>(c.table_of_residual[i - c.first_residual])];
      const std::vector<int>& cols = r.global_columns;
      const std::size_t m = cols.size();
      s.scaled.resize(m);
      for (std::size_t row = r.row_offset; row < r.row_offset + r.dim; ++row) {
        const double* v = jv + jouter[row];
        const double minus_r = -residuals[static_cast<Eigen::Index>(row)];
        for (std::size_t t = 0; t < m; ++t) {
          s.scaled[t] = v[t] * column_scale[cols[t]];
          gacc[table.columns[t]] += s.scaled[t] * minus_r;
        }
        const int* slot = table.entries.data();
        for (std::size_t t1 = 0; t1 < m; ++t1) {
          const double s1 = s.scaled[t1];
          for (std::size_t t2 = t1; t2 < m; ++t2) acc[*slot++] += s1 * s.scaled[t2];
        }
      }
    }
  });

  // One pass adds up the partial sums of every entry of A₀ and then of g.
  double* a = a0_.valuePtr();
  const std::size_t a_nnz = static_cast<std::size_t>(a0_.nonZeros());
  using lumetra_core::NoScratch;
  parallel_for<NoScratch>(a_nnz + static_cast<std::size_t>(n), [&](NoScratch&, std::size_t e) {
    const bool in_a = e < a_nnz;
    const std::size_t i = in_a ? e : e - a_nnz;
    const std::vector<int>& start = in_a ? a_sources_start_ : g_sources_start_;
    const std::vector<int>& sources = in_a ? a_sources_ : g_sources_;
    const std::vector<double>& partial = in_a ? a_partial_ : g_partial_;
    double sum = 0.0;
    for (int u = start[i]; u < start[i + 1]; ++u) {
      sum += partial[static_cast<std::size_t>(sources[static_cast<std::size_t>(u)])];
    }
    if (in_a) {
      a[i] = sum;
    } else {
      g_[static_cast<Eigen::Index>(i)] = sum;
    }
  });
}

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
