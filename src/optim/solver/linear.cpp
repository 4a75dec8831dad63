/*
 * Forms the normal equations JᵀJ·h = −Jᵀr of a compiled problem block by block and solves them
 * with damping. The constructor plans what depends on structure alone: the block pairs, where each
 * chunk of units adds its sums, and which solver is used. After that, linearize fills the unscaled
 * products and gradient, scale derives the scaled copies, and solve_damped reads those copies
 * without changing them, so it can run repeatedly with different damping on one linearisation. The
 * solve goes through a Schur complement with a dense reduced system, or through sparse Cholesky or
 * QR.
 */
#include "optim/solver/linear.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include <Eigen/Cholesky>

#include "core/fault.hpp"
#include "core/parallel.hpp"

namespace lumetra_optim::solver {

using lumetra_core::fault;

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The row id fills the high 32 bits and the column id the low ones. The caller puts the larger id
// first, so blocks 3 and 1 get one key in whichever order they are met.
std::uint64_t pair_key(std::uint32_t i, std::uint32_t j) { return (std::uint64_t{i} << 32) | j; }

// Largest tangent size of a block the Schur complement eliminates, and the largest
// number of columns it keeps (their complement is factored densely).
constexpr int kMaxEliminatedTangent = 8;
constexpr int kMaxSchurColumns = 512;
// Memory the chunks' partial complements may take together, and their largest number.
constexpr std::size_t kSchurPartialBytes = std::size_t{16} << 20;
constexpr std::size_t kMaxSchurChunks = 64;

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace

// ---- sparse solves ---------------------------------------------------------------------------

SparseMatrix damped_normal_matrix(const SparseMatrix& a0_lower, double lambda) {
  // Damping works on a copy, so the undamped matrix stays available for the next value of lambda.
  SparseMatrix a = a0_lower;
  const int* outer = a.outerIndexPtr();
  const int* inner = a.innerIndexPtr();
  double* v = a.valuePtr();
  for (int j = 0; j < a.cols(); ++j) {
    // In a lower triangle with sorted rows the diagonal is the first entry of its column. Both
    // this check and the update below depend on that, so an empty column or a missing diagonal is
    // a fault.
    if (outer[j] == outer[j + 1] || inner[outer[j]] != j) {
      fault("normal matrix column {} has no structural diagonal", j);
    }
    v[outer[j]] = damped_diagonal(v[outer[j]], lambda);
  }
  return a;
}

// Solves one damped system and returns null when the factorisation or the solve fails. The
// symbolic analysis is done on the first call and reused, so every later matrix must have the same
// sparsity pattern.
std::optional<Eigen::VectorXd> DampedSolver::solve(const SparseMatrix& a_lower, const Eigen::VectorXd& g) {
  if (method_ == Method::Cholesky) {
    if (!analysed_) {
      cholesky_.analyzePattern(a_lower);
      analysed_ = true;
    }
    // Only the numeric factorisation is repeated for each matrix.
    cholesky_.factorize(a_lower);
    if (cholesky_.info() != Eigen::Success) return std::nullopt;
    Eigen::VectorXd h = cholesky_.solve(g);
    if (cholesky_.info() != Eigen::Success) return std::nullopt;
    return h;
  }
  // QR has no symmetric mode, so the stored lower half is mirrored into a full matrix first.
  // Eigen's sparse QR also requires compressed storage.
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

// ---- the Schur complement -----------------------------------------------------------------------

class NormalEquations::Schur {
 public:
  // Expects eliminated blocks with free columns, no two of which share a unit. The pairs of the
  // normal equations must already be collected, because their offsets are copied here.
  Schur(const NormalEquations& ne, const std::vector<std::uint32_t>& eliminated);
  std::optional<Eigen::VectorXd> solve(double lambda);

 private:
  // A block of A₀ between an eliminated block and a kept one.
  struct Coupling {
    std::size_t offset = 0;  // first value in a_
    bool eliminated_rows = false;  // stored with the eliminated block's columns as rows
    int kept_cols = 0;       // tangent size of the kept block
    int adjacency_offset = 0;  // its first column among the eliminated block's adjacency
  };
  struct Eliminated {
    std::uint32_t block = 0;
    int size = 0;            // tangent size
    int column = 0;          // first column of the block
    std::size_t diagonal = 0;  // its diagonal block in a_
    std::size_t factor = 0;  // its Cholesky factor in factors_
    std::vector<Coupling> couplings;
    std::vector<int> adjacency;  // kept (reduced) columns it is coupled to, by coupling
  };
  struct Scratch {
    Eigen::MatrixXd v, w, x, k;
    Eigen::VectorXd z;
  };

  // W = A₀(eliminated rows, adjacency columns).
  void gather_coupling(const Eliminated& e, Eigen::MatrixXd& w) const;

  // The scaled values and gradient are read through this reference at solve time, so a new scaling
  // takes effect without rebuilding this object.
  const NormalEquations& ne_;
  std::vector<Eliminated> eliminated_;
  // Stays -1 for eliminated blocks and for blocks without free columns.
  std::vector<int> kept_reduced_;  // per kept block: first reduced column
  std::vector<int> reduced_to_column_;
  int reduced_size_ = 0;
  std::vector<std::size_t> kept_pairs_;  // pairs between kept blocks
  // Half-open index ranges into eliminated_.
  std::vector<std::pair<std::size_t, std::size_t>> chunks_;
  // One partial per chunk, not per thread, so chunks can run concurrently without sharing a
  // target.
  std::vector<Eigen::MatrixXd> partial_s_;
  std::vector<Eigen::VectorXd> partial_rhs_;
  // Lower Cholesky factors, column-major, one after another. The forward pass of a solve writes
  // them and its back substitution reads them.
  std::vector<double> factors_;
  double work_ns_ = 0.0;
  Eigen::MatrixXd s_;
  Eigen::VectorXd rhs_;
};

NormalEquations::Schur::Schur(const NormalEquations& ne, const std::vector<std::uint32_t>& eliminated) : ne_(ne) {
  const CompiledProblem& problem = ne.problem_;
  std::vector<std::uint8_t> is_eliminated(problem.num_blocks(), 0);
  for (std::uint32_t b : eliminated) is_eliminated[b] = 1;
  kept_reduced_.assign(problem.num_blocks(), -1);
  for (std::uint32_t b = 0; b < problem.num_blocks(); ++b) {
    const SolverBlock& block = problem.block(b);
    if (block.tangent_size == 0 || is_eliminated[b]) continue;
    // Kept blocks are numbered in order of block id, so a larger id also means larger reduced
    // columns. The assembly of the reduced matrix depends on this order.
    kept_reduced_[b] = reduced_size_;
    for (int t = 0; t < block.tangent_size; ++t) reduced_to_column_.push_back(block.column_offset + t);
    reduced_size_ += block.tangent_size;
  }

  std::vector<std::size_t> eliminated_index(problem.num_blocks(), kNone);
  std::size_t factor_size = 0;
  for (std::uint32_t b : eliminated) {
    Eliminated e;
    e.block = b;
    e.size = problem.block(b).tangent_size;
    e.column = problem.block(b).column_offset;
    // The diagonal pair exists because an eliminated block has a tangent size above zero.
    e.diagonal = ne.pairs_[ne.diagonal_pair_[b]].offset;
    e.factor = factor_size;
    factor_size += static_cast<std::size_t>(e.size * e.size);
    eliminated_index[b] = eliminated_.size();
    eliminated_.push_back(std::move(e));
  }
  factors_.assign(factor_size, 0.0);

  for (std::size_t p = 0; p < ne.pairs_.size(); ++p) {
    const Pair& pair = ne.pairs_[p];
    const bool row_e = is_eliminated[pair.row_block] != 0;
    const bool col_e = is_eliminated[pair.col_block] != 0;
    if (pair.row_block == pair.col_block) {
      // Diagonal pairs of eliminated blocks are left out here; a solve reaches them through
      // Eliminated::diagonal.
      if (!row_e) kept_pairs_.push_back(p);
      continue;
    }
    // Each eliminated block is factored on its own, which is valid only while the eliminated part
    // of the matrix is block diagonal. A pair joining two eliminated blocks would break that.
    if (row_e && col_e) fault("two eliminated blocks share a residual block");
    if (!row_e && !col_e) {
      kept_pairs_.push_back(p);
      continue;
    }
    Eliminated& e = eliminated_[eliminated_index[row_e ? pair.row_block : pair.col_block]];
    const std::uint32_t kept = row_e ? pair.col_block : pair.row_block;
    Coupling c;
    c.offset = pair.offset;
    c.eliminated_rows = row_e;
    c.kept_cols = problem.block(kept).tangent_size;
    // Couplings lie side by side in the adjacency. With kept neighbours of tangent size 6 and then
    // 3, their offsets are 0 and 6 and the adjacency holds 9 reduced columns.
    c.adjacency_offset = static_cast<int>(e.adjacency.size());
    for (int t = 0; t < c.kept_cols; ++t) e.adjacency.push_back(kept_reduced_[kept] + t);
    e.couplings.push_back(c);
  }

  // Chunks of eliminated blocks with a partial complement each; the cut depends on the
  // problem alone.
  const std::size_t per_partial = static_cast<std::size_t>(reduced_size_) * static_cast<std::size_t>(reduced_size_) * 8 + 1;
  // Three limits apply: the number of eliminated blocks, the chunk cap and the memory budget. With
  // 512 kept columns a partial counts as 2097153 bytes, so the 16 MiB budget allows 7 chunks; with
  // 60 columns it would allow 582 and the cap of 64 applies. The extra byte in per_partial keeps
  // the division valid when no column is kept.
  const std::size_t num_chunks =
      std::max<std::size_t>(1, std::min({eliminated_.size(), kMaxSchurChunks, kSchurPartialBytes / per_partial}));
  // Rounding up can give fewer chunks than planned: 65 blocks over 64 chunks make 2 per chunk and
  // so 33 chunks. The partials are therefore sized by chunks_.size().
  const std::size_t per_chunk = (eliminated_.size() + num_chunks - 1) / num_chunks;
  for (std::size_t first = 0; first < eliminated_.size(); first += per_chunk) {
    chunks_.emplace_back(first, std::min(eliminated_.size(), first + per_chunk));
  }
  partial_s_.assign(chunks_.size(), Eigen::MatrixXd::Zero(reduced_size_, reduced_size_));
  partial_rhs_.assign(chunks_.size(), Eigen::VectorXd::Zero(reduced_size_));
  for (const Eliminated& e : eliminated_) {
    const double t = e.size, a = static_cast<double>(e.adjacency.size());
    // Operation count used as a time estimate, with terms for the outer product, the triangular
    // solve and the factorisation. A block of size 3 with 6 adjacent columns adds 108 + 54 + 27 =
    // 189.
    work_ns_ += t * a * a + t * t * a + t * t * t;
  }
}

void NormalEquations::Schur::gather_coupling(const Eliminated& e, Eigen::MatrixXd& w) const {
  // The resize leaves the entries unset. The couplings together cover every adjacency column, so
  // the loops below write them all.
  w.resize(e.size, static_cast<Eigen::Index>(e.adjacency.size()));
  for (const Coupling& c : e.couplings) {
    const double* a = ne_.a_.data() + c.offset;
    if (c.eliminated_rows) {
      // Stored e.size × kept_cols.
      for (int r = 0; r < e.size; ++r) {
        for (int k = 0; k < c.kept_cols; ++k) w(r, c.adjacency_offset + k) = a[r * c.kept_cols + k];
      }
    } else {
      // Stored kept_cols × e.size.
      for (int r = 0; r < e.size; ++r) {
        for (int k = 0; k < c.kept_cols; ++k) w(r, c.adjacency_offset + k) = a[k * e.size + r];
      }
    }
  }
}

// Solves the damped system in four steps: eliminate blocks in parallel, assemble the reduced
// system, factor it densely, then substitute back. Returns null when an eliminated block or the
// reduced matrix has no Cholesky factor.
std::optional<Eigen::VectorXd> NormalEquations::Schur::solve(double lambda) {
  std::atomic<bool> failed{false};
  const Eigen::VectorXd& g = ne_.g_;
  lumetra_core::parallel_for<Scratch>(chunks_.size(), worth_parallel(work_ns_), 1, [&](Scratch& s, std::size_t k) {
    Eigen::MatrixXd& ps = partial_s_[k];
    Eigen::VectorXd& prhs = partial_rhs_[k];
    // The partials persist between solves, so each chunk must clear its own before adding to it.
    ps.setZero();
    prhs.setZero();
    for (std::size_t i = chunks_[k].first; i < chunks_[k].second; ++i) {
      const Eliminated& e = eliminated_[i];
      s.v.resize(e.size, e.size);
      const double* a = ne_.a_.data() + e.diagonal;
      for (int r = 0; r < e.size; ++r) {
        for (int c = 0; c < e.size; ++c) s.v(r, c) = a[r * e.size + c];
        // Only the local copy is damped; the stored matrix stays as scale left it, ready for
        // another lambda.
        s.v(r, r) = damped_diagonal(s.v(r, r), lambda);
      }
      Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(s.v);
      if (llt.info() != Eigen::Success) {
        // Relaxed order is enough because the flag carries no other data and is read after the
        // loop has finished. The return ends this chunk only; the others may still run.
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      // The factor L stays in s.v's lower triangle; keep it for the back substitution.
      double* l = factors_.data() + e.factor;
      for (int c = 0; c < e.size; ++c) {
        // Stored column-major to match the map used in the back substitution.
        for (int r = 0; r < e.size; ++r) l[c * e.size + r] = r >= c ? s.v(r, c) : 0.0;
      }
      gather_coupling(e, s.w);
      const auto lower = s.v.triangularView<Eigen::Lower>();
      s.x = s.w;
      // A block that couples to no kept column has an empty W (Eigen's triangular
      // solve reads the first coefficient even of an empty right-hand side).
      if (s.x.cols() > 0) lower.solveInPlace(s.x);
      s.z = g.segment(e.column, e.size);
      lower.solveInPlace(s.z);
      // With V = L·Lᵀ, x is now L⁻¹W and z is L⁻¹g, so xᵀx = WᵀV⁻¹W and xᵀz = WᵀV⁻¹g without
      // forming an inverse. For V = 4, W = 2, g = 6: L = 2, x = 1, z = 3, and the products are 1 =
      // 2·2/4 and 3 = 2·6/4.
      s.k.noalias() = s.x.transpose() * s.x;
      const Eigen::VectorXd xz = s.x.transpose() * s.z;
      const std::size_t n = e.adjacency.size();
      for (std::size_t c = 0; c < n; ++c) {
        const int col = e.adjacency[c];
        prhs[col] += xz[static_cast<Eigen::Index>(c)];
        for (std::size_t r = 0; r < n; ++r) {
          const int row = e.adjacency[r];
          // The adjacency follows the order of the pairs, not the column numbers, so the lower
          // triangle must be chosen by reduced column rather than by local index.
          if (row >= col) ps(row, col) += s.k(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
        }
      }
    }
  });
  if (failed.load()) return std::nullopt;

  // S = U − Σ WᵀV⁻¹W (lower triangle), rhs = g_kept − Σ WᵀV⁻¹g_E.
  const CompiledProblem& problem = ne_.problem_;
  s_.setZero(reduced_size_, reduced_size_);
  for (std::size_t p : kept_pairs_) {
    const Pair& pair = ne_.pairs_[p];
    const int r0 = kept_reduced_[pair.row_block];
    const int c0 = kept_reduced_[pair.col_block];
    const double* a = ne_.a_.data() + pair.offset;
    for (int r = 0; r < pair.rows; ++r) {
      for (int c = 0; c < pair.cols; ++c) {
        // Off-diagonal kept pairs have the larger block id as row and lie wholly below the
        // diagonal. The test therefore drops entries only in diagonal blocks, which are stored in
        // full.
        if (r0 + r >= c0 + c) s_(r0 + r, c0 + c) = a[r * pair.cols + c];
      }
    }
    if (pair.row_block == pair.col_block) {
      // Damping must come before the partials are subtracted: it applies to the diagonal of the
      // full matrix, not to that of the complement.
      for (int r = 0; r < pair.rows; ++r) s_(r0 + r, r0 + r) = damped_diagonal(s_(r0 + r, r0 + r), lambda);
    }
  }
  rhs_.resize(reduced_size_);
  for (int i = 0; i < reduced_size_; ++i) rhs_[i] = g[reduced_to_column_[static_cast<std::size_t>(i)]];
  // Subtracting in chunk order gives the same rounding whichever thread computed which partial.
  for (std::size_t k = 0; k < chunks_.size(); ++k) {
    s_.triangularView<Eigen::Lower>() -= partial_s_[k];
    rhs_ -= partial_rhs_[k];
  }
  // Left unset here: every free column belongs to either a kept or an eliminated block, so the two
  // passes below fill all entries.
  Eigen::VectorXd h(problem.num_free_columns());
  Eigen::VectorXd kept_h;
  // When every free block is eliminated, there is no reduced system; kept_h stays empty and no
  // adjacency refers to it.
  if (reduced_size_ > 0) {
    // Factors in place and overwrites s_, which each solve assembles anew.
    Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(s_);
    if (llt.info() != Eigen::Success) return std::nullopt;
    kept_h = llt.solve(rhs_);
    for (int i = 0; i < reduced_size_; ++i) h[reduced_to_column_[static_cast<std::size_t>(i)]] = kept_h[i];
  }

  // h_E = V⁻¹(g_E − W·h_kept), one eliminated block at a time.
  Eigen::VectorXd y, adjacent;
  for (const Eliminated& e : eliminated_) {
    y = g.segment(e.column, e.size);
    if (!e.adjacency.empty()) {
      adjacent.resize(static_cast<Eigen::Index>(e.adjacency.size()));
      for (std::size_t c = 0; c < e.adjacency.size(); ++c) adjacent[static_cast<Eigen::Index>(c)] = kept_h[e.adjacency[c]];
      for (const Coupling& c : e.couplings) {
        const double* a = ne_.a_.data() + c.offset;
        for (int r = 0; r < e.size; ++r) {
          double sum = 0.0;
          for (int k = 0; k < c.kept_cols; ++k) {
            // The coupling is read straight from the stored values, in whichever orientation the
            // pair has, so W need not be kept from the forward pass.
            const double w = c.eliminated_rows ? a[r * c.kept_cols + k] : a[k * e.size + r];
            sum += w * adjacent[c.adjacency_offset + k];
          }
          y[r] -= sum;
        }
      }
    }
    const Eigen::Map<const Eigen::MatrixXd> l(factors_.data() + e.factor, e.size, e.size);
    // Two triangular solves with the kept factor apply V⁻¹. Continuing V = 4, W = 2, g = 6 with a
    // kept step of 1: y = 6 − 2 = 4, then 4/2 = 2, then 2/2 = 1, and indeed 4·1 + 2·1 = 6.
    l.triangularView<Eigen::Lower>().solveInPlace(y);
    l.triangularView<Eigen::Lower>().transpose().solveInPlace(y);
    h.segment(e.column, e.size) = y;
  }
  return h;
}

// ---- normal equations ----------------------------------------------------------------------------

NormalEquations::~NormalEquations() = default;

// The order matters: the summation plan needs the pairs and their offsets, and the Schur
// complement copies offsets from them.
NormalEquations::NormalEquations(const CompiledProblem& problem, bool use_qr) : problem_(problem) {
  std::vector<std::vector<std::uint32_t>> neighbours = collect_pairs();
  plan_summation();
  choose_damped_solve(use_qr, neighbours);
}

// Pairs: every block's diagonal, then the pairs the signatures read, in order of first
// appearance. Returns each block's neighbours (the blocks it shares a unit with; in any
// order, repeated).
std::vector<std::vector<std::uint32_t>> NormalEquations::collect_pairs() {
  const CompiledProblem& problem = problem_;
  const std::size_t num_blocks = problem.num_blocks();
  std::unordered_map<std::uint64_t, std::size_t> pair_of;
  std::size_t values = 0;
  // Returns the index of the pair and creates it on first use, with the larger block id as row.
  // For blocks 0 and 1 of tangent size 6 and 3, the diagonals take offsets 0 and 36, and their
  // shared 3×6 pair starts at 45.
  auto add_pair = [&](std::uint32_t i, std::uint32_t j) {
    if (i < j) std::swap(i, j);
    auto [it, inserted] = pair_of.try_emplace(pair_key(i, j), pairs_.size());
    if (inserted) {
      Pair p;
      p.row_block = i;
      p.col_block = j;
      p.rows = problem.block(i).tangent_size;
      p.cols = problem.block(j).tangent_size;
      p.offset = values;
      values += static_cast<std::size_t>(p.rows * p.cols);
      pairs_.push_back(p);
    }
    return it->second;
  };
  diagonal_pair_.assign(num_blocks, kNone);
  // Every free block gets its diagonal pair even if no unit reads it, so each free column has a
  // diagonal entry in the sparse pattern.
  for (std::uint32_t b = 0; b < num_blocks; ++b) {
    if (problem.block(b).tangent_size > 0) diagonal_pair_[b] = add_pair(b, b);
  }
  std::vector<std::vector<std::uint32_t>> neighbours(num_blocks);
  signature_pairs_.resize(problem.num_signatures());
  for (std::size_t si = 0; si < problem.num_signatures(); ++si) {
    const Signature& sig = problem.signature(si);
    SignaturePairs& sp = signature_pairs_[si];
    for (std::uint32_t b : sig.distinct_blocks) {
      const int col = problem.block(b).column_offset;
      // Finds where the block starts among the signature's local columns by looking up its first
      // global column. Later code steps on from there, so a block's columns must be consecutive in
      // the signature.
      const auto it = std::find(sig.local_to_global.begin(), sig.local_to_global.end(), col);
      sp.block_local.push_back(static_cast<int>(it - sig.local_to_global.begin()));
    }
    for (std::size_t p = 0; p < sig.distinct_blocks.size(); ++p) {
      // Stopping at p visits each unordered pair once, the diagonal included: three blocks give
      // six local pairs.
      for (std::size_t q = 0; q <= p; ++q) {
        const std::uint32_t bp = sig.distinct_blocks[p], bq = sig.distinct_blocks[q];
        LocalPair lp;
        lp.pair = static_cast<std::uint32_t>(add_pair(bp, bq));
        // The local offsets are swapped together with the blocks, so that rows and columns agree
        // with the orientation add_pair chose.
        const bool p_rows = bp >= bq;
        lp.row_local = p_rows ? sp.block_local[p] : sp.block_local[q];
        lp.col_local = p_rows ? sp.block_local[q] : sp.block_local[p];
        sp.pairs.push_back(lp);
        if (bp != bq) {
          neighbours[bp].push_back(bq);
          neighbours[bq].push_back(bp);
        }
      }
    }
  }
  const int n = problem.num_free_columns();
  // h_ and a_ share one layout, as do gu_ and g_: the first of each holds unscaled sums, the
  // second the scaled copy that the solvers read.
  h_.assign(values, 0.0);
  a_.assign(values, 0.0);
  gu_ = Eigen::VectorXd::Zero(n);
  g_ = Eigen::VectorXd::Zero(n);
  return neighbours;
}

// Summation plan: which chunks touch each pair and each block's gradient segment; where
// each chunk adds its units' products (into the result when only it touches the pair
// or segment, else into a private partial); and the reductions of the partials.
void NormalEquations::plan_summation() {
  const ChunkCounts counts = count_touching_chunks();
  const Sources sources = assign_destinations(counts);
  plan_reductions(sources);
}

// Counts, for each pair and each block gradient, how many different chunks contribute. The stamp
// of the last chunk seen makes many units of one chunk count once, which works because chunks are
// visited one after another.
NormalEquations::ChunkCounts NormalEquations::count_touching_chunks() const {
  const CompiledProblem& problem = problem_;
  const auto& chunks = problem.chunks();
  ChunkCounts counts{std::vector<std::size_t>(pairs_.size(), 0), std::vector<std::size_t>(problem.num_blocks(), 0)};
  std::vector<std::size_t> pair_last(pairs_.size(), kNone), grad_last(problem.num_blocks(), kNone);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (std::size_t u = chunks[c].first; u < chunks[c].second; ++u) {
      const std::uint32_t si = problem.unit(u).signature;
      for (const LocalPair& lp : signature_pairs_[si].pairs) {
        if (pair_last[lp.pair] != c) {
          pair_last[lp.pair] = c;
          ++counts.pairs[lp.pair];
        }
      }
      for (std::uint32_t b : problem.signature(si).distinct_blocks) {
        if (grad_last[b] != c) {
          grad_last[b] = c;
          ++counts.gradients[b];
        }
      }
    }
  }
  return counts;
}

// Decides where each chunk writes. A 3×6 pair touched by one chunk goes straight to its place in
// the result; touched by two, each chunk gets its own 18 values in partial_. No two chunks then
// write the same entries, so accumulation needs no locks.
NormalEquations::Sources NormalEquations::assign_destinations(const ChunkCounts& counts) {
  const CompiledProblem& problem = problem_;
  const std::size_t num_blocks = problem.num_blocks();
  const auto& chunks = problem.chunks();
  Sources sources{std::vector<std::vector<std::size_t>>(pairs_.size()),
                  std::vector<std::vector<std::size_t>>(num_blocks)};
  std::vector<std::size_t> pair_dest(pairs_.size()), grad_dest(num_blocks);
  std::vector<std::size_t> pair_last(pairs_.size(), kNone), grad_last(num_blocks, kNone);
  std::vector<std::size_t> dest_of_signature(problem.num_signatures(), kNone), dest_stamp(problem.num_signatures(), kNone);
  std::size_t partial_size = 0;
  chunk_areas_.resize(chunks.size());
  unit_destinations_.resize(problem.num_units());
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    for (std::size_t u = chunks[c].first; u < chunks[c].second; ++u) {
      const std::uint32_t si = problem.unit(u).signature;
      const Signature& sig = problem.signature(si);
      // Units with the same signature in one chunk share a set of destinations. Another chunk
      // needs its own, since its partials lie elsewhere.
      if (dest_stamp[si] != c) {
        dest_stamp[si] = c;
        Destinations d;
        for (const LocalPair& lp : signature_pairs_[si].pairs) {
          const Pair& pair = pairs_[lp.pair];
          const std::size_t size = static_cast<std::size_t>(pair.rows * pair.cols);
          const bool partial = counts.pairs[lp.pair] > 1;
          // Several signatures of a chunk may read the same pair. Only the first one reserves
          // space and lists the area for clearing; the others add to the same place.
          if (pair_last[lp.pair] != c) {
            pair_last[lp.pair] = c;
            if (partial) {
              pair_dest[lp.pair] = partial_size;
              sources.pairs[lp.pair].push_back(partial_size);
              partial_size += size;
            } else {
              pair_dest[lp.pair] = pair.offset;
            }
            chunk_areas_[c].push_back(Area{pair_dest[lp.pair], size, partial ? Target::Partial : Target::Products});
          }
          d.pairs.push_back(pair_dest[lp.pair]);
          d.pair_partial.push_back(partial ? 1 : 0);
        }
        for (std::uint32_t b : sig.distinct_blocks) {
          const std::size_t size = static_cast<std::size_t>(problem.block(b).tangent_size);
          const bool partial = counts.gradients[b] > 1;
          if (grad_last[b] != c) {
            grad_last[b] = c;
            if (partial) {
              grad_dest[b] = partial_size;
              sources.gradients[b].push_back(partial_size);
              partial_size += size;
            } else {
              // An unshared gradient segment is addressed by its global column, as gu_ is indexed
              // by column.
              grad_dest[b] = static_cast<std::size_t>(problem.block(b).column_offset);
            }
            chunk_areas_[c].push_back(Area{grad_dest[b], size, partial ? Target::Partial : Target::Gradient});
          }
          d.gradient.push_back(grad_dest[b]);
          d.gradient_partial.push_back(partial ? 1 : 0);
        }
        dest_of_signature[si] = destinations_.size();
        destinations_.push_back(std::move(d));
      }
      unit_destinations_[u] = static_cast<std::uint32_t>(dest_of_signature[si]);
    }
  }
  partial_.assign(partial_size, 0.0);
  return sources;
}

void NormalEquations::plan_reductions(const Sources& sources) {
  const CompiledProblem& problem = problem_;
  for (std::size_t p = 0; p < pairs_.size(); ++p) {
    // No sources means that one chunk writes the result directly or that no unit touches it; in
    // the second case the initial zeros remain.
    if (sources.pairs[p].empty()) continue;
    reductions_.push_back(Reduction{pairs_[p].offset, static_cast<std::size_t>(pairs_[p].rows * pairs_[p].cols),
                                    reduce_sources_.size(), sources.pairs[p].size(), false});
    reduce_sources_.insert(reduce_sources_.end(), sources.pairs[p].begin(), sources.pairs[p].end());
  }
  for (std::uint32_t b = 0; b < problem.num_blocks(); ++b) {
    if (sources.gradients[b].empty()) continue;
    reductions_.push_back(Reduction{static_cast<std::size_t>(problem.block(b).column_offset),
                                    static_cast<std::size_t>(problem.block(b).tangent_size), reduce_sources_.size(),
                                    sources.gradients[b].size(), true});
    reduce_sources_.insert(reduce_sources_.end(), sources.gradients[b].begin(), sources.gradients[b].end());
  }
}

// The damped solve: sparse QR when asked for; else the Schur complement when the blocks
// it would eliminate hold at least half of the columns and leave at most
// kMaxSchurColumns; else sparse Cholesky.
void NormalEquations::choose_damped_solve(bool use_qr, std::vector<std::vector<std::uint32_t>>& neighbours) {
  if (use_qr) {
    method_ = Method::QR;
  } else {
    const CompiledProblem& problem = problem_;
    const std::size_t num_blocks = problem.num_blocks();
    // Eliminate, greedily, blocks with fewest neighbours first, none next to another.
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t b = 0; b < num_blocks; ++b) {
      // Neighbours were recorded once per signature pair, so duplicates must go before their
      // number can rank the candidates.
      auto& nb = neighbours[b];
      std::sort(nb.begin(), nb.end());
      nb.erase(std::unique(nb.begin(), nb.end()), nb.end());
      const int t = problem.block(b).tangent_size;
      if (t > 0 && t <= kMaxEliminatedTangent) candidates.push_back(b);
    }
    // The stable sort leaves ties in block order, so the choice is reproducible.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return neighbours[a].size() < neighbours[b].size(); });
    std::vector<std::uint8_t> blocked(num_blocks, 0);
    std::vector<std::uint32_t> eliminated;
    int eliminated_columns = 0;
    for (std::uint32_t b : candidates) {
      if (blocked[b]) continue;
      eliminated.push_back(b);
      eliminated_columns += problem.block(b).tangent_size;
      // Blocking the neighbours upholds the rule that no two eliminated blocks share a unit.
      for (std::uint32_t nb : neighbours[b]) blocked[nb] = 1;
    }
    std::sort(eliminated.begin(), eliminated.end());
    const int kept_columns = problem.num_free_columns() - eliminated_columns;
    // For example, 100 blocks of size 3, each tied only to the same two blocks of size 6, are
    // eliminated first. That removes 300 columns and keeps 12, so the Schur complement is chosen.
    if (!eliminated.empty() && eliminated_columns >= kept_columns && kept_columns <= kMaxSchurColumns) {
      method_ = Method::Schur;
      schur_ = std::make_unique<Schur>(*this, eliminated);
    } else {
      method_ = Method::Cholesky;
    }
  }
  // Exactly one of schur_ and sparse_ is set; scale and solve_damped tell the methods apart by
  // that.
  if (method_ != Method::Schur) {
    sparse_.emplace(method_ == Method::QR ? DampedSolver::Method::QR : DampedSolver::Method::Cholesky);
  }
}

void NormalEquations::accumulate_unit(std::size_t unit, CompiledProblem::Scratch& s, Eigen::MatrixXd& h_local,
                                      Eigen::VectorXd& g_local) {
  const Unit& u = problem_.unit(unit);
  const Eigen::Index m = problem_.signature(u.signature).num_local_columns;
  const Eigen::Index rows = static_cast<Eigen::Index>(u.batch->rows());
  const Eigen::Map<const RowMajorMatrix> j(s.jacobian.data(), rows, m);
  const Eigen::Map<const Eigen::VectorXd> r(s.residuals.data(), rows);
  // A unit without rows or free columns adds nothing (and Eigen's product kernels read
  // the first coefficient even of an empty operand).
  if (rows == 0 || m == 0) return;
  // The minus sign is put into the gradient here, so solving with it gives a descent step
  // directly.
  g_local.noalias() = j.transpose() * (-r);
  // JᵀJ: its lower triangle only (the symmetric rank update does half the products),
  // in the unit's own place when it is kept.
  if (!kept_.offset.empty() && kept_.offset[unit] != KeptProducts::kNotKept) {
    Eigen::Map<Eigen::MatrixXd> own(kept_.values.data() + kept_.offset[unit], m, m);
    // The buffer still holds the previous linearisation, and the rank update adds to what it
    // finds.
    own.setZero();
    own.selfadjointView<Eigen::Lower>().rankUpdate(j.transpose());
    scatter_unit(unit, own, g_local);
    return;
  }
  h_local.setZero(m, m);
  h_local.selfadjointView<Eigen::Lower>().rankUpdate(j.transpose());
  scatter_unit(unit, h_local, g_local);
}

// Adds one unit's product and gradient to the places planned for its chunk. Only the lower
// triangle of h_local is read, since the upper one is not computed.
void NormalEquations::scatter_unit(std::size_t unit, const Eigen::Ref<const Eigen::MatrixXd>& h_local,
                                   const Eigen::VectorXd& g_local) {
  const Unit& u = problem_.unit(unit);
  const Destinations& d = destinations_[unit_destinations_[unit]];
  const SignaturePairs& sp = signature_pairs_[u.signature];
  for (std::size_t k = 0; k < sp.pairs.size(); ++k) {
    const LocalPair& lp = sp.pairs[k];
    const Pair& pair = pairs_[lp.pair];
    double* dst = (d.pair_partial[k] ? partial_.data() : h_.data()) + d.pairs[k];
    for (int r0 = 0; r0 < pair.rows; ++r0) {
      const int lr = lp.row_local + r0;
      for (int c0 = 0; c0 < pair.cols; ++c0) {
        const int lc = lp.col_local + c0;
        // An entry above the local diagonal is taken from its mirror: (1, 4) is read from (4, 1).
        // This happens in diagonal blocks and where the local block order differs from the global
        // one.
        dst[r0 * pair.cols + c0] += lr >= lc ? h_local(lr, lc) : h_local(lc, lr);
      }
    }
  }
  const Signature& sig = problem_.signature(u.signature);
  for (std::size_t k = 0; k < sig.distinct_blocks.size(); ++k) {
    const int t = problem_.block(sig.distinct_blocks[k]).tangent_size;
    double* dst = (d.gradient_partial[k] ? partial_.data() : gu_.data()) + d.gradient[k];
    for (int r0 = 0; r0 < t; ++r0) dst[r0] += g_local[sp.block_local[k] + r0];
  }
}

// Evaluates every unit at the given values and rebuilds the residuals, the unscaled products and
// the gradient. The scaled copies stay as they were until scale is called.
void NormalEquations::linearize(const Eigen::VectorXd& values, Eigen::VectorXd& residuals) {
  problem_.check_values(values);
  residuals.resize(static_cast<Eigen::Index>(problem_.num_residuals()));
  struct Scratch {
    CompiledProblem::Scratch eval;
    Eigen::MatrixXd h;
    Eigen::VectorXd g;
  };
  const auto& chunks = problem_.chunks();
  lumetra_core::parallel_for<Scratch>(
      chunks.size(), worth_parallel(problem_.linearize_cost_ns()), 1, [&](Scratch& s, std::size_t c) {
        // Each chunk clears just the areas it adds to, so clearing runs in parallel as well and
        // cannot erase another chunk's sums.
        for (const Area& area : chunk_areas_[c]) {
          double* base = area.target == Target::Partial    ? partial_.data()
                         : area.target == Target::Products ? h_.data()
                                                           : gu_.data();
          std::fill_n(base + area.offset, area.size, 0.0);
        }
        for (std::size_t u = chunks[c].first; u < chunks[c].second; ++u) {
          problem_.linearize_unit(u, values, s.eval);
          const Unit& unit = problem_.unit(u);
          // Each unit's residuals go to the rows starting at its own first_row.
          std::copy(s.eval.residuals.begin(), s.eval.residuals.end(), residuals.data() + unit.first_row);
          accumulate_unit(u, s.eval, s.h, s.g);
        }
      });
  // Shared blocks: the chunks' partial sums, in chunk order.
  for (const Reduction& red : reductions_) {
    double* dst = (red.gradient ? gu_.data() : h_.data()) + red.offset;
    const std::size_t* sources = reduce_sources_.data() + red.first_source;
    // Copying the first partial overwrites the total of the previous linearisation, so shared
    // destinations need no separate clearing.
    std::copy_n(partial_.data() + sources[0], red.size, dst);
    for (std::size_t k = 1; k < red.num_sources; ++k) {
      const double* src = partial_.data() + sources[k];
      for (std::size_t i = 0; i < red.size; ++i) dst[i] += src[i];
    }
  }
}

// Gives each column the factor 1/(1 + √Hᵢᵢ) from the unscaled diagonal: 9 gives 0.25, and a column
// with no influence on the residuals gives 1 instead of a division by zero.
Eigen::VectorXd NormalEquations::jacobi_scaling() const {
  Eigen::VectorXd d = Eigen::VectorXd::Ones(problem_.num_free_columns());
  for (std::size_t b = 0; b < problem_.num_blocks(); ++b) {
    if (diagonal_pair_[b] == kNone) continue;
    const Pair& pair = pairs_[diagonal_pair_[b]];
    const int col = problem_.block(b).column_offset;
    for (int t = 0; t < pair.rows; ++t) d[col + t] = 1.0 / (1.0 + std::sqrt(h_[pair.offset + static_cast<std::size_t>(t * pair.cols + t)]));
  }
  return d;
}

// Computes D·H·D and D·g from the unscaled data, so repeated calls do not compound. It must follow
// each linearize before the next solve, which would otherwise use old values.
void NormalEquations::scale(const Eigen::VectorXd& column_scale) {
  if (column_scale.size() != problem_.num_free_columns()) fault("normal equations: scaling of the wrong length");
  for (const Pair& pair : pairs_) {
    const double* dr = column_scale.data() + problem_.block(pair.row_block).column_offset;
    const double* dc = column_scale.data() + problem_.block(pair.col_block).column_offset;
    const double* h = h_.data() + pair.offset;
    double* a = a_.data() + pair.offset;
    for (int r = 0; r < pair.rows; ++r) {
      for (int c = 0; c < pair.cols; ++c) a[r * pair.cols + c] = (dr[r] * h[r * pair.cols + c]) * dc[c];
    }
  }
  g_ = column_scale.cwiseProduct(gu_);
  // The sparse solvers read their own copy of the matrix, which has to be refreshed with a_.
  if (sparse_) a0_sparse_ = a0_lower();
}

// Multiplies by the scaled, undamped matrix without assembling it, walking the stored pairs.
Eigen::VectorXd NormalEquations::multiply(const Eigen::VectorXd& h) const {
  Eigen::VectorXd y = Eigen::VectorXd::Zero(problem_.num_free_columns());
  for (const Pair& pair : pairs_) {
    const int r0 = problem_.block(pair.row_block).column_offset;
    const int c0 = problem_.block(pair.col_block).column_offset;
    const double* a = a_.data() + pair.offset;
    for (int r = 0; r < pair.rows; ++r) {
      double sum = 0.0;
      for (int c = 0; c < pair.cols; ++c) sum += a[r * pair.cols + c] * h[c0 + c];
      y[r0 + r] += sum;
    }
    // An off-diagonal pair is stored once, so its transpose supplies the other half. Diagonal
    // blocks are stored in full and would be counted twice.
    if (pair.row_block != pair.col_block) {
      for (int c = 0; c < pair.cols; ++c) {
        double sum = 0.0;
        for (int r = 0; r < pair.rows; ++r) sum += a[r * pair.cols + c] * h[r0 + r];
        y[c0 + c] += sum;
      }
    }
  }
  return y;
}

void NormalEquations::build_sparse_pattern() const {
  // The pattern depends on structure alone, so it is built once and reused.
  if (lower_pattern_.cols() == problem_.num_free_columns() && !lower_source_.empty()) return;
  const int n = problem_.num_free_columns();
  std::vector<Eigen::Triplet<double, int>> triplets;
  for (const Pair& pair : pairs_) {
    const int r0 = problem_.block(pair.row_block).column_offset;
    const int c0 = problem_.block(pair.col_block).column_offset;
    for (int r = 0; r < pair.rows; ++r) {
      for (int c = 0; c < pair.cols; ++c) {
        if (pair.row_block == pair.col_block && r < c) continue;
        // The value carries the source index (exact in a double) to be read back below.
        triplets.emplace_back(r0 + r, c0 + c, static_cast<double>(pair.offset + static_cast<std::size_t>(r * pair.cols + c)));
      }
    }
  }
  lower_pattern_.resize(n, n);
  // Eigen sums duplicate triplets, which would corrupt the indices carried as values. Each block
  // pair is stored once, so no position repeats.
  lower_pattern_.setFromTriplets(triplets.begin(), triplets.end());
  lower_pattern_.makeCompressed();
  lower_source_.resize(static_cast<std::size_t>(lower_pattern_.nonZeros()));
  for (std::size_t k = 0; k < lower_source_.size(); ++k) {
    lower_source_[k] = static_cast<std::size_t>(lower_pattern_.valuePtr()[k]);
  }
  const int* outer = lower_pattern_.outerIndexPtr();
  const int* inner = lower_pattern_.innerIndexPtr();
  for (int j = 0; j < n; ++j) {
    // Also catches a pair that landed above the diagonal, since its row would then come first in
    // the column.
    if (outer[j] == outer[j + 1] || inner[outer[j]] != j) fault("normal matrix column {} does not start with its diagonal", j);
  }
}

// Refills the fixed pattern with the current scaled values. Entries that happen to be zero stay
// stored, so the pattern is the same each time and DampedSolver can reuse its analysis.
SparseMatrix NormalEquations::a0_lower() const {
  build_sparse_pattern();
  SparseMatrix a = lower_pattern_;
  for (std::size_t k = 0; k < lower_source_.size(); ++k) a.valuePtr()[k] = a_[lower_source_[k]];
  return a;
}

// Reserves space for the products of the marked units and discards those kept before. Marks {1, 0,
// 1} with 9, 9 and 6 local columns give offsets 0, none and 81, and 117 values in all. The space
// holds zeros until the next linearize.
void NormalEquations::keep_products(std::span<const char> units) {
  if (units.size() != problem_.num_units()) {
    fault("normal equations: {} kept-unit marks for {} units", units.size(), problem_.num_units());
  }
  kept_.offset.assign(units.size(), KeptProducts::kNotKept);
  std::size_t size = 0;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (!units[u]) continue;
    const auto m = static_cast<std::size_t>(problem_.signature(problem_.unit(u).signature).num_local_columns);
    kept_.offset[u] = size;
    size += m * m;
  }
  kept_.values.assign(size, 0.0);
}

// Returns the step in scaled coordinates, because both the matrix and the gradient are scaled;
// multiplying it by the column scale gives the step in the problem's own columns. Null means the
// factorisation or solve failed for this lambda.
std::optional<Eigen::VectorXd> NormalEquations::solve_damped(double lambda) {
  if (schur_) return schur_->solve(lambda);
  return sparse_->solve(damped_normal_matrix(a0_sparse_, lambda), g_);
}

}  // namespace lumetra_optim::solver
