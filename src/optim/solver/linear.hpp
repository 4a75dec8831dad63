// Normal equations and their damped solve.
//
// The Levenberg–Marquardt step solves (A₀ + damping)·h = g with A₀ = Jsᵀ·Js and
// g = Jsᵀ·(−r), where Js = J·D is the Jacobian with its columns scaled by the diagonal
// D. The Jacobian itself is never stored: each evaluation unit (a batch of residual
// blocks, problem.hpp) computes its rows into a small local matrix, and its products
// JᵤᵀJᵤ and Jᵤᵀ(−rᵤ) are added into the normal equations at once. The unscaled sums
// H = JᵀJ and Jᵀ(−r) are kept; `scale` forms A₀ = D·H·D and g = D·Jᵀ(−r) from them,
// and the Jacobi scaling of the first iteration reads the column norms of J off the
// diagonal of H (‖J_j‖² = H_jj).
//
// Storage. A₀ is block-sparse: one dense block for every pair of parameter blocks that
// some unit reads together (tangent_i × tangent_j values, row-major, for the pair with
// i > j; the full square for i = i), plus the diagonal block of every block with
// columns (an unread column still gets its damping). The pattern is fixed when the
// normal equations are built, so a sparse factorisation's symbolic part (its
// fill-reducing ordering) is computed once and reused by every attempt and iteration.
//
// Summation order. The units are cut into chunks (CompiledProblem::chunks); each chunk
// adds its units' products, in unit order, into private blocks for the pairs that other
// chunks touch too (directly into the result for the pairs only it touches); then
// every shared block adds up its chunks' partial sums in chunk order. The cut depends
// on the problem alone, so the sums, and everything after them, are bit-identical for
// any number of threads.
//
// The damped solve. `solve_damped(λ)` solves (A₀ + λ·diag(min(1e32, max(1e-6, A₀_jj))))·h
// = g in one of three ways, chosen once:
//  * Schur complement. When the problem has many small blocks that no unit reads
//    together (the poses of a calibration: each view's points read one pose and the
//    shared camera), those blocks E are eliminated: with the damped matrix split as
//    [U W; Wᵀ V] (V block-diagonal over E), S = U − W·V⁻¹·Wᵀ is factored by dense
//    Cholesky, h_shared = S⁻¹(g_shared − W·V⁻¹·g_E) and h_E = V⁻¹(g_E − Wᵀ·h_shared).
//    The same system is solved as by the sparse factorisations, with far less work. A
//    failed Cholesky factorisation of a block of V or of S fails the attempt, as a
//    failed factorisation of the whole matrix does (the damped matrix is positive
//    definite exactly when they all are).
//  * Sparse Cholesky (approximate-minimum-degree ordering) of the whole damped matrix,
//    for every other problem.
//  * Sparse QR (column approximate-minimum-degree ordering) when the caller asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <Eigen/SparseQR>

#include "optim/solver/problem.hpp"

namespace lumetra_optim::solver {

using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

// The diagonal entry d of A₀ after damping: d + λ·min(1e32, max(1e-6, d)). Damping
// proportional to the curvature, clamped so that flat directions are still damped and
// huge ones do not overflow.
inline double damped_diagonal(double d, double lambda) { return d + lambda * std::min(1e32, std::max(1e-6, d)); }

// A copy of the lower-triangular A₀ with each diagonal entry damped (damped_diagonal).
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

class NormalEquations {
 public:
  enum class Method { Schur, Cholesky, QR };

  // Builds the block pattern of A₀ and the summation plan from the problem, and picks
  // the damped solve: sparse QR when `use_qr` is set, else the Schur complement when
  // the structure allows it, else sparse Cholesky.
  explicit NormalEquations(const CompiledProblem& problem, bool use_qr = false);
  ~NormalEquations();
  NormalEquations(const NormalEquations&) = delete;
  NormalEquations& operator=(const NormalEquations&) = delete;

  Method method() const { return method_; }

  // Evaluates every unit at `values` (one parallel loop): the stacked, loss-corrected
  // residual vector into `residuals`, and the unscaled products JᵀJ and Jᵀ(−r).
  void linearize(const Eigen::VectorXd& values, Eigen::VectorXd& residuals);
  // The Jacobi column scaling of the last linearisation: d_j = 1 / (1 + ‖J_j‖), 1 for an
  // empty column.
  Eigen::VectorXd jacobi_scaling() const;
  // A₀ = D·JᵀJ·D and g = D·Jᵀ(−r) with D = diag(column_scale).
  void scale(const Eigen::VectorXd& column_scale);

  const Eigen::VectorXd& g() const { return g_; }
  // A₀·h.
  Eigen::VectorXd multiply(const Eigen::VectorXd& h) const;
  // A₀ as a sparse lower triangle (the sparse solvers' input; also for inspection).
  SparseMatrix a0_lower() const;

  // Solves the damped system; no solution when a factorisation fails.
  std::optional<Eigen::VectorXd> solve_damped(double lambda);

  // Keeps the product JᵤᵀJᵤ of every unit marked in `units` (one mark per unit): each
  // `linearize` then forms it in a place of its own (`KeptProducts`) instead of a
  // scratch matrix, so that the products of the last linearisation stay readable. The
  // sums are the same, bit for bit.
  void keep_products(std::span<const char> units);
  // The kept products, as the last `linearize` left them (empty when none were kept).
  struct KeptProducts {
    static constexpr std::size_t kNotKept = static_cast<std::size_t>(-1);
    // Per unit: where its product starts in `values`, or kNotKept. A product is the
    // m×m matrix of the unit's local columns (m = its signature's num_local_columns),
    // column-major; only its lower triangle is written.
    std::vector<std::size_t> offset;
    std::vector<double> values;
  };
  KeptProducts take_kept_products() { return std::move(kept_); }

 private:
  struct Pair {
    std::uint32_t row_block = 0;  // the larger block index
    std::uint32_t col_block = 0;
    int rows = 0;
    int cols = 0;
    std::size_t offset = 0;  // first value in h_ / a_
  };
  // Where one unit of a chunk adds its products: per pair of its distinct blocks (in
  // the signature's pair order) and per distinct block (its part of Jᵀ(−r)).
  struct Destinations {
    std::vector<std::size_t> pairs;    // offsets into the final values or the chunk partials
    std::vector<std::uint8_t> pair_partial;
    std::vector<std::size_t> gradient;
    std::vector<std::uint8_t> gradient_partial;
  };
  // The pairs of one signature: its distinct blocks taken two at a time (p ≥ q in local
  // order), each with the local columns of the stored block's rows and columns.
  struct LocalPair {
    std::uint32_t pair = 0;  // index into pairs_
    int row_local = 0;
    int col_local = 0;
  };
  struct SignaturePairs {
    std::vector<LocalPair> pairs;
    std::vector<int> block_local;  // local column of each distinct block
  };
  // A run of values a chunk clears before adding into it.
  enum class Target : std::uint8_t { Partial, Products, Gradient };
  struct Area {
    std::size_t offset;
    std::size_t size;
    Target target;
  };
  struct Reduction {
    std::size_t offset;  // into the final values (h_ or gu_)
    std::size_t size;
    std::size_t first_source;  // into reduce_sources_
    std::size_t num_sources;
    bool gradient;
  };
  class Schur;

  // The phases of the constructor: the block pattern, the summation plan, the damped
  // solve.
  std::vector<std::vector<std::uint32_t>> collect_pairs();
  void plan_summation();
  void choose_damped_solve(bool use_qr, std::vector<std::vector<std::uint32_t>>& neighbours);
  // The steps of the summation plan: how many chunks touch each pair and each block's
  // gradient segment; each chunk's destinations, with the partial offsets that feed
  // each pair and segment (chunk order); the reductions of those partials.
  struct ChunkCounts {
    std::vector<std::size_t> pairs;
    std::vector<std::size_t> gradients;
  };
  struct Sources {
    std::vector<std::vector<std::size_t>> pairs;
    std::vector<std::vector<std::size_t>> gradients;
  };
  ChunkCounts count_touching_chunks() const;
  Sources assign_destinations(const ChunkCounts& counts);
  void plan_reductions(const Sources& sources);

  void accumulate_unit(std::size_t unit, CompiledProblem::Scratch& s, Eigen::MatrixXd& h_local,
                       Eigen::VectorXd& g_local);
  // Adds one unit's products (the lower triangle of `h_local`, and `g_local`) at its
  // destinations.
  void scatter_unit(std::size_t unit, const Eigen::Ref<const Eigen::MatrixXd>& h_local,
                    const Eigen::VectorXd& g_local);

  const CompiledProblem& problem_;
  Method method_ = Method::Cholesky;
  std::vector<Pair> pairs_;
  std::vector<std::size_t> diagonal_pair_;  // per block with columns; npos otherwise
  std::vector<SignaturePairs> signature_pairs_;
  std::vector<Destinations> destinations_;  // per (chunk, signature) met
  std::vector<std::uint32_t> unit_destinations_;
  std::vector<std::vector<Area>> chunk_areas_;  // what each chunk clears before adding
  std::vector<Reduction> reductions_;
  std::vector<std::size_t> reduce_sources_;  // partial offsets, chunk order
  std::vector<double> h_;        // JᵀJ, unscaled
  std::vector<double> a_;        // A₀
  std::vector<double> partial_;  // chunk partials (pairs and gradients)
  Eigen::VectorXd gu_;           // Jᵀ(−r), unscaled
  Eigen::VectorXd g_;
  KeptProducts kept_;            // the kept units' own products

  // Sparse solves: the lower triangle's pattern, the a_ entry of each of its values, and
  // A₀ in that form (filled by `scale`).
  void build_sparse_pattern() const;
  mutable SparseMatrix lower_pattern_;
  mutable std::vector<std::size_t> lower_source_;
  SparseMatrix a0_sparse_;
  std::optional<DampedSolver> sparse_;
  std::unique_ptr<Schur> schur_;
};

}  // namespace lumetra_optim::solver
