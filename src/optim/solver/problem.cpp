#include "optim/solver/problem.hpp"

#include <algorithm>
#include <numeric>
#include <span>

#include "core/fault.hpp"
#include "optim/solver/loss.hpp"
#include "optim/solver/parallel.hpp"

namespace lumetra_optim::solver {

using lumetra_core::fault;

namespace {

std::span<const double> segment(const Eigen::VectorXd& v, std::size_t offset, std::size_t size) {
  return {v.data() + offset, size};
}

// Per-thread buffers of one evaluation, reused across the residual blocks a thread takes.
struct EvalScratch {
  std::vector<std::span<const double>> plain_views;
  std::vector<std::span<const Dual>> dual_views;
  std::vector<Dual> dual_values;
  std::vector<double> residual;
  std::vector<Dual> residual_dual;
  std::vector<double> gradient;
};

}  // namespace

// ---- registration ----------------------------------------------------------------------

SolverProblem::Settings& SolverProblem::settings_for(std::string_view name) {
  if (blocks_created_) fault("solver block {} configured after the blocks were created", name);
  auto [it, inserted] = settings_.try_emplace(std::string(name));
  if (inserted) declared_.emplace_back(name);
  return it->second;
}

void SolverProblem::declare_block(std::string_view name) { settings_for(name); }

void SolverProblem::set_manifold(std::string_view name,
                                 std::shared_ptr<const SolverManifold> manifold) {
  settings_for(name).manifold = std::move(manifold);
}

void SolverProblem::fix_entry(std::string_view name, std::size_t index) {
  settings_for(name).fixed.push_back(index);
}

void SolverProblem::set_bounds(std::string_view name, std::size_t index, double lower,
                               double upper) {
  settings_for(name).bounds.emplace_back(index, EntryBounds{lower, upper});
}

void SolverProblem::add_residual_block(std::size_t residual_dim,
                                       std::vector<std::string> param_names,
                                       std::unique_ptr<const SolverFactor> factor,
                                       ir::RobustLoss loss) {
  if (blocks_created_) fault("residual block added after the blocks were created");
  if (!factor) fault("residual block without a factor");
  SolverResidual r;
  r.dim = residual_dim;
  r.param_names = std::move(param_names);
  r.factor = std::move(factor);
  r.loss = loss;
  residuals_.push_back(std::move(r));
}

// ---- blocks ------------------------------------------------------------------------------

Eigen::VectorXd SolverProblem::create_blocks(const ValueMap& initial) {
  if (blocks_created_) fault("solver blocks created twice");

  std::vector<std::string> order;
  order.reserve(initial.size());
  for (const std::string& name : declared_) {
    if (initial.count(name) != 0) order.push_back(name);
  }
  for (const auto& [name, values] : initial) {
    if (settings_.count(name) == 0) order.push_back(name);
  }

  std::size_t offset = 0;
  int column = 0;
  for (const std::string& name : order) {
    const Eigen::VectorXd& values = initial.at(name);
    SolverBlock b;
    b.name = name;
    b.offset = offset;
    b.size = static_cast<std::size_t>(values.size());
    if (auto it = settings_.find(name); it != settings_.end()) {
      const Settings& s = it->second;
      b.manifold = s.manifold;
      b.fixed = s.fixed;
      std::sort(b.fixed.begin(), b.fixed.end());
      b.fixed.erase(std::unique(b.fixed.begin(), b.fixed.end()), b.fixed.end());
      for (const auto& [index, bounds] : s.bounds) {
        if (index >= b.size) fault("solver block {} bound index {} out of range", name, index);
        b.bounds[index] = bounds;  // a later setting of the same entry replaces the earlier
      }
    }
    if (!b.fixed.empty() && b.fixed.back() >= b.size) {
      fault("solver block {} fixed index {} out of range", name, b.fixed.back());
    }
    const bool all_fixed = b.fixed.size() == b.size;
    if (b.manifold && !b.fixed.empty() && !all_fixed) {
      fault("solver block {} has a manifold and only some fixed entries", name);
    }
    b.column_offset = column;
    if (all_fixed) {
      b.tangent_size = 0;
    } else if (b.manifold) {
      b.tangent_size = b.manifold->tangent_size();
    } else {
      for (std::size_t i = 0; i < b.size; ++i) {
        if (!std::binary_search(b.fixed.begin(), b.fixed.end(), i)) b.free_entries.push_back(i);
      }
      b.tangent_size = static_cast<int>(b.free_entries.size());
    }
    column += b.tangent_size;
    offset += b.size;
    block_by_name_[name] = blocks_.size();
    blocks_.push_back(std::move(b));
  }
  num_values_ = offset;
  num_free_columns_ = column;

  lifted_offset_.assign(blocks_.size(), 0);
  lifted_jac_offset_.assign(blocks_.size(), 0);
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    const SolverBlock& b = blocks_[i];
    if (b.manifold && b.tangent_size > 0) {
      lifted_blocks_.push_back(i);
      lifted_offset_[i] = lifted_values_size_;
      lifted_jac_offset_[i] = lifted_jacobians_size_;
      lifted_values_size_ += b.size;
      lifted_jacobians_size_ += b.size * static_cast<std::size_t>(b.tangent_size);
    }
  }

  std::size_t row = 0;
  for (SolverResidual& r : residuals_) {
    r.blocks.clear();
    for (const std::string& name : r.param_names) {
      auto it = block_by_name_.find(name);
      if (it == block_by_name_.end()) fault("residual block reads unknown parameter block {}", name);
      r.blocks.push_back(it->second);
    }
    r.row_offset = row;
    row += r.dim;
  }
  num_rows_ = row;

  Eigen::VectorXd values(static_cast<Eigen::Index>(num_values_));
  for (const SolverBlock& b : blocks_) {
    values.segment(static_cast<Eigen::Index>(b.offset), static_cast<Eigen::Index>(b.size)) =
        initial.at(b.name);
  }
  blocks_created_ = true;
  return values;
}

std::optional<std::size_t> SolverProblem::block_index(std::string_view name) const {
  auto it = block_by_name_.find(std::string(name));
  if (it == block_by_name_.end()) return std::nullopt;
  return it->second;
}

int SolverProblem::column_offset(std::string_view name) const {
  auto i = block_index(name);
  if (!i) fault("unknown solver block {}", name);
  return blocks_[*i].column_offset;
}

int SolverProblem::tangent_size(std::string_view name) const {
  auto i = block_index(name);
  if (!i) fault("unknown solver block {}", name);
  return blocks_[*i].tangent_size;
}

// ---- Jacobian structure ------------------------------------------------------------------

void SolverProblem::build_jacobian_structure(int num_free_columns) {
  if (!blocks_created_) fault("Jacobian structure requested before the blocks were created");
  if (num_free_columns != num_free_columns_) {
    fault("Jacobian structure for {} columns, but the blocks have {}", num_free_columns,
          num_free_columns_);
  }
  std::size_t nnz = 0;
  for (SolverResidual& r : residuals_) {
    // Local columns: each distinct block once, in order of first appearance; a block
    // read by two slots shares its columns (and its seeds).
    r.slot_local_offset.assign(r.blocks.size(), 0);
    std::vector<int> local_to_global;
    for (std::size_t s = 0; s < r.blocks.size(); ++s) {
      const std::size_t bi = r.blocks[s];
      bool seen = false;
      for (std::size_t p = 0; p < s; ++p) {
        if (r.blocks[p] == bi) {
          r.slot_local_offset[s] = r.slot_local_offset[p];
          seen = true;
          break;
        }
      }
      if (seen) continue;
      r.slot_local_offset[s] = static_cast<int>(local_to_global.size());
      const SolverBlock& b = blocks_[bi];
      for (int t = 0; t < b.tangent_size; ++t) local_to_global.push_back(b.column_offset + t);
    }
    r.num_local_columns = static_cast<int>(local_to_global.size());
    if (r.num_local_columns > Dual::kCapacity) {
      fault("residual block reads {} tangent columns, more than the {} a dual number carries",
            r.num_local_columns, Dual::kCapacity);
    }
    r.global_columns = local_to_global;
    std::sort(r.global_columns.begin(), r.global_columns.end());
    r.local_to_row_position.resize(local_to_global.size());
    for (std::size_t lc = 0; lc < local_to_global.size(); ++lc) {
      r.local_to_row_position[lc] = static_cast<int>(
          std::lower_bound(r.global_columns.begin(), r.global_columns.end(), local_to_global[lc]) -
          r.global_columns.begin());
    }
    nnz += r.dim * r.global_columns.size();
  }

  pattern_ = Jacobian(static_cast<Eigen::Index>(num_rows_), num_free_columns_);
  pattern_.resizeNonZeros(static_cast<Eigen::Index>(nnz));
  int* outer = pattern_.outerIndexPtr();
  int* inner = pattern_.innerIndexPtr();
  std::size_t pos = 0;
  for (const SolverResidual& r : residuals_) {
    for (std::size_t k = 0; k < r.dim; ++k) {
      outer[r.row_offset + k] = static_cast<int>(pos);
      for (int c : r.global_columns) inner[pos++] = c;
    }
  }
  outer[num_rows_] = static_cast<int>(pos);
  std::fill_n(pattern_.valuePtr(), nnz, 0.0);
  structure_built_ = true;
}

Jacobian SolverProblem::make_jacobian() const {
  if (!structure_built_) fault("Jacobian requested before its structure was built");
  return pattern_;
}

// ---- evaluation ----------------------------------------------------------------------------

void SolverProblem::lift_blocks(const Eigen::VectorXd& values, Lifted& lifted) const {
  lifted.values.resize(lifted_values_size_);
  lifted.jacobians.resize(lifted_jacobians_size_);
  using lumetra_core::NoScratch;
  parallel_for<NoScratch>(lifted_blocks_.size(), [&](NoScratch&, std::size_t j) {
    const std::size_t i = lifted_blocks_[j];
    const SolverBlock& b = blocks_[i];
    const std::size_t lo = lifted_offset_[i];
    const std::size_t jo = lifted_jac_offset_[i];
    Eigen::Map<Eigen::MatrixXd> jac(lifted.jacobians.data() + jo, static_cast<Eigen::Index>(b.size),
                                    b.tangent_size);
    b.manifold->plus_jacobian(segment(values, b.offset, b.size),
                              std::span<double>(lifted.values.data() + lo, b.size), jac);
  });
}

void SolverProblem::evaluate_residuals(const Eigen::VectorXd& values,
                                       Eigen::VectorXd& residuals) const {
  if (!blocks_created_) fault("residuals requested before the blocks were created");
  if (static_cast<std::size_t>(values.size()) != num_values_) {
    fault("value vector of length {}, expected {}", values.size(), num_values_);
  }
  residuals.resize(static_cast<Eigen::Index>(num_rows_));
  parallel_for<EvalScratch>(residuals_.size(), [&](EvalScratch& s, std::size_t ri) {
    const SolverResidual& r = residuals_[ri];
    s.plain_views.clear();
    for (std::size_t bi : r.blocks) {
      s.plain_views.push_back(segment(values, blocks_[bi].offset, blocks_[bi].size));
    }
    s.residual.assign(r.dim, 0.0);
    r.factor->evaluate(BlockList<double>(s.plain_views), std::span<double>(s.residual));
    double sq = 0.0;
    for (double v : s.residual) sq += v * v;
    const double w = loss_row_scale(r.loss, sq);
    for (std::size_t k = 0; k < r.dim; ++k) {
      residuals[static_cast<Eigen::Index>(r.row_offset + k)] = w * s.residual[k];
    }
  });
}

void SolverProblem::evaluate(const Eigen::VectorXd& values, Eigen::VectorXd& residuals,
                             Jacobian& jacobian) const {
  if (!structure_built_) fault("Jacobian requested before its structure was built");
  if (static_cast<std::size_t>(values.size()) != num_values_) {
    fault("value vector of length {}, expected {}", values.size(), num_values_);
  }
  if (jacobian.rows() != pattern_.rows() || jacobian.cols() != pattern_.cols() ||
      jacobian.nonZeros() != pattern_.nonZeros() || !jacobian.isCompressed()) {
    fault("Jacobian does not carry the problem's pattern");
  }
  Lifted lifted;
  lift_blocks(values, lifted);

  residuals.resize(static_cast<Eigen::Index>(num_rows_));
  const int* outer = jacobian.outerIndexPtr();
  double* jac_values = jacobian.valuePtr();

  parallel_for<EvalScratch>(residuals_.size(), [&](EvalScratch& s, std::size_t ri) {
    const SolverResidual& r = residuals_[ri];
    const int n = r.num_local_columns;

    // Plain views and the total number of stored values the block reads.
    s.plain_views.clear();
    std::size_t total = 0;
    for (std::size_t bi : r.blocks) {
      s.plain_views.push_back(segment(values, blocks_[bi].offset, blocks_[bi].size));
      total += blocks_[bi].size;
    }

    // Dual parameters: seeded with the tangent coordinates of each free block.
    s.dual_values.resize(total);
    s.dual_views.clear();
    s.gradient.resize(static_cast<std::size_t>(n));
    std::size_t pos = 0;
    for (std::size_t slot = 0; slot < r.blocks.size(); ++slot) {
      const SolverBlock& b = blocks_[r.blocks[slot]];
      const int lo = r.slot_local_offset[slot];
      const double* x = values.data() + b.offset;
      Dual* out = s.dual_values.data() + pos;
      if (b.tangent_size == 0) {
        for (std::size_t i = 0; i < b.size; ++i) out[i] = Dual(x[i]);
      } else if (b.manifold) {
        const double* lv = lifted.values.data() + lifted_offset_[r.blocks[slot]];
        const double* lj = lifted.jacobians.data() + lifted_jac_offset_[r.blocks[slot]];
        for (std::size_t i = 0; i < b.size; ++i) {
          std::fill(s.gradient.begin(), s.gradient.end(), 0.0);
          for (int t = 0; t < b.tangent_size; ++t) {
            s.gradient[static_cast<std::size_t>(lo + t)] = lj[static_cast<std::size_t>(t) * b.size + i];
          }
          out[i] = Dual::with_gradient(lv[i], s.gradient.data(), n);
        }
      } else {
        std::size_t next_free = 0;
        for (std::size_t i = 0; i < b.size; ++i) {
          if (next_free < b.free_entries.size() && b.free_entries[next_free] == i) {
            out[i] = Dual::variable(x[i], n, lo + static_cast<int>(next_free));
            ++next_free;
          } else {
            out[i] = Dual(x[i]);
          }
        }
      }
      s.dual_views.emplace_back(out, b.size);
      pos += b.size;
    }

    s.residual.assign(r.dim, 0.0);
    r.factor->evaluate(BlockList<double>(s.plain_views), std::span<double>(s.residual));
    s.residual_dual.assign(r.dim, Dual(0.0));
    r.factor->evaluate(BlockList<Dual>(s.dual_views), std::span<Dual>(s.residual_dual));

    double sq = 0.0;
    for (double v : s.residual) sq += v * v;
    const double w = loss_row_scale(r.loss, sq);
    for (std::size_t k = 0; k < r.dim; ++k) {
      residuals[static_cast<Eigen::Index>(r.row_offset + k)] = w * s.residual[k];
      double* row = jac_values + outer[r.row_offset + k];
      const Dual& rk = s.residual_dual[k];
      for (int lc = 0; lc < n; ++lc) {
        row[r.local_to_row_position[static_cast<std::size_t>(lc)]] = w * rk.d(lc);
      }
    }
  });
}

// ---- steps -----------------------------------------------------------------------------------

void SolverProblem::apply_block_step(std::size_t block, const Eigen::VectorXd& values,
                                     const double* block_dx, Eigen::VectorXd& out) const {
  const SolverBlock& b = blocks_.at(block);
  const auto first = static_cast<Eigen::Index>(b.offset);
  const auto size = static_cast<Eigen::Index>(b.size);
  const double* x = values.data() + b.offset;
  double* y = out.data() + b.offset;
  if (b.tangent_size == 0) {
    out.segment(first, size) = values.segment(first, size);
    return;
  }
  if (b.manifold) {
    b.manifold->plus(std::span<const double>(x, b.size),
                     std::span<const double>(block_dx, static_cast<std::size_t>(b.tangent_size)),
                     std::span<double>(y, b.size));
  } else {
    out.segment(first, size) = values.segment(first, size);
    for (std::size_t j = 0; j < b.free_entries.size(); ++j) y[b.free_entries[j]] += block_dx[j];
  }
  for (const auto& [index, bounds] : b.bounds) {
    y[index] = std::min(std::max(y[index], bounds.lower), bounds.upper);
  }
  for (std::size_t index : b.fixed) y[index] = x[index];
}

Eigen::VectorXd SolverProblem::apply_step(const Eigen::VectorXd& values,
                                          const Eigen::VectorXd& dx) const {
  if (static_cast<std::size_t>(values.size()) != num_values_ || dx.size() != num_free_columns_) {
    fault("step of length {} on {} values, expected {} and {}", dx.size(), values.size(),
          num_free_columns_, num_values_);
  }
  Eigen::VectorXd out(values.size());
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    apply_block_step(i, values, dx.data() + blocks_[i].column_offset, out);
  }
  return out;
}

ValueMap SolverProblem::params_from_blocks(const Eigen::VectorXd& values) const {
  ValueMap map;
  for (const SolverBlock& b : blocks_) {
    map[b.name] =
        values.segment(static_cast<Eigen::Index>(b.offset), static_cast<Eigen::Index>(b.size));
  }
  return map;
}

}  // namespace lumetra_optim::solver
