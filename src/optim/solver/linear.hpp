// Normal equations and their damped solve.
//
// The Levenberg–Marquardt step solves (A₀ + damping)·h = g with A₀ = Jsᵀ·Js and
// g = Jsᵀ·(−r), where Js = J·D is the Jacobian with its columns scaled by the diagonal
// D. The pattern of A₀ follows from the Jacobian's pattern alone: every pair of columns
// that some residual block reads together, plus the whole diagonal (an empty column
// still gets its damping). It is built once per solve, and A₀ is refilled in place, so
// the symbolic factorisation (the fill-reducing ordering) is computed once and reused
// by every attempt and iteration.
//
// A₀ is stored as its lower triangle (column-major, diagonal first in each column),
// the half the sparse Cholesky reads.
#pragma once

#include <optional>
#include <vector>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <Eigen/SparseQR>

#include "optim/solver/problem.hpp"

namespace lumetra_optim::solver {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

class NormalEquations {
 public:
  // Residual blocks per chunk of the parallel assembly.
  static constexpr std::size_t kResidualsPerChunk = 256;

  // Builds the pattern of A₀ from the problem's Jacobian structure.
  explicit NormalEquations(const SolverProblem& problem);

  // A₀ = (J·D)ᵀ(J·D) (lower triangle) and g = (J·D)ᵀ(−r), with D = diag(column_scale).
  // The summation order is fixed by the problem, so the result does not depend on
  // the thread count.
  void compute(const Jacobian& jacobian, const Eigen::VectorXd& column_scale,
               const Eigen::VectorXd& residuals);

  const SparseMatrix& a0() const { return a0_; }
  const Eigen::VectorXd& g() const { return g_; }

 private:
  const SolverProblem& problem_;
  SparseMatrix a0_;
  Eigen::VectorXd g_;
  // Per residual block: index of its scatter table. Blocks that read the same columns
  // share one table.
  std::vector<int> table_of_residual_;
  // Per table: for the pairs (t1 ≤ t2) of the block's sorted columns, in row-major
  // triangular order, the position of A₀(col[t2], col[t1]) in a0_'s value array.
  std::vector<std::vector<int>> tables_;
  // Parallel assembly. The residual blocks are cut into chunks of fixed size (the cut
  // depends on the problem alone); each chunk sums its blocks' contributions, in block
  // order, into private accumulators covering only the entries of A₀ and g it touches;
  // then every entry of A₀ and g adds up its chunks' partial sums in chunk order.
  struct ChunkTable {
    std::vector<int> entries;  // table entries → accumulator slot
    std::vector<int> columns;  // the block's sorted columns → g accumulator slot
  };
  struct Chunk {
    std::size_t first_residual = 0;
    std::size_t end_residual = 0;
    std::size_t a_offset = 0;  // first slot in a_partial_
    std::size_t g_offset = 0;  // first slot in g_partial_
    std::size_t a_size = 0;
    std::size_t g_size = 0;
    std::vector<ChunkTable> tables;
    std::vector<int> table_of_residual;  // per residual of the chunk: index into tables
  };
  std::vector<Chunk> chunks_;
  std::vector<double> a_partial_;
  std::vector<double> g_partial_;
  // Per entry of A₀ (and per column for g): the partial-sum slots, in chunk order.
  std::vector<int> a_sources_start_;
  std::vector<int> a_sources_;
  std::vector<int> g_sources_start_;
  std::vector<int> g_sources_;
  std::vector<double> scaled_;  // J·D, in the Jacobian's value order
};

// A copy of the lower-triangular A₀ with each diagonal entry j increased by
// λ · min(1e32, max(1e-6, A₀_jj)): damping proportional to the curvature, clamped so
// that flat directions are still damped and huge ones do not overflow.
SparseMatrix damped_normal_matrix(const SparseMatrix& a0_lower, double lambda);

// Solves A·h = g for the symmetric A given by its lower triangle, by sparse Cholesky
// with approximate-minimum-degree ordering or, alternatively, by sparse QR with column
// approximate-minimum-degree ordering. The ordering is computed at the first call and
// reused: every later A must have the same pattern. A failed factorisation (A not
// positive definite for Cholesky) gives no solution.
class DampedSolver {
 public:
  enum class Method { Cholesky, QR };

  explicit DampedSolver(Method method = Method::Cholesky) : method_(method) {}

  std::optional<Eigen::VectorXd> solve(const SparseMatrix& a_lower, const Eigen::VectorXd& g);

  Method method() const { return method_; }

 private:
  Method method_;
  bool analysed_ = false;
  Eigen::SimplicialLLT<SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> cholesky_;
  Eigen::SparseQR<SparseMatrix, Eigen::COLAMDOrdering<int>> qr_;
  SparseMatrix full_;  // both triangles, for the QR path
};

}  // namespace lumetra_optim::solver
