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

#include <Eigen/QR>
#include <Eigen/SVD>

#include "core/fault.hpp"
#include "core/linalg.hpp"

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
  // raise it; 0.6745 is the median magnitude of a unit normal variable).
  double variance() const {
    const double sigma = lumetra_core::linalg::upper_median(magnitudes) / kMedianOfUnitNormal;
    return sigma * sigma;
  }
  static constexpr double kMedianOfUnitNormal = 0.6744897501960817;
};

// The variance each residual block's rows are divided by: σ² of its camera's pixels,
// 1 for a prior, 0 for a block left out. Empty when the pixel rows cannot show their own
// noise (no more rows than the columns they move).
std::optional<std::vector<double>> block_variances(const ir::ProblemIR& problem,
                                                   std::span<const std::size_t> block_of_param,
                                                   const Eigen::VectorXd& residuals, const solver::Jacobian& jacobian,
                                                   double pixel_floor) {
  std::unordered_map<std::size_t, PixelGroup> groups;
  std::vector<char> moved(static_cast<std::size_t>(jacobian.cols()), 0);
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
      for (Eigen::Index r = row; r < row + dim; ++r) {
        for (solver::Jacobian::InnerIterator it(jacobian, r); it; ++it) {
          if (it.value() != 0.0) moved[static_cast<std::size_t>(it.col())] = 1;
        }
      }
    }
    row += dim;
  }
  const auto columns = static_cast<std::size_t>(std::count(moved.begin(), moved.end(), 1));
  if (pixel_rows <= columns) return std::nullopt;
  const double dof_correction = static_cast<double>(pixel_rows) / static_cast<double>(pixel_rows - columns);

  std::unordered_map<std::size_t, double> camera_variance;
  for (auto& [camera, group] : groups) {
    const double own = group.variance() * dof_correction;
    const double floor = pixel_floor * pixel_floor * group.weights / static_cast<double>(group.points);
    camera_variance[camera] = std::max(own, floor);
  }
  std::vector<double> out;
  out.reserve(problem.residuals.size());
  for (const ir::ResidualBlock& block : problem.residuals) {
    switch (row_kind(block)) {
      case RowKind::Pixels: out.push_back(camera_variance[block_of_param[block.params.front().value]]); break;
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

// Blocks eliminated one at a time: each read together with no other eliminated block
// (a view's pose, a station's robot-pose correction), taken greedily from the blocks
// that the fewest rows read, never one that holds a judged entry.
std::vector<char> eliminated_blocks(const ir::ProblemIR& problem, std::span<const std::size_t> block_of_param,
                                    std::span<const Columns> columns, std::span<const std::size_t> judged) {
  const std::size_t blocks = columns.size();
  std::vector<std::vector<std::size_t>> neighbours(blocks);
  std::vector<std::size_t> reads(blocks, 0);
  std::vector<std::size_t> read;
  for (const ir::ResidualBlock& block : problem.residuals) {
    if (row_kind(block) == RowKind::Left) continue;
    read.clear();
    for (ir::ParamId id : block.params) {
      const std::size_t b = block_of_param[id.value];
      if (columns[b].count > 0 && std::find(read.begin(), read.end(), b) == read.end()) read.push_back(b);
    }
    for (std::size_t b : read) {
      ++reads[b];
      for (std::size_t other : read) {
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

// The standard deviation of each entry over its own absolute value: +inf where the rows
// leave it undetermined, 0 for an entry the problem holds fixed.
error::Result<std::vector<double>> relative_deviations(const ir::ProblemIR& problem, const solver::ValueMap& solution,
                                                       std::span<const JudgedEntry> entries, double pixel_floor,
                                                       const solver::SolverComponents& components) {
  error::Result<CompiledProblem> compiled = solver::NllsBackend::compile(problem, solution, components);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  const CompiledProblem& sp = *compiled;
  const std::vector<std::size_t> block_of_param = solver_blocks(problem, sp);

  std::vector<double> out(entries.size(), kInfinity);
  Eigen::VectorXd residuals;
  solver::Jacobian jacobian = sp.make_jacobian();
  sp.evaluate(sp.initial_values(), residuals, jacobian);
  const auto variances_of_blocks = block_variances(problem, block_of_param, residuals, jacobian, pixel_floor);
  if (!variances_of_blocks) return out;
  const Eigen::VectorXd scales = row_scales(problem, *variances_of_blocks, residuals.size());

  std::vector<Columns> columns(sp.num_blocks());
  for (std::size_t b = 0; b < sp.num_blocks(); ++b) columns[b] = {sp.block(b).column_offset, sp.block(b).tangent_size};
  std::vector<std::optional<int>> entry_columns;
  std::vector<std::size_t> judged;
  for (const JudgedEntry& e : entries) {
    const std::size_t b = block_of_param.at(e.block.value);
    entry_columns.push_back(entry_column(sp.block(b), e.index));
    judged.push_back(b);
  }
  const std::vector<char> eliminated = eliminated_blocks(problem, block_of_param, columns, judged);
  std::vector<int> position(static_cast<std::size_t>(sp.num_free_columns()), -1);
  int kept = 0;
  for (std::size_t b = 0; b < columns.size(); ++b) {
    if (eliminated[b]) continue;
    for (int k = 0; k < columns[b].count; ++k) position[static_cast<std::size_t>(columns[b].first + k)] = kept++;
  }
  const Eigen::MatrixXd r =
      reduced_factor(problem, block_of_param, jacobian, scales, columns, eliminated, position, kept);

  std::vector<int> targets;
  for (const auto& column : entry_columns) targets.push_back(column ? position[static_cast<std::size_t>(*column)] : 0);
  const std::vector<double> variance = variances(r, targets);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (!entry_columns[e]) {
      out[e] = 0.0;
      continue;
    }
    const double value = sp.block_values(judged[e], sp.initial_values())[static_cast<Eigen::Index>(entries[e].index)];
    out[e] = std::sqrt(variance[e]) / std::abs(value);
  }
  return out;
}

}  // namespace

error::Result<std::vector<double>> focal_deviations(const SolvedProblem& solved, double pixel_floor,
                                                   const solver::SolverComponents& components) {
  std::vector<JudgedEntry> entries;
  for (ir::ParamId camera : solved.cameras) {
    entries.push_back({camera, 0});
    entries.push_back({camera, 1});
  }
  error::Result<std::vector<double>> deviations =
      relative_deviations(solved.problem, solved.solution, entries, pixel_floor, components);
  if (!deviations) return std::unexpected(std::move(deviations.error()));
  std::vector<double> out;
  for (std::size_t k = 0; k + 1 < deviations->size(); k += 2) {
    out.push_back(std::max((*deviations)[k], (*deviations)[k + 1]));
  }
  return out;
}

}  // namespace lumetra_optim::problems
