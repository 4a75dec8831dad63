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

#include <Eigen/Eigenvalues>
#include <Eigen/SparseCore>

namespace lumetra_optim::problems {

namespace {

using solver::CompiledProblem;
using SparseColumns = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// A judged entry whose share of a free direction (its eigenvector's component, columns
// at unit information) is above this is undetermined; below it, the direction is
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

// The solver block of each ParamId: blocks of one name are one block, numbered in
// order of first appearance, as the backend registers them.
std::vector<std::size_t> solver_blocks(const ir::ProblemIR& problem) {
  std::vector<std::size_t> out;
  out.reserve(problem.params.size());
  std::unordered_map<std::string_view, std::size_t> by_name;
  for (const ir::ParamBlock& block : problem.params) {
    out.push_back(by_name.emplace(block.name, by_name.size()).first->second);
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
  double variance() {
    const auto middle = magnitudes.begin() + static_cast<std::ptrdiff_t>(magnitudes.size() / 2);
    std::nth_element(magnitudes.begin(), middle, magnitudes.end());
    const double sigma = *middle / kMedianOfUnitNormal;
    return sigma * sigma;
  }
  static constexpr double kMedianOfUnitNormal = 0.6744897501960817;
};

// The scale of every row (1/σ for the pixels of its camera, 1 for a prior, 0 for a row
// left out); empty when the pixel rows cannot show their own noise (no more rows than
// columns they move).
std::optional<Eigen::VectorXd> row_scales(const ir::ProblemIR& problem, std::span<const std::size_t> block_of_param,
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

  std::unordered_map<std::size_t, double> variances;
  for (auto& [camera, group] : groups) {
    const double own = group.variance() * dof_correction;
    const double floor = pixel_floor * pixel_floor * group.weights / static_cast<double>(group.points);
    variances[camera] = std::max(own, floor);
  }
  Eigen::VectorXd scales = Eigen::VectorXd::Zero(residuals.size());
  row = 0;
  for (const ir::ResidualBlock& block : problem.residuals) {
    const auto dim = static_cast<Eigen::Index>(block.residual_dim);
    const RowKind kind = row_kind(block);
    if (kind == RowKind::Prior) scales.segment(row, dim).setOnes();
    if (kind == RowKind::Pixels) {
      const double variance = variances[block_of_param[block.params.front().value]];
      scales.segment(row, dim).setConstant(variance > 0.0 ? 1.0 / std::sqrt(variance) : 0.0);
    }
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

// The inverse of a small information block, or none when it is singular (a direction
// of the block alone that its rows do not fix).
std::optional<Eigen::MatrixXd> block_inverse(const Eigen::MatrixXd& information) {
  const Eigen::VectorXd diagonal = information.diagonal();
  if (!(diagonal.minCoeff() > 0.0)) return std::nullopt;
  const Eigen::VectorXd scale = diagonal.cwiseSqrt().cwiseInverse();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(scale.asDiagonal() * information * scale.asDiagonal());
  const Eigen::VectorXd& values = eigen.eigenvalues();
  if (eigen.info() != Eigen::Success || !(values[0] > kUndetermined * values[values.size() - 1])) return std::nullopt;
  return scale.asDiagonal() * eigen.eigenvectors() * values.cwiseInverse().asDiagonal() *
         eigen.eigenvectors().transpose() * scale.asDiagonal();
}

// The dense information of the kept columns once every eliminated block is: the Schur
// complement S = H_kk − Σ_e H_ke·H_ee⁻¹·H_ek. `position` maps a column to its place
// among the kept ones (−1 for the others). A block that cannot be eliminated (singular
// on its own) is kept instead: `position` grows by its columns.
Eigen::MatrixXd kept_information(const SparseColumns& h, std::span<const Columns> columns, std::vector<char>& eliminated,
                                 std::vector<int>& position) {
  // The eliminated blocks whose own information is singular stay.
  std::vector<Eigen::MatrixXd> inverses(columns.size());
  for (std::size_t b = 0; b < columns.size(); ++b) {
    if (!eliminated[b]) continue;
    const Columns& c = columns[b];
    auto inverse = block_inverse(Eigen::MatrixXd(h.block(c.first, c.first, c.count, c.count)));
    if (inverse) {
      inverses[b] = std::move(*inverse);
    } else {
      eliminated[b] = 0;
    }
  }
  int kept = 0;
  position.assign(static_cast<std::size_t>(h.cols()), -1);
  for (std::size_t b = 0; b < columns.size(); ++b) {
    if (eliminated[b]) continue;
    for (int k = 0; k < columns[b].count; ++k) position[static_cast<std::size_t>(columns[b].first + k)] = kept++;
  }
  Eigen::MatrixXd s = Eigen::MatrixXd::Zero(kept, kept);
  for (int col = 0; col < h.cols(); ++col) {
    const int p = position[static_cast<std::size_t>(col)];
    if (p < 0) continue;
    for (SparseColumns::InnerIterator it(h, col); it; ++it) {
      const int q = position[static_cast<std::size_t>(it.row())];
      if (q >= 0) s(q, p) = it.value();
    }
  }
  for (std::size_t b = 0; b < columns.size(); ++b) {
    if (!eliminated[b]) continue;
    const Columns& c = columns[b];
    // H_ke: the kept rows of the block's columns, gathered sparsely.
    std::vector<int> rows;
    Eigen::MatrixXd coupling;
    std::unordered_map<int, int> row_of;
    for (int k = 0; k < c.count; ++k) {
      for (SparseColumns::InnerIterator it(h, c.first + k); it; ++it) {
        const int q = position[static_cast<std::size_t>(it.row())];
        if (q >= 0 && row_of.emplace(q, static_cast<int>(rows.size())).second) rows.push_back(q);
      }
    }
    coupling = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(rows.size()), c.count);
    for (int k = 0; k < c.count; ++k) {
      for (SparseColumns::InnerIterator it(h, c.first + k); it; ++it) {
        const int q = position[static_cast<std::size_t>(it.row())];
        if (q >= 0) coupling(row_of[q], k) = it.value();
      }
    }
    const Eigen::MatrixXd update = coupling * inverses[b] * coupling.transpose();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::size_t j = 0; j < rows.size(); ++j) {
        s(rows[i], rows[j]) -= update(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
      }
    }
  }
  return 0.5 * (s + s.transpose());
}

// The variance of each kept column `targets` (positions in `s`): from the eigenvalues
// of `s` with its columns scaled to unit information; +inf for a column without
// information or with a share in a direction that `s` leaves free.
std::vector<double> variances(const Eigen::MatrixXd& s, std::span<const int> targets) {
  std::vector<double> out(targets.size(), kInfinity);
  if (s.cols() == 0) return out;
  const Eigen::VectorXd diagonal = s.diagonal();
  Eigen::VectorXd scale = Eigen::VectorXd::Zero(s.cols());
  for (Eigen::Index k = 0; k < s.cols(); ++k) scale[k] = diagonal[k] > 0.0 ? 1.0 / std::sqrt(diagonal[k]) : 0.0;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(scale.asDiagonal() * s * scale.asDiagonal());
  if (eigen.info() != Eigen::Success) return out;
  const Eigen::VectorXd& values = eigen.eigenvalues();
  const double largest = values[values.size() - 1];
  if (!(largest > 0.0) || !std::isfinite(largest)) return out;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const Eigen::Index j = targets[t];
    if (!(scale[j] > 0.0)) continue;
    double sum = 0.0;
    bool free = false;
    for (Eigen::Index k = 0; k < values.size(); ++k) {
      const double share = eigen.eigenvectors()(j, k);
      if (values[k] > kUndetermined * largest) {
        sum += share * share / values[k];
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

}  // namespace

error::Result<std::vector<double>> relative_deviations(const ir::ProblemIR& problem, const solver::ValueMap& solution,
                                                       std::span<const JudgedEntry> entries, double pixel_floor,
                                                       const solver::SolverComponents& components) {
  error::Result<CompiledProblem> compiled = solver::NllsBackend::compile(problem, solution, components);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  const CompiledProblem& sp = *compiled;
  const std::vector<std::size_t> block_of_param = solver_blocks(problem);

  std::vector<double> out(entries.size(), kInfinity);
  Eigen::VectorXd residuals;
  solver::Jacobian jacobian = sp.make_jacobian();
  sp.evaluate(sp.initial_values(), residuals, jacobian);
  const auto scales = row_scales(problem, block_of_param, residuals, jacobian, pixel_floor);
  if (!scales) return out;
  const solver::Jacobian weighted = scales->asDiagonal() * jacobian;
  const SparseColumns h = SparseColumns(weighted.transpose()) * SparseColumns(weighted);

  std::vector<Columns> columns(sp.num_blocks());
  for (std::size_t b = 0; b < sp.num_blocks(); ++b) columns[b] = {sp.block(b).column_offset, sp.block(b).tangent_size};
  std::vector<std::optional<int>> entry_columns;
  std::vector<std::size_t> judged;
  for (const JudgedEntry& e : entries) {
    const std::size_t b = block_of_param.at(e.block.value);
    entry_columns.push_back(entry_column(sp.block(b), e.index));
    judged.push_back(b);
  }
  std::vector<char> eliminated = eliminated_blocks(problem, block_of_param, columns, judged);
  std::vector<int> position;
  const Eigen::MatrixXd s = kept_information(h, columns, eliminated, position);

  std::vector<int> targets;
  for (const auto& column : entry_columns) targets.push_back(column ? position[static_cast<std::size_t>(*column)] : 0);
  const std::vector<double> variance = variances(s, targets);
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

std::vector<JudgedEntry> focal_entries(std::span<const ir::ParamId> intrinsics_blocks) {
  std::vector<JudgedEntry> out;
  for (ir::ParamId block : intrinsics_blocks) {
    out.push_back({block, 0});
    out.push_back({block, 1});
  }
  return out;
}

std::vector<double> larger_per_camera(std::span<const double> focal_deviations) {
  std::vector<double> out;
  for (std::size_t k = 0; k + 1 < focal_deviations.size(); k += 2) {
    out.push_back(std::max(focal_deviations[k], focal_deviations[k + 1]));
  }
  return out;
}

error::Result<double> single_camera_focal_deviation(const PlanarReprojectionIr& built, double pixel_floor) {
  const std::array<ir::ParamId, 1> camera{built.blocks.intrinsics};
  error::Result<std::vector<double>> deviations =
      relative_deviations(built.ir, built.initial, focal_entries(camera), pixel_floor);
  if (!deviations) return std::unexpected(std::move(deviations.error()));
  return larger_per_camera(*deviations).front();
}

error::Result<std::vector<double>> multicam_focal_deviations(const ir::ProblemIR& problem,
                                                             const solver::ValueMap& solution,
                                                             const MultiCamBlockIds& blocks, double pixel_floor) {
  std::vector<ir::ParamId> cameras;
  for (const CameraBlockIds& camera : blocks.cameras) cameras.push_back(camera.intrinsics);
  error::Result<std::vector<double>> deviations =
      relative_deviations(problem, solution, focal_entries(cameras), pixel_floor);
  if (!deviations) return std::unexpected(std::move(deviations.error()));
  return larger_per_camera(*deviations);
}

}  // namespace lumetra_optim::problems
