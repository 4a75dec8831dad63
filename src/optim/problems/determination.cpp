#include "optim/problems/determination.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <Eigen/Cholesky>
#include <Eigen/QR>
#include <Eigen/SVD>

#include "core/fault.hpp"
#include "core/linalg.hpp"
#include "optim/problems/point_weights.hpp"

namespace lumetra_optim::problems {

namespace {

using solver::CompiledProblem;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A judged entry whose share of a free direction (its component in the direction's
// singular vector, columns at unit norm) is above this is undetermined; below it, the direction is
// another parameter's and only rounding mixes the entry in.
constexpr double kShareOfFreeDirection = 1e-4;

// What a residual block's rows tell: pixels of a camera, a prior at its own scale, or
// nothing that is judged here.
enum class RowKind { Pixels, Prior, Left };

RowKind row_kind(const ir::ResidualBlock& block) {
  if (std::holds_alternative<ir::ReprojPoint>(block.factor.value)) return RowKind::Pixels;
  if (std::holds_alternative<ir::Se3TangentPrior>(block.factor.value)) return RowKind::Prior;
  return RowKind::Left;
}

// The solver block of each ParamId, by the name the backend gave its block (blocks of
// one name are one block).
std::vector<std::size_t> solver_blocks(const ir::ProblemIR& problem, const CompiledProblem& compiled) {
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (std::size_t b = 0; b < compiled.num_blocks(); ++b) by_name.emplace(compiled.block(b).name, b);
  std::vector<std::size_t> out;
  out.reserve(problem.params.size());
  for (const ir::ParamBlock& block : problem.params) {
    const auto it = by_name.find(block.name);
    if (it == by_name.end()) lumetra_core::fault("no solver block named {}", block.name);
    out.push_back(it->second);
  }
  return out;
}

// The reprojection rows of one camera: their absolute values, and the points' weights.
struct PixelGroup {
  std::vector<double> magnitudes;
  double weights = 0.0;
  std::size_t points = 0;

  // The rows' noise variance from their median magnitude (a few gross errors do not
  // raise it; 0.6745 is the median magnitude of a unit normal variable). Takes the
  // magnitudes.
  double variance() && {
    const double sigma = lumetra_core::linalg::upper_median(std::move(magnitudes)) / kMedianOfUnitNormal;
    return sigma * sigma;
  }
  static constexpr double kMedianOfUnitNormal = 0.6744897501960817;
};

// The number of columns that the pixel rows of the Jacobian move.
std::size_t pixel_columns(const ir::ProblemIR& problem, const solver::Jacobian& jacobian) {
  std::vector<char> moved(static_cast<std::size_t>(jacobian.cols()), 0);
  Eigen::Index row = 0;
  for (const ir::ResidualBlock& block : problem.residuals) {
    const auto dim = static_cast<Eigen::Index>(block.residual_dim);
    if (row_kind(block) == RowKind::Pixels) {
      for (Eigen::Index r = row; r < row + dim; ++r) {
        for (solver::Jacobian::InnerIterator it(jacobian, r); it; ++it) {
          if (it.value() != 0.0) moved[static_cast<std::size_t>(it.col())] = 1;
        }
      }
    }
    row += dim;
  }
  return static_cast<std::size_t>(std::count(moved.begin(), moved.end(), 1));
}

// The noise variance of each camera's pixel rows (by the solver block of its
// intrinsics), from its `groups` of rows: their own, times N / (N − P) for the N
// `pixel_rows` and the P `columns` they move, never below the floor. Empty when the
// pixel rows cannot show their own noise (no more rows than columns).
std::optional<std::unordered_map<std::size_t, double>> camera_variances(
    std::unordered_map<std::size_t, PixelGroup> groups, std::size_t pixel_rows, std::size_t columns,
    double pixel_floor) {
  if (pixel_rows <= columns) return std::nullopt;
  const double dof_correction = static_cast<double>(pixel_rows) / static_cast<double>(pixel_rows - columns);
  std::unordered_map<std::size_t, double> out;
  for (auto& [camera, group] : groups) {
    const double floor = pixel_floor * pixel_floor * group.weights / static_cast<double>(group.points);
    const double own = std::move(group).variance() * dof_correction;
    out[camera] = std::max(own, floor);
  }
  return out;
}

// The variance each residual block's rows are divided by: σ² of its camera's pixels,
// 1 for a prior, 0 for a block left out. Empty when the pixel rows cannot show their own
// noise (no more rows than the `columns` they move).
std::optional<std::vector<double>> block_variances(const ir::ProblemIR& problem,
                                                   std::span<const std::size_t> block_of_param,
                                                   const Eigen::VectorXd& residuals, std::size_t columns,
                                                   double pixel_floor) {
  std::unordered_map<std::size_t, PixelGroup> groups;
  std::size_t pixel_rows = 0;
  Eigen::Index row = 0;
  for (const ir::ResidualBlock& block : problem.residuals) {
    const auto dim = static_cast<Eigen::Index>(block.residual_dim);
    if (row_kind(block) == RowKind::Pixels) {
      PixelGroup& group = groups[block_of_param[block.params.front().value]];
      for (Eigen::Index r = row; r < row + dim; ++r) group.magnitudes.push_back(std::abs(residuals[r]));
      group.weights += std::get<ir::ReprojPoint>(block.factor.value).weight;
      ++group.points;
      pixel_rows += block.residual_dim;
    }
    row += dim;
  }
  auto camera_variance = camera_variances(std::move(groups), pixel_rows, columns, pixel_floor);
  if (!camera_variance) return std::nullopt;
  std::vector<double> out;
  out.reserve(problem.residuals.size());
  for (const ir::ResidualBlock& block : problem.residuals) {
    switch (row_kind(block)) {
      case RowKind::Pixels: out.push_back((*camera_variance)[block_of_param[block.params.front().value]]); break;
      case RowKind::Prior: out.push_back(1.0); break;
      case RowKind::Left: out.push_back(0.0); break;
    }
  }
  return out;
}

// The scale of every row: 1/σ of its block (0 for a block left out).
Eigen::VectorXd row_scales(const ir::ProblemIR& problem, std::span<const double> variances, Eigen::Index rows) {
  Eigen::VectorXd scales = Eigen::VectorXd::Zero(rows);
  Eigen::Index row = 0;
  for (std::size_t b = 0; b < problem.residuals.size(); ++b) {
    const auto dim = static_cast<Eigen::Index>(problem.residuals[b].residual_dim);
    if (variances[b] > 0.0) scales.segment(row, dim).setConstant(1.0 / std::sqrt(variances[b]));
    row += dim;
  }
  return scales;
}

// The columns of each solver block.
struct Columns {
  int first = 0;
  int count = 0;
};

std::vector<Columns> block_columns(const CompiledProblem& sp) {
  std::vector<Columns> out(sp.num_blocks());
  for (std::size_t b = 0; b < sp.num_blocks(); ++b) out[b] = {sp.block(b).column_offset, sp.block(b).tangent_size};
  return out;
}

// A run of residual blocks with judged rows that read the same blocks: the solver
// blocks with columns they read, and how many residual blocks it holds.
struct ReadRun {
  std::vector<std::size_t> blocks;
  std::size_t count = 0;
};

// The runs of the description's residual blocks, in order (blocks left out break none).
std::vector<ReadRun> read_runs(const ir::ProblemIR& problem, std::span<const std::size_t> block_of_param,
                               std::span<const Columns> columns) {
  std::vector<ReadRun> out;
  const std::vector<ir::ParamId>* previous = nullptr;
  for (const ir::ResidualBlock& block : problem.residuals) {
    if (row_kind(block) == RowKind::Left) continue;
    if (previous != nullptr && block.params == *previous) {
      ++out.back().count;
      continue;
    }
    previous = &block.params;
    ReadRun& run = out.emplace_back();
    run.count = 1;
    for (ir::ParamId id : block.params) {
      const std::size_t b = block_of_param[id.value];
      if (columns[b].count > 0 && std::find(run.blocks.begin(), run.blocks.end(), b) == run.blocks.end()) {
        run.blocks.push_back(b);
      }
    }
  }
  return out;
}

// Blocks eliminated one at a time: each read together with no other eliminated block
// (a view's pose, a station's robot-pose correction), taken greedily from the blocks
// that the fewest rows read, never one that holds a judged entry.
std::vector<char> eliminated_blocks(std::span<const ReadRun> runs, std::span<const Columns> columns,
                                    std::span<const std::size_t> judged) {
  const std::size_t blocks = columns.size();
  std::vector<std::vector<std::size_t>> neighbours(blocks);
  std::vector<std::size_t> reads(blocks, 0);
  for (const ReadRun& run : runs) {
    for (std::size_t b : run.blocks) {
      reads[b] += run.count;
      for (std::size_t other : run.blocks) {
        if (other != b) neighbours[b].push_back(other);
      }
    }
  }
  std::vector<std::size_t> order(blocks);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return reads[a] < reads[b]; });
  std::vector<char> out(blocks, 0);
  for (std::size_t b : order) {
    if (columns[b].count == 0 || std::find(judged.begin(), judged.end(), b) != judged.end()) continue;
    const bool alone = std::none_of(neighbours[b].begin(), neighbours[b].end(), [&](std::size_t n) { return out[n]; });
    if (alone) out[b] = 1;
  }
  return out;
}

// The square factor R of the rows of the kept columns once every eliminated block is
// projected out (`position` maps a column to its place among the kept ones, −1 for the
// others; each row is scaled by `scales`): RᵀR is the information of the kept columns.
// The rows of the residual blocks that read an eliminated block are multiplied by the
// transpose of a rank-revealing QR factor of their part in that block's columns, and
// only the rows beyond its rank are kept: they are the part of those rows orthogonal
// to what the block can take up, and their Gram matrix is the Schur complement of the
// block, formed without squaring the rows (a lens model whose terms nearly trade off
// against each other leaves normal equations that lose the focal length's information
// to rounding). Rows that read no eliminated block are kept as they are. The kept rows
// are folded into R block by block, by a QR factor of R over the block's rows.
Eigen::MatrixXd reduced_factor(const ir::ProblemIR& problem, std::span<const std::size_t> block_of_param,
                               const solver::Jacobian& jacobian, const Eigen::VectorXd& scales,
                               std::span<const Columns> columns, std::span<const char> eliminated,
                               std::span<const int> position, int kept) {
  // The rows of each eliminated block, and the rows of none, in row order.
  std::vector<std::vector<Eigen::Index>> rows_of(columns.size());
  std::vector<Eigen::Index> other_rows;
  Eigen::Index row = 0;
  for (const ir::ResidualBlock& block : problem.residuals) {
    const auto dim = static_cast<Eigen::Index>(block.residual_dim);
    if (row_kind(block) != RowKind::Left) {
      std::optional<std::size_t> owner;
      for (ir::ParamId id : block.params) {
        if (eliminated[block_of_param[id.value]]) owner = block_of_param[id.value];
      }
      for (Eigen::Index r = row; r < row + dim; ++r) (owner ? rows_of[*owner] : other_rows).push_back(r);
    }
    row += dim;
  }
  // Dense rows: the block's own columns (`own` of them, from `first` on), then the kept.
  const auto dense = [&](std::span<const Eigen::Index> rows, int first, int own) {
    Eigen::MatrixXd out = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()), own + kept);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (solver::Jacobian::InnerIterator it(jacobian, rows[k]); it; ++it) {
        const int c = static_cast<int>(it.col());
        const int p = position[static_cast<std::size_t>(c)];
        const double value = scales[rows[k]] * it.value();
        if (p >= 0) {
          out(static_cast<Eigen::Index>(k), own + p) = value;
        } else if (c >= first && c < first + own) {
          out(static_cast<Eigen::Index>(k), c - first) = value;
        }
      }
    }
    return out;
  };
  Eigen::MatrixXd r(0, kept);
  const auto fold = [&](const Eigen::MatrixXd& rows) {
    Eigen::MatrixXd stacked(r.rows() + rows.rows(), kept);
    stacked << r, rows;
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(stacked);
    r = qr.matrixQR().topRows(std::min<Eigen::Index>(stacked.rows(), kept)).triangularView<Eigen::Upper>();
  };
  for (std::size_t b = 0; b < columns.size(); ++b) {
    if (!eliminated[b] || rows_of[b].empty()) continue;
    const Eigen::MatrixXd rows = dense(rows_of[b], columns[b].first, columns[b].count);
    const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(rows.leftCols(columns[b].count));
    const Eigen::MatrixXd projected = qr.householderQ().transpose() * rows.rightCols(kept);
    fold(projected.bottomRows(projected.rows() - qr.rank()));
  }
  fold(dense(other_rows, 0, 0));
  return r;
}

// The variance of each kept column `targets` from the factor `r` of its information
// (RᵀR), by the singular values of `r` with its columns scaled to unit norm:
// Σ_k v_jk² / s_k². +inf for a column without information or with a share in a
// direction whose singular value is below kUndetermined of the largest.
std::vector<double> variances(const Eigen::MatrixXd& r, std::span<const int> targets) {
  std::vector<double> out(targets.size(), kInfinity);
  if (r.cols() == 0 || r.rows() < r.cols()) return out;
  Eigen::VectorXd scale = Eigen::VectorXd::Zero(r.cols());
  for (Eigen::Index k = 0; k < r.cols(); ++k) {
    const double norm = r.col(k).norm();
    scale[k] = norm > 0.0 ? 1.0 / norm : 0.0;
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(r * scale.asDiagonal(), Eigen::ComputeFullV);
  const Eigen::VectorXd& values = svd.singularValues();  // descending
  const double largest = values.size() > 0 ? values[0] : 0.0;
  if (!(largest > 0.0) || !std::isfinite(largest)) return out;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const Eigen::Index j = targets[t];
    if (!(scale[j] > 0.0)) continue;
    double sum = 0.0;
    bool free = false;
    for (Eigen::Index k = 0; k < values.size(); ++k) {
      const double share = svd.matrixV()(j, k);
      if (values[k] > kUndetermined * largest) {
        sum += share * share / (values[k] * values[k]);
      } else if (std::abs(share) > kShareOfFreeDirection) {
        free = true;
      }
    }
    if (!free) out[t] = sum * scale[j] * scale[j];
  }
  return out;
}

// The column of a stored entry of a block without manifold; none for a held entry.
std::optional<int> entry_column(const solver::SolverBlock& block, std::size_t index) {
  if (block.manifold) return std::nullopt;
  const auto it = std::find(block.free_entries.begin(), block.free_entries.end(), index);
  if (it == block.free_entries.end()) return std::nullopt;
  return block.column_offset + static_cast<int>(it - block.free_entries.begin());
}

// One stored entry of a parameter block.
struct JudgedEntry {
  ir::ParamId block;
  std::size_t index = 0;
};

// fx and fy of every camera.
std::vector<JudgedEntry> focal_entries(std::span<const ir::ParamId> cameras) {
  std::vector<JudgedEntry> entries;
  for (ir::ParamId camera : cameras) {
    entries.push_back({camera, 0});
    entries.push_back({camera, 1});
  }
  return entries;
}

// Per camera the larger of its fx's and fy's deviation.
std::vector<double> larger_of_pairs(std::span<const double> deviations) {
  std::vector<double> out;
  for (std::size_t k = 0; k + 1 < deviations.size(); k += 2) out.push_back(std::max(deviations[k], deviations[k + 1]));
  return out;
}

// Where a reading works: each solver block's columns, the column of each judged entry
// (none for a held one) and its block, the blocks eliminated one at a time, and the
// place of every other column among the kept ones (−1 for an eliminated column).
struct Layout {
  std::vector<Columns> columns;
  std::vector<std::optional<int>> entry_columns;
  std::vector<std::size_t> judged;
  std::vector<char> eliminated;
  std::vector<int> position;
  int kept = 0;

  // The layout of `sp`, whose judged rows read its blocks in `runs`.
  Layout(std::span<const std::size_t> block_of_param, const CompiledProblem& sp, std::span<const JudgedEntry> entries,
         std::span<const ReadRun> runs)
      : columns(block_columns(sp)) {
    for (const JudgedEntry& e : entries) {
      const std::size_t b = block_of_param[e.block.value];
      entry_columns.push_back(entry_column(sp.block(b), e.index));
      judged.push_back(b);
    }
    eliminated = eliminated_blocks(runs, columns, judged);
    position.assign(static_cast<std::size_t>(sp.num_free_columns()), -1);
    for (std::size_t b = 0; b < columns.size(); ++b) {
      if (eliminated[b]) continue;
      for (int k = 0; k < columns[b].count; ++k) position[static_cast<std::size_t>(columns[b].first + k)] = kept++;
    }
  }

  // The kept place of each judged entry's column (0 for a held entry).
  std::vector<int> targets() const {
    std::vector<int> out;
    for (const auto& column : entry_columns) out.push_back(column ? position[static_cast<std::size_t>(*column)] : 0);
    return out;
  }

  // The standard deviation of each entry over its own absolute value in `values`, from
  // the variance of its column: 0 for a held entry.
  std::vector<double> relative(const CompiledProblem& sp, const Eigen::VectorXd& values,
                               std::span<const JudgedEntry> entries, std::span<const double> variance) const {
    std::vector<double> out(entries.size(), 0.0);
    for (std::size_t e = 0; e < entries.size(); ++e) {
      if (!entry_columns[e]) continue;
      const double value = sp.block_values(judged[e], values)[static_cast<Eigen::Index>(entries[e].index)];
      out[e] = std::sqrt(variance[e]) / std::abs(value);
    }
    return out;
  }
};

// The standard deviation of each entry over its own absolute value: +inf where the rows
// leave it undetermined, 0 for an entry the problem holds fixed.
error::Result<std::vector<double>> relative_deviations(const ir::ProblemIR& problem, const solver::ValueMap& solution,
                                                       std::span<const JudgedEntry> entries, double pixel_floor,
                                                       const solver::SolverComponents& components) {
  error::Result<CompiledProblem> compiled = solver::NllsBackend::compile(problem, solution, components);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  const CompiledProblem& sp = *compiled;
  const std::vector<std::size_t> block_of_param = solver_blocks(problem, sp);

  Eigen::VectorXd residuals;
  solver::Jacobian jacobian = sp.make_jacobian();
  sp.evaluate(sp.initial_values(), residuals, jacobian);
  const auto variances_of_blocks =
      block_variances(problem, block_of_param, residuals, pixel_columns(problem, jacobian), pixel_floor);
  if (!variances_of_blocks) return std::vector<double>(entries.size(), kInfinity);
  const Eigen::VectorXd scales = row_scales(problem, *variances_of_blocks, residuals.size());

  const Layout layout(block_of_param, sp, entries, read_runs(problem, block_of_param, block_columns(sp)));
  const Eigen::MatrixXd r = reduced_factor(problem, block_of_param, jacobian, scales, layout.columns,
                                           layout.eliminated, layout.position, layout.kept);
  return layout.relative(sp, sp.initial_values(), entries, variances(r, layout.targets()));
}

// ---- the quick reading ------------------------------------------------------------------

// The largest squared length of the last step (from the iterate the products were
// formed at to the solution) in the judged information's own metric, dxᵀ·I·dx: within
// one, no parameter moved by more than its own standard deviation (a focal length that
// passes, by a few per cent of itself), and the products carry the solution's
// information to a few per cent of a judged deviation.
constexpr double kLargestQuickStep = 1.0;
// The largest share of a judged variance that the rounding of the quick reading may
// move (a bound, not an estimate: rounding that adds up to it is the worst case).
constexpr double kQuickRoundingShare = 1e-2;

// Whether the compiled blocks of `lin` are the description's blocks: one per ParamId,
// of the same name and size, with the same fixed entries and a manifold exactly where
// the description leaves a manifold block free.
bool same_blocks(const ir::ProblemIR& problem, const solver::Linearization& lin) {
  const CompiledProblem& sp = *lin.problem;
  if (lin.block_of_param.size() != problem.params.size()) return false;
  std::vector<std::size_t> fixed;
  for (std::size_t p = 0; p < problem.params.size(); ++p) {
    const ir::ParamBlock& block = problem.params[p];
    if (lin.block_of_param[p] >= sp.num_blocks()) return false;
    const solver::SolverBlock& compiled = sp.block(lin.block_of_param[p]);
    fixed = block.fixed.indices();
    std::sort(fixed.begin(), fixed.end());
    fixed.erase(std::unique(fixed.begin(), fixed.end()), fixed.end());
    const bool manifold = block.manifold != ir::ManifoldKind::Euclidean && fixed.empty();
    if (compiled.name != block.name || compiled.size != block.dim || compiled.fixed != fixed ||
        (compiled.manifold != nullptr) != manifold) {
      return false;
    }
  }
  return true;
}

// Whether the kept solution is the judged one: every block without a manifold (the
// cameras, their lenses, the corrections) holds the values `solution` gives it, to
// within what a round trip through the caller's own records leaves. A record kept with
// another solution (a camera replaced after its fit) is not read.
bool same_solution(const ir::ProblemIR& problem, const solver::ValueMap& solution, const solver::Linearization& lin) {
  constexpr double kRoundTrip = 1e-9;
  const CompiledProblem& sp = *lin.problem;
  for (std::size_t p = 0; p < problem.params.size(); ++p) {
    const solver::SolverBlock& block = sp.block(lin.block_of_param[p]);
    if (block.manifold) continue;
    const auto it = solution.find(problem.params[p].name);
    if (it == solution.end() || it->second.size() != static_cast<Eigen::Index>(block.size)) return false;
    const Eigen::VectorXd kept = sp.block_values(lin.block_of_param[p], lin.values);
    for (Eigen::Index k = 0; k < kept.size(); ++k) {
      if (!(std::abs(kept[k] - it->second[k]) <= kRoundTrip * std::max(1.0, std::abs(kept[k])))) return false;
    }
  }
  return true;
}

// Whether a unit's loss, in an objective divided by `divisor`, is the description's
// `loss` divided alike.
bool same_loss(const ir::RobustLoss& loss, const ir::RobustLoss& unit, double divisor) {
  return (divisor == 1.0 ? loss : divided_loss(loss, divisor)) == unit;
}

// One unit of a kept linearisation as the description's residual blocks give it: the
// kind of its rows, the camera (the solver block of the intrinsics) of its pixels, the
// residual blocks it holds, and their points' weights.
struct UnitRows {
  RowKind kind = RowKind::Left;
  std::size_t camera = 0;
  std::size_t blocks = 0;
  double weights = 0.0;
  std::size_t points = 0;
};

// Whether residual block `block` of a unit that reads `slots` reads them, with the
// unit's loss.
bool reads_unit_blocks(const ir::ResidualBlock& block, const solver::Linearization& lin,
                       std::span<const std::uint32_t> slots, const ir::RobustLoss& loss) {
  if (slots.size() != block.params.size() || !same_loss(block.loss, loss, lin.objective_divisor)) return false;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (block.params[s].value >= lin.block_of_param.size() || lin.block_of_param[block.params[s].value] != slots[s]) {
      return false;
    }
  }
  return true;
}

// The units of `lin`, where they are the description's residual blocks: as many, each
// unit the run of blocks from its first one, whose first and last block read the unit's
// blocks in its slot order with its loss, with rows of one kind and size that fill the
// unit's rows. None where they are not.
std::optional<std::vector<UnitRows>> unit_rows(const ir::ProblemIR& problem, const solver::Linearization& lin) {
  const CompiledProblem& sp = *lin.problem;
  if (lin.unit_first_block.size() != sp.num_units() || lin.residual_blocks != problem.residuals.size()) {
    return std::nullopt;
  }
  std::vector<UnitRows> out;
  out.reserve(sp.num_units());
  for (std::size_t u = 0; u < sp.num_units(); ++u) {
    const std::size_t first = lin.unit_first_block[u];
    const std::size_t end = u + 1 < sp.num_units() ? lin.unit_first_block[u + 1] : lin.residual_blocks;
    if (!(first < end && end <= problem.residuals.size())) return std::nullopt;
    const solver::Unit& unit = sp.unit(u);
    const std::vector<std::uint32_t>& slots = sp.signature(unit.signature).blocks;
    const ir::ResidualBlock& head = problem.residuals[first];
    const ir::ResidualBlock& tail = problem.residuals[end - 1];
    if (!reads_unit_blocks(head, lin, slots, unit.loss) || !reads_unit_blocks(tail, lin, slots, unit.loss) ||
        tail.factor.value.index() != head.factor.value.index() || tail.residual_dim != head.residual_dim ||
        (end - first) * head.residual_dim != unit.batch->rows()) {
      return std::nullopt;
    }
    UnitRows rows{row_kind(head), slots.empty() ? 0 : slots.front(), end - first, 0.0, 0};
    if (rows.kind == RowKind::Pixels) {
      for (std::size_t b = first; b < end; ++b) {
        const auto* point = std::get_if<ir::ReprojPoint>(&problem.residuals[b].factor.value);
        if (point == nullptr) return std::nullopt;
        rows.weights += point->weight;
      }
      rows.points = end - first;
    }
    out.push_back(rows);
  }
  return out;
}

// The runs of the units with judged rows.
std::vector<ReadRun> unit_runs(const solver::Linearization& lin, std::span<const UnitRows> units) {
  std::vector<ReadRun> out;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (units[u].kind == RowKind::Left) continue;
    const std::vector<std::uint32_t>& distinct = lin.problem->signature(lin.problem->unit(u).signature).distinct_blocks;
    out.push_back({std::vector<std::size_t>(distinct.begin(), distinct.end()), units[u].blocks});
  }
  return out;
}

// A kept unit's product JᵤᵀJᵤ (its lower triangle is written).
Eigen::Map<const Eigen::MatrixXd> unit_product(const solver::Linearization& lin, std::size_t unit) {
  const auto m = lin.problem->signature(lin.problem->unit(unit).signature).num_local_columns;
  return {lin.products.data() + lin.product_offset[unit], m, m};
}

// The weight of each unit's products in the judged information: the caller's scale
// (the divisor of its objective) over the variance of the unit's rows, their camera's
// noise as `block_variances` reads it from the same residuals; 0 for rows left out.
// None where a unit with judged rows was not kept, or where the pixel rows cannot show
// their own noise.
std::optional<std::vector<double>> unit_weights(const solver::Linearization& lin, std::span<const UnitRows> units,
                                                double pixel_floor) {
  const CompiledProblem& sp = *lin.problem;
  const double root = std::sqrt(lin.objective_divisor);
  std::vector<char> moved(static_cast<std::size_t>(sp.num_free_columns()), 0);
  std::unordered_map<std::size_t, PixelGroup> groups;
  std::unordered_map<std::size_t, std::size_t> rows_of_camera;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (units[u].kind == RowKind::Pixels) rows_of_camera[units[u].camera] += sp.unit(u).batch->rows();
  }
  for (const auto& [camera, rows] : rows_of_camera) groups[camera].magnitudes.reserve(rows);
  std::size_t pixel_rows = 0;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (units[u].kind == RowKind::Left) continue;
    if (lin.product_offset[u] == solver::Linearization::kNotKept) return std::nullopt;
    if (units[u].kind != RowKind::Pixels) continue;
    const auto product = unit_product(lin, u);
    const std::vector<int>& columns = sp.signature(sp.unit(u).signature).local_to_global;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto k = static_cast<Eigen::Index>(c);
      if (product(k, k) != 0.0) moved[static_cast<std::size_t>(columns[c])] = 1;
    }
    PixelGroup& group = groups[units[u].camera];
    const std::size_t first = sp.unit(u).first_row, rows = sp.unit(u).batch->rows();
    for (std::size_t r = first; r < first + rows; ++r) {
      group.magnitudes.push_back(root * std::abs(lin.residuals[static_cast<Eigen::Index>(r)]));
    }
    group.weights += units[u].weights;
    group.points += units[u].points;
    pixel_rows += rows;
  }
  const auto variances = camera_variances(
      std::move(groups), pixel_rows, static_cast<std::size_t>(std::count(moved.begin(), moved.end(), 1)), pixel_floor);
  if (!variances) return std::nullopt;
  std::vector<double> out;
  out.reserve(units.size());
  for (const UnitRows& unit : units) {
    switch (unit.kind) {
      case RowKind::Pixels: {
        const double variance = variances->at(unit.camera);
        out.push_back(variance > 0.0 ? lin.objective_divisor / variance : 0.0);
        break;
      }
      case RowKind::Prior: out.push_back(lin.objective_divisor); break;
      case RowKind::Left: out.push_back(0.0); break;
    }
  }
  return out;
}

// The judged information of the kept products: over the kept columns (lower
// triangle), and per eliminated block its own square and its coupling to the kept
// columns (the rows of all eliminated columns, block after block); with the last
// step's squared length in its metric and what bounds the rounding of its sums (the
// most rows of a unit, the units summed).
struct QuickInformation {
  Eigen::MatrixXd kept;
  std::vector<Eigen::MatrixXd> own;
  std::vector<Eigen::Index> first_row;  // of each eliminated block in `coupling`
  Eigen::MatrixXd coupling;
  double step = 0.0;
  double sums_rounding = 0.0;  // in units of the machine epsilon

  // None where a unit reads two eliminated blocks.
  static std::optional<QuickInformation> gather(const solver::Linearization& lin, std::span<const double> weights,
                                                const Layout& layout) {
    const CompiledProblem& sp = *lin.problem;
    QuickInformation out;
    std::vector<int> own_index(layout.columns.size(), -1);
    Eigen::Index rows = 0;
    for (std::size_t b = 0; b < layout.columns.size(); ++b) {
      if (!layout.eliminated[b]) continue;
      own_index[b] = static_cast<int>(out.own.size());
      out.own.push_back(Eigen::MatrixXd::Zero(layout.columns[b].count, layout.columns[b].count));
      out.first_row.push_back(rows);
      rows += layout.columns[b].count;
    }
    out.kept = Eigen::MatrixXd::Zero(layout.kept, layout.kept);
    out.coupling = Eigen::MatrixXd::Zero(rows, layout.kept);
    std::vector<std::size_t> block_of_column(static_cast<std::size_t>(sp.num_free_columns()));
    for (std::size_t b = 0; b < layout.columns.size(); ++b) {
      const Columns& c = layout.columns[b];
      for (int k = 0; k < c.count; ++k) block_of_column[static_cast<std::size_t>(c.first + k)] = b;
    }
    std::size_t largest_rows = 0, units = 0;
    std::vector<int> place;  // per local column: its kept place, or −1 − its place in the eliminated block
    Eigen::VectorXd step;
    for (std::size_t u = 0; u < weights.size(); ++u) {
      if (!(weights[u] > 0.0)) continue;
      const solver::Signature& sig = sp.signature(sp.unit(u).signature);
      int eliminated = -1;
      place.clear();
      for (int column : sig.local_to_global) {
        const int p = layout.position[static_cast<std::size_t>(column)];
        if (p >= 0) {
          place.push_back(p);
          continue;
        }
        const std::size_t b = block_of_column[static_cast<std::size_t>(column)];
        if (eliminated >= 0 && eliminated != own_index[b]) return std::nullopt;
        eliminated = own_index[b];
        place.push_back(-1 - (column - layout.columns[b].first));
      }
      out.add_unit(unit_product(lin, u), weights[u], place, eliminated);
      if (lin.step.size() > 0) {
        step.resize(static_cast<Eigen::Index>(sig.local_to_global.size()));
        for (std::size_t c = 0; c < sig.local_to_global.size(); ++c) {
          step[static_cast<Eigen::Index>(c)] = lin.step[sig.local_to_global[c]];
        }
        out.step += weights[u] * step.dot(unit_product(lin, u).selfadjointView<Eigen::Lower>() * step);
      }
      largest_rows = std::max(largest_rows, sp.unit(u).batch->rows());
      ++units;
    }
    out.sums_rounding = static_cast<double>(largest_rows + units);
    return out;
  }

 private:
  void add_unit(const Eigen::Map<const Eigen::MatrixXd>& product, double weight, std::span<const int> place,
                int eliminated) {
    const Eigen::Index first = eliminated >= 0 ? first_row[static_cast<std::size_t>(eliminated)] : 0;
    for (std::size_t j = 0; j < place.size(); ++j) {
      for (std::size_t i = j; i < place.size(); ++i) {
        const double v = weight * product(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
        const int pi = place[i], pj = place[j];
        if (pi >= 0 && pj >= 0) {
          kept(std::max(pi, pj), std::min(pi, pj)) += v;
        } else if (pi >= 0) {
          coupling(first - 1 - pj, pi) += v;
        } else if (pj >= 0) {
          coupling(first - 1 - pi, pj) += v;
        } else {
          own[static_cast<std::size_t>(eliminated)](-1 - pi, -1 - pj) += v;
          if (i != j) own[static_cast<std::size_t>(eliminated)](-1 - pj, -1 - pi) += v;
        }
      }
    }
  }
};

// One eliminated block's own square `v` (scaled to a unit diagonal Ṽ = LLᵀ) and its
// coupling `w` to the kept columns, which becomes X = L⁻¹·D·W; the bound ‖Ṽ‖·‖L⁻¹‖²
// on Ṽ's condition, times its size, raises `largest_condition`. False where the block
// is not positive definite. T is the block's size where it is known when compiled (a
// pose's 6), else Eigen::Dynamic. L⁻¹ and X come from one forward substitution of
// [I | D·W], column by column (the blocks are small: a general triangular solve costs
// more to set up than to run here).
template <int T>
bool take_out_block(const Eigen::MatrixXd& v, Eigen::Block<Eigen::MatrixXd> w, double& largest_condition) {
  using Square = Eigen::Matrix<double, T, T>;
  using Vector = Eigen::Matrix<double, T, 1>;
  const Eigen::Index t = v.rows();
  const Vector scale = v.diagonal().cwiseSqrt().cwiseInverse();
  const Square scaled = scale.asDiagonal() * Square(v) * scale.asDiagonal();
  const Eigen::LLT<Square> llt(scaled);
  if (llt.info() != Eigen::Success) return false;
  const Square l = llt.matrixL();
  Eigen::Matrix<double, T, Eigen::Dynamic> x(t, t + w.cols());
  x << Square::Identity(t, t), scale.asDiagonal() * w;
  for (Eigen::Index c = 0; c < x.cols(); ++c) {
    for (Eigen::Index i = 0; i < t; ++i) {
      double sum = x(i, c);
      for (Eigen::Index k = 0; k < i; ++k) sum -= l(i, k) * x(k, c);
      x(i, c) = sum / l(i, i);
    }
  }
  const double size = static_cast<double>(t);
  largest_condition = std::max(largest_condition, size * scaled.norm() * x.leftCols(t).squaredNorm());
  w = x.rightCols(w.cols());
  return true;
}

// The kept columns' information with every eliminated block taken out by its Schur
// complement (lower triangle), and a bound on the rounding of the whole, relative to
// the unreduced diagonal: the sums' (the most rows of a unit and the units summed, in
// units of the machine epsilon) and the complements' (`take_out_block`'s condition
// bound). Each block's coupling W becomes X = L⁻¹·D·W in place, and S = U − XᵀX over
// all of them at once. None where a block that judged rows read is not positive
// definite.
std::optional<std::pair<Eigen::MatrixXd, double>> schur_reduced(QuickInformation& info) {
  constexpr int kPose = 6;
  double largest_condition = 1.0;
  for (std::size_t e = 0; e < info.own.size(); ++e) {
    const Eigen::MatrixXd& v = info.own[e];
    auto w = info.coupling.middleRows(info.first_row[e], v.rows());
    if (v.diagonal().isZero(0.0) && w.isZero(0.0)) continue;  // read by no judged row
    if (!(v.diagonal().minCoeff() > 0.0)) return std::nullopt;
    const bool positive = v.rows() == kPose ? take_out_block<kPose>(v, w, largest_condition)
                                            : take_out_block<Eigen::Dynamic>(v, w, largest_condition);
    if (!positive) return std::nullopt;
  }
  Eigen::MatrixXd s = std::move(info.kept);
  if (info.coupling.rows() > 0 && info.coupling.cols() > 0) {
    s.selfadjointView<Eigen::Lower>().rankUpdate(info.coupling.transpose(), -1.0);
  }
  const double epsilon = std::numeric_limits<double>::epsilon();
  return std::pair{std::move(s), epsilon * (info.sums_rounding + largest_condition)};
}

// The variance of each kept column `targets` from the reduced information `s` (lower
// triangle) scaled by the unreduced diagonal (`diagonal`) to S̃ = LLᵀ: the squared norm
// of column j of L⁻¹, (S̃⁻¹)_jj. Columns without any information, which are coupled to
// nothing, are left out. `rounding` bounds each entry's error relative to the scaled
// diagonal, so δ = n·(rounding + n·ε) bounds the error of the n×n matrix in norm, its
// factor's included; a variance then moves by at most δ·‖S̃⁻¹e_j‖² (to first order,
// which holds within a factor of two while δ·‖S̃⁻¹‖ ≤ ½; ‖S̃⁻¹‖ ≤ ‖L⁻¹‖²_F). None where
// the factor fails, where δ·‖L⁻¹‖²_F is above ½, where a variance may move by more than
// kQuickRoundingShare of itself, or where a target has no information.
std::optional<std::vector<double>> quick_variances(const Eigen::MatrixXd& s, const Eigen::VectorXd& diagonal,
                                                   double rounding, std::span<const int> targets) {
  std::vector<Eigen::Index> informed;
  std::vector<Eigen::Index> place(static_cast<std::size_t>(s.rows()), -1);
  for (Eigen::Index k = 0; k < s.rows(); ++k) {
    if (!(diagonal[k] > 0.0)) continue;
    place[static_cast<std::size_t>(k)] = static_cast<Eigen::Index>(informed.size());
    informed.push_back(k);
  }
  const auto n = static_cast<Eigen::Index>(informed.size());
  if (n == 0) return std::nullopt;
  Eigen::MatrixXd scaled(n, n);
  Eigen::VectorXd scale(n);
  for (Eigen::Index a = 0; a < n; ++a) scale[a] = 1.0 / std::sqrt(diagonal[informed[static_cast<std::size_t>(a)]]);
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = j; i < n; ++i) {
      const auto row = informed[static_cast<std::size_t>(i)], column = informed[static_cast<std::size_t>(j)];
      scaled(i, j) = scale[i] * s(row, column) * scale[j];
    }
  }
  const Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>> llt(scaled);
  if (llt.info() != Eigen::Success) return std::nullopt;
  Eigen::MatrixXd inverse_l = Eigen::MatrixXd::Identity(n, n);
  llt.matrixL().solveInPlace(inverse_l);
  const double size = static_cast<double>(n);
  const double error = size * (rounding + size * std::numeric_limits<double>::epsilon());
  if (!(error * inverse_l.squaredNorm() <= 0.5)) return std::nullopt;
  std::vector<double> out;
  for (int t : targets) {
    const Eigen::Index j = place[static_cast<std::size_t>(t)];
    if (j < 0) return std::nullopt;
    const double variance = inverse_l.col(j).squaredNorm();
    const double sensitivity = (inverse_l.transpose() * inverse_l.col(j)).squaredNorm();
    if (!(error * sensitivity <= kQuickRoundingShare * variance)) return std::nullopt;
    out.push_back(variance * scale[j] * scale[j]);
  }
  return out;
}

}  // namespace

bool judged_rows(const ir::ResidualBlock& block) { return row_kind(block) != RowKind::Left; }

error::Result<std::vector<double>> focal_deviations(const SolvedProblem& solved, double pixel_floor,
                                                   const solver::SolverComponents& components) {
  const std::vector<JudgedEntry> entries = focal_entries(solved.cameras);
  error::Result<std::vector<double>> deviations =
      relative_deviations(solved.problem, solved.solution, entries, pixel_floor, components);
  if (!deviations) return std::unexpected(std::move(deviations.error()));
  return larger_of_pairs(*deviations);
}

std::optional<std::vector<double>> quick_focal_deviations(const SolvedProblem& solved, double pixel_floor) {
  if (!solved.linearization || !solved.linearization->problem) return std::nullopt;
  const solver::Linearization& lin = *solved.linearization;
  const ir::ProblemIR& problem = solved.problem;
  if (!same_blocks(problem, lin) || !same_solution(problem, solved.solution, lin)) return std::nullopt;
  const auto units = unit_rows(problem, lin);
  if (!units) return std::nullopt;
  const auto weights = unit_weights(lin, *units, pixel_floor);
  if (!weights) return std::nullopt;

  const std::vector<JudgedEntry> entries = focal_entries(solved.cameras);
  for (const JudgedEntry& e : entries) {
    if (e.block.value >= lin.block_of_param.size()) return std::nullopt;
  }
  const CompiledProblem& sp = *lin.problem;
  const Layout layout(lin.block_of_param, sp, entries, unit_runs(lin, *units));
  auto info = QuickInformation::gather(lin, *weights, layout);
  if (!info || !(info->step <= kLargestQuickStep)) return std::nullopt;
  const Eigen::VectorXd diagonal = info->kept.diagonal();
  auto reduced = schur_reduced(*info);
  if (!reduced) return std::nullopt;
  const auto variance = quick_variances(reduced->first, diagonal, reduced->second, layout.targets());
  if (!variance) return std::nullopt;
  return larger_of_pairs(layout.relative(sp, lin.values, entries, *variance));
}

}  // namespace lumetra_optim::problems
