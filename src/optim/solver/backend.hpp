// The solver backend: runs one optimisation of a problem description.
//
// Every calibration problem writes a `ProblemIR` and an initial-value map and calls
// `NllsBackend::solve`, which
//   1. validates the description;
//   2. compiles it into a solver-layer problem: per parameter block its manifold (by
//      kind), fixed entries and bounds; per residual block a factor adapter chosen from
//      the factor kind and camera model, and its robust loss;
//   3. runs the Levenberg–Marquardt iteration (optim/solver/lm.hpp) over the free tangent
//      coordinates;
//   4. returns the final value of every block and a `SolveReport`.
//
// Names are the backend's boundary: the initial values come in, and the solution goes
// out, as maps from block name to values (`ValueMap`), and a missing or mis-sized
// initial vector is reported by name. Inside, every block is held by its id in the
// solver layer, and the solution is also handed back by the description's `ParamId`
// (`BackendSolution::blocks`), which is how the problems read it.
//
// Factor adapters and manifold objects reach the backend through `SolverComponents`,
// handed in with every solve: the problems pass the library's own (`nlls_components()`,
// optim/residuals/components.hpp), tests their own. The backend itself never branches
// on a factor kind or a camera model.
//
// The backend is a static interface (`OptimBackend`) with the single implementation
// `NllsBackend`; problems call it directly. It keeps no state: the solver problem,
// the adapters, the manifolds and the linear solver with its cached ordering live for
// one `solve` only. What a caller asks it to keep of a solve (its last linearisation,
// `BackendSolveOptions::keep_products_of`) goes out with that solve's result and
// belongs to it.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "optim/error.hpp"
#include "optim/ir.hpp"
#include "optim/solver/factor.hpp"
#include "optim/solver/manifold.hpp"
#include "optim/solver/problem.hpp"
#include "optim/solver/solve_report.hpp"

namespace lumetra_optim::solver {

// Block name → values: the initial-value map and the solution map.
using ValueMap = std::map<std::string, Eigen::VectorXd>;

// Options of one solve. Absent tolerances take the loop's defaults (LmOptions,
// optim/solver/lm.hpp), which are the tolerances every calibration refines with; a
// caller sets one only to depart from them.
struct BackendSolveOptions {
  std::optional<double> abs_tol;   // stop when the cost changes by less than this
  std::optional<double> rel_tol;   // ... or by less than this fraction of the cost
  std::optional<double> min_cost;  // ... or when the cost falls below this
  std::size_t max_iters = 0;       // largest number of outer iterations
  std::size_t verbosity = 0;       // 0 silent, 1 stop notice, 2+ also per-step progress
  bool use_qr = false;             // sparse QR instead of sparse Cholesky
  // The loop's watch (LmWatch), its costs as the report gives them (half the squared
  // norm); empty: none. A run it ends reports neither `capped` nor `stalled`.
  std::function<bool(std::size_t num_iters, double previous_cost, double cost)> watch;
  // When set, the solution's report carries its last linearisation (`SolveReport::
  // linearization`) with the products of every unit whose first residual block this
  // accepts (a caller that reads the solution's information keeps the rows it reads).
  // Keeping them changes nothing of the solve.
  std::function<bool(const ir::ResidualBlock&)> keep_products_of;
  // The constant by which the caller divided the description's objective
  // (problems/point_weights.hpp), recorded in the kept linearisation.
  double objective_divisor = 1.0;
};

// What the loop last formed in a solve, kept for a caller that reads the solution's
// information without evaluating it again: each kept unit's product JᵤᵀJᵤ at the
// values of the last linearisation (loss-corrected rows, in the local columns of the
// unit's signature), the tangent step accepted after it (which led to the solution),
// and the loss-corrected residuals at the solution. The products lag the solution by
// that step; a reader decides whether it is small enough for its purpose.
struct Linearization {
  // The compiled problem: its blocks (columns), units (rows) and signatures.
  std::shared_ptr<const CompiledProblem> problem;
  // The solver block of each ParamId of the description, the first residual block of
  // the description that each unit evaluates (its others follow it, up to the next
  // unit's first), and the number of residual blocks.
  std::vector<std::size_t> block_of_param;
  std::vector<std::size_t> unit_first_block;
  std::size_t residual_blocks = 0;
  // Per unit where its product starts in `products` (m×m column-major over the m local
  // columns, lower triangle), or kNotKept.
  static constexpr std::size_t kNotKept = static_cast<std::size_t>(-1);
  std::vector<std::size_t> product_offset;
  std::vector<double> products;
  Eigen::VectorXd values;     // the solution, as a value vector of `problem`
  Eigen::VectorXd residuals;  // at `values`
  Eigen::VectorXd step;       // one entry per column; empty when the products are at `values`
  // The constant by which the caller divided the description's objective before the
  // solve (BackendSolveOptions::objective_divisor): the products and squared residuals
  // stand that far below the caller's own.
  double objective_divisor = 1.0;
};

struct BackendSolution {
  // One entry per block of the initial-value map, fixed blocks included.
  ValueMap params;
  // The final values of the description's blocks, by ParamId (problems/blocks.hpp reads
  // them): the same values as in `params`, under the handle that made each block.
  std::vector<Eigen::VectorXd> blocks;
  // With `BackendSolveOptions::keep_products_of`, for a solve that ran at least one
  // iteration, the report carries its last linearisation.
  SolveReport report;
};

// What the backend compiles a description into besides the solver layer itself.
// Implementations are immutable and hand out objects that are safe to call from the
// worker threads.
class SolverComponents {
 public:
  virtual ~SolverComponents() = default;

  // The manifold object of a block of this kind with free entries: the rigid-transform
  // manifold (tangent 6) for SE3, the unit-quaternion manifold (3) for SO3, the
  // unit-vector manifold (2) for S2. Never asked for Euclidean.
  virtual std::shared_ptr<const SolverManifold> manifold(ir::ManifoldKind kind) const = 0;

  // The adapter that evaluates one residual block of this factor kind, holding a copy of
  // its data, for the kernel pair its camera model names. Null when no adapter exists
  // for the kind (a build without that family): an internal fault of the caller.
  virtual std::unique_ptr<const SolverFactor> factor(const ir::FactorKind& factor) const = 0;

  // A batch of the residual blocks at the front of `run` that this component evaluates
  // together (they read the same blocks with the same loss and differ only in their
  // measurements), and how many it took; {null, 0} leaves the first block to `factor`.
  using Batch = FactorBatch;
  virtual Batch batch(std::span<const ir::ResidualBlock> run) const {
    (void)run;
    return {};
  }
};

template <class B>
concept OptimBackend = requires(const ir::ProblemIR& problem, const ValueMap& initial,
                                const BackendSolveOptions& options, const SolverComponents& components) {
  { B::solve(problem, initial, options, components) } -> std::same_as<error::Result<BackendSolution>>;
};

struct NllsBackend {
  static error::Result<BackendSolution> solve(const ir::ProblemIR& problem,
                                              const ValueMap& initial,
                                              const BackendSolveOptions& options,
                                              const SolverComponents& components);

  // Steps 2–3 of a solve: the solver-layer problem with every block registered and
  // created from `initial` (its starting values unchanged), or the InvalidInput of a
  // missing or mis-sized initial vector, a partly fixed manifold block or an invalid
  // loss scale. Expects a validated description. Consecutive residual blocks that the
  // components evaluate together become one batch of the solver layer.
  static error::Result<CompiledProblem> compile(const ir::ProblemIR& problem, const ValueMap& initial,
                                                const SolverComponents& components);
};

static_assert(OptimBackend<NllsBackend>);

}  // namespace lumetra_optim::solver
