// The worker pool: every task runs once whatever the thread cap, scratch objects stay
// per thread, nested and concurrent loops fall back to their calling thread, the first
// exception reaches the caller, the cap follows the affinity mask and the setting, and
// a child made by fork gets a pool of its own. Each test sets up the cores it needs
// (cores_test_support.hpp) and is skipped on a machine that has one core only.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/parallel.hpp"
#include "cores_test_support.hpp"

namespace {

namespace core = lumetra_core;
using lumetra_test::CoresScope;

constexpr const char* kOneCore = "the pool needs two cores, and this process may use one";

struct CountingScratch {
  static inline std::atomic<int> made{0};
  CountingScratch() { made.fetch_add(1); }
  std::thread::id owner = std::this_thread::get_id();
};

TEST(WorkerPool, EveryIterationRunsOnceForAnyCapAndChunk) {
  const CoresScope cores(8);
  if (cores.count() < 2) GTEST_SKIP() << kOneCore;
  for (std::size_t cap : {1, 2, 3, 8}) {
    for (std::size_t chunk : {1, 7, 64}) {
      for (std::size_t n : {0, 1, 5, 1000}) {
        const core::ThreadLimitScope limit(cap);
        std::vector<int> hits(n, 0);
        CountingScratch::made = 0;
        bool foreign_scratch = false;
        core::parallel_for<CountingScratch>(n, true, chunk, [&](CountingScratch& s, std::size_t i) {
          if (s.owner != std::this_thread::get_id()) foreign_scratch = true;
          ++hits[i];
        });
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(n)) << cap << " " << chunk << " " << n;
        EXPECT_FALSE(foreign_scratch);
        // One scratch per participating thread at most, never more than the cap.
        EXPECT_LE(CountingScratch::made.load(), static_cast<int>(std::max<std::size_t>(cap, 1)));
      }
    }
  }
}

TEST(WorkerPool, ThreadsNeverExceedTheCapOrTheAffinityMask) {
  {
    const CoresScope one(1);
    ASSERT_EQ(one.count(), 1u);
    EXPECT_EQ(core::max_threads(), 1u);
    std::set<std::thread::id> ids;
    core::parallel_for<core::NoScratch>(100, true, 1, [&](core::NoScratch&, std::size_t) { ids.insert(std::this_thread::get_id()); });
    EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  const CoresScope cores(3);
  if (cores.count() < 2) GTEST_SKIP() << kOneCore;
  EXPECT_EQ(core::max_threads(), cores.count());  // the mask is read at every loop
  {
    const core::ThreadLimitScope limit(2);
    EXPECT_EQ(core::max_threads(), 2u);
    std::mutex m;
    std::set<std::thread::id> ids;
    core::parallel_for<core::NoScratch>(4000, true, 1, [&](core::NoScratch&, std::size_t) {
      const std::lock_guard<std::mutex> lock(m);
      ids.insert(std::this_thread::get_id());
    });
    EXPECT_LE(ids.size(), 2u);
  }
  {
    const core::ThreadLimitScope limit(1);
    std::set<std::thread::id> ids;
    core::parallel_for<core::NoScratch>(100, true, 1, [&](core::NoScratch&, std::size_t) { ids.insert(std::this_thread::get_id()); });
    EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

TEST(WorkerPool, NestedLoopsRunOnTheirTasksThread) {
  const CoresScope cores(4);
  if (cores.count() < 2) GTEST_SKIP() << kOneCore;
  std::vector<std::vector<int>> out(16, std::vector<int>(50, 0));
  core::parallel_for<core::NoScratch>(16, true, 1, [&](core::NoScratch&, std::size_t i) {
    const auto outer = std::this_thread::get_id();
    bool same_thread = true;
    core::parallel_for<core::NoScratch>(50, true, 1, [&](core::NoScratch&, std::size_t j) {
      if (std::this_thread::get_id() != outer) same_thread = false;
      out[i][j] = static_cast<int>(i * 100 + j);
    });
    if (!same_thread) out[i][0] = -1;
  });
  for (std::size_t i = 0; i < 16; ++i) {
    for (std::size_t j = 0; j < 50; ++j) EXPECT_EQ(out[i][j], static_cast<int>(i * 100 + j));
  }
}

TEST(WorkerPool, ConcurrentCallersEachFinishTheirOwnLoops) {
  const CoresScope cores(4);
  if (cores.count() < 2) GTEST_SKIP() << kOneCore;
  constexpr std::size_t kCallers = 4;
  std::vector<long> sums(kCallers, 0);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 50; ++round) {
        std::vector<long> values(2000, 0);
        core::parallel_for<core::NoScratch>(values.size(), true, 16, [&](core::NoScratch&, std::size_t i) {
          values[i] = static_cast<long>(i) + static_cast<long>(c);
        });
        sums[c] += std::accumulate(values.begin(), values.end(), 0L);
      }
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t c = 0; c < kCallers; ++c) {
    EXPECT_EQ(sums[c], 50L * (1999L * 2000L / 2 + 2000L * static_cast<long>(c)));
  }
}

TEST(WorkerPool, TheFirstExceptionReachesTheCallerAndThePoolKeepsWorking) {
  const CoresScope cores(4);
  if (cores.count() < 2) GTEST_SKIP() << kOneCore;
  std::atomic<int> ran{0};
  std::atomic<bool> thrown{false};
  // The tasks after the throwing one wait until it throws, however late the scheduler
  // lets its thread run, and then take a millisecond each, so that running them all
  // would take seconds: the exception, recorded a few instructions after the throw, is
  // there long before the others could finish every task.
  EXPECT_THROW(core::parallel_for<core::NoScratch>(10000, true, 1,
                                                   [&](core::NoScratch&, std::size_t i) {
                                                     ran.fetch_add(1);
                                                     if (i == 3) {
                                                       thrown.store(true);
                                                       throw std::runtime_error("task 3");
                                                     }
                                                     if (i < 3) return;
                                                     while (!thrown.load()) std::this_thread::yield();
                                                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                                   }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 10000);  // the rest was skipped
  std::vector<int> hits(500, 0);
  core::parallel_for<core::NoScratch>(hits.size(), true, 1, [&](core::NoScratch&, std::size_t i) { ++hits[i]; });
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 500);
}

// A child made by fork has no worker threads of the parent; its loops still finish.
TEST(WorkerPool, ForkedChildRunsItsOwnPool) {
  const CoresScope cores(4);
  if (cores.count() < 2) GTEST_SKIP() << kOneCore;
  std::vector<int> warm(1000, 0);
  core::parallel_for<core::NoScratch>(warm.size(), true, 1, [&](core::NoScratch&, std::size_t i) { warm[i] = 1; });
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::vector<int> hits(1000, 0);
    core::parallel_for<core::NoScratch>(hits.size(), true, 1, [&](core::NoScratch&, std::size_t i) { ++hits[i]; });
    _exit(std::count(hits.begin(), hits.end(), 1) == 1000 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
