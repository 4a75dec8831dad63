#include "pipeline/candidate_search.hpp"

namespace lumetra_pipeline {

namespace {

// How much faster than in its last iteration a candidate's cost may still fall: a
// refinement speeds up where it leaves a flat valley. Replayed on the recorded costs of
// the candidates of 50-odd searches in the rational and thin-prism models (views of
// part of a board, exact and at 0.3 px), a margin of 10 or 100 ends one candidate
// that would have won (by 6e-5 of the cost, both capped in a flat valley); 300 ends
// none.
constexpr double kRateMargin = 300.0;

}  // namespace

bool may_reach_bound(const CandidateBound& bound, std::size_t num_iters, double previous_cost, double cost) {
  if (!(cost > bound.cost)) return true;
  const double left = bound.max_iters > num_iters ? static_cast<double>(bound.max_iters - num_iters) : 0.0;
  return cost - bound.cost <= kRateMargin * left * (previous_cost - cost);
}

}  // namespace lumetra_pipeline
