// Refining several starts of one calibration and keeping the best.
//
// Where a closed-form start is weak (or a refinement from it looks wrong), a calibration
// refines several candidate starts and keeps the one whose refinement ends at the
// lowest cost. `refine_candidates` runs them:
//   * on the worker pool, one task per candidate (parallel.hpp: the calling thread
//     works tasks itself, and the loops inside a task run on that task's thread). Each
//     candidate's refinement is what it would be alone, and the winner is read in
//     candidate order (a later candidate wins only with a strictly lower cost), so the
//     result never depends on the thread count;
//   * cheaply, given a bound: a cost that the caller knows one candidate (`exempt`) to
//     reach or beat, such as a refinement it already has, or a richer model started at
//     a simpler model's optimum that it nests. Every other candidate's refinement
//     watches its own cost and ends as soon as it has settled above the bound: even
//     falling at 300 times the rate of its last iteration, what is left of its
//     iteration cap would not bring it down to the bound. Such a candidate cannot win
//     and does not count. A candidate still falling fast, or already below the bound,
//     runs to its own end. The watch reads nothing but the candidate's own costs and
//     the bound, which is fixed before the candidates start, so which of them end early
//     does not depend on the thread count either.
// Candidates that are the same start twice are refined once: the first stands for both.
//
// Most candidates of one search end at the same optimum, and most of a refinement's
// work goes into reaching its optimum's basin, not into its last digits. A search can
// therefore run in two phases (`screen_candidates`, then `finish_distinct`):
//   1. screening: every candidate refined cheaply (on a subset of the data, under loose
//      stop rules), which tells which basin each reaches and roughly at what cost;
//   2. finishing: the screened candidates that ended at the same optimum (the caller's
//      `same_optimum`) stand for one another, and only the distinct optima are refined
//      to the end, from where their screening left them; the lowest finished cost wins.
// Both phases keep the rules above (the pool, candidate order, the bound), so the two-
// phase result does not depend on the thread count either.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/parallel.hpp"

namespace lumetra_pipeline {

// What a candidate's refinement may be asked after each of its iterations (the
// backend's watch): the iterations done, and the cost before and after the last step
// (as its report gives costs); false ends the refinement.
using CandidateWatch = std::function<bool(std::size_t num_iters, double previous_cost, double cost)>;

struct CandidateBound {
  double cost = 0.0;           // a cost that candidate `exempt` reaches or beats
  std::size_t max_iters = 0;   // the iteration cap of every candidate's refinement
  // The candidate that runs to its end, bound or not. One past the last exempts none:
  // the bound of a refinement the caller already has (which the best candidate must
  // beat to replace it; when none can, the result is empty).
  std::size_t exempt = 0;
};

// Whether a refinement at `cost` after `num_iters` iterations, its last step from
// `previous_cost`, can still come down to the bound within its cap (see above).
bool may_reach_bound(const CandidateBound& bound, std::size_t num_iters, double previous_cost, double cost);

// Every candidate of `count` refined: `refine(i, watch)` refines candidate i under the
// watch (empty: none) and gives a value with a `cost` member, or nothing when the
// candidate gives no camera. `same(i, j)` tells whether candidates i and j are the same
// start: a repeated start, and a candidate that the bound ended, give nothing here.
template <class Refined, class Refine, class Same>
std::vector<std::optional<Refined>> screen_candidates(std::size_t count, Refine&& refine, Same&& same,
                                                      const std::optional<CandidateBound>& bound = std::nullopt) {
  std::vector<std::size_t> distinct;
  for (std::size_t i = 0; i < count; ++i) {
    bool repeated = false;
    for (std::size_t j : distinct) repeated = repeated || same(j, i);
    if (!repeated) distinct.push_back(i);
  }
  std::vector<std::optional<Refined>> refined(count);
  std::vector<char> watched_out(count, 0);
  lumetra_core::parallel_for_interruptible(distinct.size(), [&](std::size_t k) {
    const std::size_t i = distinct[k];
    CandidateWatch watch;
    if (bound && i != bound->exempt) {
      watch = [&bound = *bound, &out = watched_out[i]](std::size_t num_iters, double previous_cost, double cost) {
        if (may_reach_bound(bound, num_iters, previous_cost, cost)) return true;
        out = 1;
        return false;
      };
    }
    refined[i] = refine(i, watch);
  });
  for (std::size_t i = 0; i < count; ++i) {
    if (watched_out[i]) refined[i].reset();
  }
  return refined;
}

// The lowest cost of `refined` (the first of equal ones), or nothing when it is empty.
template <class Refined>
std::optional<Refined> lowest_cost(std::vector<std::optional<Refined>> refined) {
  std::optional<Refined> best;
  for (auto& r : refined) {
    if (r && (!best || r->cost < best->cost)) best = std::move(r);
  }
  return best;
}

// The best refinement of `count` candidates, each refined once as `screen_candidates`
// says. Empty when no candidate gives a camera.
template <class Refined, class Refine, class Same>
std::optional<Refined> refine_candidates(std::size_t count, Refine&& refine, Same&& same,
                                         const std::optional<CandidateBound>& bound = std::nullopt) {
  return lowest_cost(screen_candidates<Refined>(count, std::forward<Refine>(refine), std::forward<Same>(same), bound));
}

// Phase 2: of the screened candidates `screened` (empty entries ignored), in order of
// their screened cost, those whose optimum an earlier one shares (`same_optimum(a, b)`)
// are dropped; `finish(s, watch)` refines each other one to the end from `s`, as
// `refine_candidates` refines candidates (under `bound`, whose `exempt` counts in that
// order), and the lowest finished cost wins. Empty when no finished refinement gives a
// camera.
template <class Refined, class SameOptimum, class Finish>
std::optional<Refined> finish_distinct(std::vector<std::optional<Refined>> screened, SameOptimum&& same_optimum,
                                       Finish&& finish, const std::optional<CandidateBound>& bound = std::nullopt) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < screened.size(); ++i) {
    if (screened[i]) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return screened[a]->cost < screened[b]->cost; });
  std::vector<Refined> optima;
  for (std::size_t i : order) {
    bool shared = false;
    for (const Refined& kept : optima) shared = shared || same_optimum(kept, *screened[i]);
    if (!shared) optima.push_back(std::move(*screened[i]));
  }
  return refine_candidates<Refined>(
      optima.size(), [&](std::size_t i, const CandidateWatch& watch) { return finish(optima[i], watch); },
      [](std::size_t, std::size_t) { return false; }, bound);
}

}  // namespace lumetra_pipeline
