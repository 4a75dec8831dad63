#include "pipeline/candidate_search.hpp"

namespace lumetra_pipeline {

namespace {

// How much faster than in its last iteration a candidate's cost may still fall: a
// refinement speeds up where it leaves a flat valley, rarely by more.
constexpr double kRateMargin = 10.0;

}  // namespace

bool may_reach_bound(const CandidateBound& bound, std::size_t num_iters, double previous_cost, double cost) {
  if (!(cost > bound.cost)) return true;
  const double left = bound.max_iters > num_iters ? static_cast<double>(bound.max_iters - num_iters) : 0.0;
  return cost - bound.cost <= kRateMargin * left * (previous_cost - cost);
}

}  // namespace lumetra_pipeline
