#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/candidate_search.hpp"

namespace {

using lumetra_pipeline::CandidateBound;
using lumetra_pipeline::CandidateWatch;
using lumetra_pipeline::finish_distinct;
using lumetra_pipeline::may_reach_bound;
using lumetra_pipeline::refine_candidates;
using lumetra_pipeline::screen_candidates;

// A refinement scripted by the cost after each of its iterations; the watch is asked
// as the loop asks it (after every iteration but the last).
struct Refined {
  double cost = 0.0;
  std::size_t candidate = 0;
  std::size_t iters = 0;
};

std::optional<Refined> scripted(const std::vector<double>& costs, std::size_t candidate, const CandidateWatch& watch,
                                double start = 1e6) {
  if (costs.empty()) return std::nullopt;  // a candidate that gives no camera
  double previous = start;
  for (std::size_t k = 0; k < costs.size(); ++k) {
    if (watch && k + 1 < costs.size() && !watch(k + 1, previous, costs[k])) return Refined{costs[k], candidate, k + 1};
    previous = costs[k];
  }
  return Refined{costs.back(), candidate, costs.size()};
}

struct Case {
  const char* name;
  std::vector<std::vector<double>> costs;
  std::optional<CandidateBound> bound;
  std::size_t winner;
  std::vector<std::size_t> iters;  // iterations each candidate ran
};

TEST(RefineCandidates, KeepsTheLowestCostAndEndsOnlyThoseThatCannotWin) {
  const std::vector<double> settled_high{50.0, 20.0, 12.0, 11.99, 11.989, 11.9889, 11.98889};
  const std::vector<double> falling{900.0, 400.0, 100.0, 30.0, 9.0, 4.0, 3.0};
  const std::vector<Case> cases{
      {"the lowest final cost wins", {{9.0, 5.0}, {8.0, 2.0}, {7.0, 3.0}}, std::nullopt, 1, {2, 2, 2}},
      {"a tie keeps the first", {{9.0, 2.0}, {8.0, 2.0}}, std::nullopt, 0, {2, 2}},
      {"a candidate without camera does not count", {{}, {4.0}}, std::nullopt, 1, {0, 1}},
      // Bound 5 from candidate 0; candidate 1 settles near 12 and ends at its fifth
      // iteration; candidate 2 falls fast, goes below the bound and wins.
      {"settled above the bound ends, falling fast runs on",
       {{6.0, 5.0}, settled_high, falling},
       CandidateBound{.cost = 5.0, .max_iters = 7, .exempt = 0},
       2,
       {2, 5, 7}},
      // Without a candidate below the bound the exempt one stands, and one that ended
      // early never wins, whatever its cost when it ended.
      {"the exempt candidate stands",
       {settled_high, {6.0, 4.0}},
       CandidateBound{.cost = 4.0, .max_iters = 7, .exempt = 1},
       1,
       {5, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> iters(c.costs.size(), 0);
    const auto best = refine_candidates<Refined>(
        c.costs.size(),
        [&](std::size_t i, const CandidateWatch& watch) {
          auto out = scripted(c.costs[i], i, watch);
          if (out) iters[i] = out->iters;
          return out;
        },
        [](std::size_t, std::size_t) { return false; }, c.bound);
    ASSERT_TRUE(best.has_value()) << c.name;
    EXPECT_EQ(best->candidate, c.winner) << c.name;
    EXPECT_EQ(iters, c.iters) << c.name;
  }
}

TEST(RefineCandidates, RefinesTheSameStartOnceAndGivesNothingWithoutAWinner) {
  std::vector<std::atomic<int>> calls(4);
  const std::vector<int> start{0, 1, 0, 1};  // candidates 2 and 3 repeat 0 and 1
  const auto best = refine_candidates<Refined>(
      start.size(),
      [&](std::size_t i, const CandidateWatch& watch) {
        ++calls[i];
        return scripted({start[i] == 0 ? 3.0 : 1.0}, i, watch);
      },
      [&](std::size_t i, std::size_t j) { return start[i] == start[j]; });
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->candidate, 1u);
  EXPECT_EQ(calls[0] + calls[1], 2);
  EXPECT_EQ(calls[2] + calls[3], 0);

  const auto none = refine_candidates<Refined>(
      3, [](std::size_t i, const CandidateWatch& watch) { return scripted({}, i, watch); },
      [](std::size_t, std::size_t) { return false; });
  EXPECT_FALSE(none.has_value());

  // A bound from a refinement the caller already has (no candidate exempt) that every
  // candidate settles above: none replaces it.
  const std::vector<double> settled{50.0, 20.0, 12.0, 11.99, 11.989, 11.9889, 11.98889};
  const auto beaten = refine_candidates<Refined>(
      2, [&](std::size_t i, const CandidateWatch& watch) { return scripted(settled, i, watch); },
      [](std::size_t, std::size_t) { return false; }, CandidateBound{.cost = 1.0, .max_iters = 7, .exempt = 2});
  EXPECT_FALSE(beaten.has_value());
}

TEST(ScreenCandidates, GivesEveryCandidateInItsPlaceAndNothingForRepeatsAndCandidatesTheBoundEnded) {
  // Candidate 2 repeats candidate 0; candidate 3 settles near 12 above the bound 5
  // (from candidate 0) and ends; candidate 4 gives no camera.
  const std::vector<double> settled_high{50.0, 20.0, 12.0, 11.99, 11.989, 11.9889, 11.98889};
  const std::vector<std::vector<double>> costs{{6.0, 5.0}, {9.0, 4.0}, {6.0, 5.0}, settled_high, {}};
  const std::vector<int> start{0, 1, 0, 3, 4};
  const auto screened = screen_candidates<Refined>(
      costs.size(), [&](std::size_t i, const CandidateWatch& watch) { return scripted(costs[i], i, watch); },
      [&](std::size_t i, std::size_t j) { return start[i] == start[j]; },
      CandidateBound{.cost = 5.0, .max_iters = 7, .exempt = 0});
  ASSERT_EQ(screened.size(), costs.size());
  ASSERT_TRUE(screened[0] && screened[1]);
  EXPECT_EQ(screened[0]->candidate, 0u);
  EXPECT_EQ(screened[1]->candidate, 1u);
  EXPECT_DOUBLE_EQ(screened[1]->cost, 4.0);
  EXPECT_FALSE(screened[2] || screened[3] || screened[4]);
}

// A screened candidate for the finishing phase: where its screening ended (cost), the
// optimum it ended at, and the cost at which finishing it ends.
struct Screened {
  double cost = 0.0;
  int optimum = 0;
  double finished = 0.0;
  std::size_t candidate = 0;
};

TEST(FinishDistinct, FinishesEachOptimumOnceFromItsLowestScreeningAndKeepsTheLowestFinishedCost) {
  struct Case {
    const char* name;
    std::vector<std::optional<Screened>> screened;
    std::optional<std::size_t> winner;
    std::vector<std::size_t> finished;  // the candidates finished
  };
  const std::vector<Case> cases{
      // Candidates 1 and 2 share an optimum: the lower screening (2) stands for both.
      {"a shared optimum is finished once",
       {Screened{5.0, 0, 4.5, 0}, Screened{3.2, 1, 3.0, 1}, Screened{3.1, 1, 3.0, 2}, std::nullopt},
       2,
       {2, 0}},
      // The lower screening may finish higher: every distinct optimum is finished, and
      // the finished costs decide.
      {"finished costs decide",
       {Screened{2.0, 0, 1.5, 0}, Screened{3.0, 1, 1.0, 1}},
       1,
       {0, 1}},
      // Equal finished costs: the first in the order of the screened costs wins.
      {"a tie keeps the lower screening", {Screened{4.0, 0, 1.0, 0}, Screened{3.0, 1, 1.0, 1}}, 1, {1, 0}},
      {"nothing screened gives nothing", {std::nullopt, std::nullopt}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> finished;
    std::mutex finished_mutex;
    const auto best = finish_distinct(
        c.screened, [](const Screened& a, const Screened& b) { return a.optimum == b.optimum; },
        [&](const Screened& from, const CandidateWatch&) {
          const std::lock_guard<std::mutex> lock(finished_mutex);
          finished.push_back(from.candidate);
          return std::optional<Screened>(Screened{from.finished, from.optimum, from.finished, from.candidate});
        });
    std::sort(finished.begin(), finished.end());
    std::vector<std::size_t> expected = c.finished;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(finished, expected) << c.name;
    ASSERT_EQ(best.has_value(), c.winner.has_value()) << c.name;
    if (best) EXPECT_EQ(best->candidate, *c.winner) << c.name;
  }
}

TEST(RefineCandidates, ABoundIsReachableWhileTheCostFallsFastEnough) {
  // Bound 10, cap 100: after 40 iterations 60 are left, so a cost of 11 (1 above the
  // bound) may still reach it by falling at least 1 / (300 · 60) per iteration.
  const CandidateBound bound{.cost = 10.0, .max_iters = 100, .exempt = 0};
  struct Row {
    std::size_t num_iters;
    double previous, cost;
    bool reachable;
  };
  for (const Row& r : std::vector<Row>{{40, 9.5, 9.0, true},
                                       {40, 10.5, 10.0, true},
                                       {40, 11.0001, 11.0, true},
                                       {40, 11.00005, 11.0, false},
                                       {100, 20.0, 11.0, false},
                                       {40, 11.0, 11.0, false}}) {
    EXPECT_EQ(may_reach_bound(bound, r.num_iters, r.previous, r.cost), r.reachable)
        << r.num_iters << " " << r.previous << " " << r.cost;
  }
}

}  // namespace
