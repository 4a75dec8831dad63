// Interrupting long calls: the probe installed by the host is asked between units of
// work (initialisation passes, solver iterations, seed runs, the tasks of a parallel
// loop), and a pending interrupt unwinds the whole call as `Interrupted`, never as an
// error value that a sweep could count as one failed seed.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>


#include <gtest/gtest.h>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "cores_test_support.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "linear/scheimpflug_init.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "optim/solver/linear.hpp"
#include "optim/solver/problem.hpp"
#include "planar_synthetic.hpp"

namespace {

namespace core = lumetra_core;
using namespace lumetra_optim::problems;

// A probe that reports an interrupt from its `fire_at`-th question on, and notes
// whether any thread but the one that installed it asked.
struct CountingProbe {
  static inline std::atomic<int> calls = 0;
  static inline int fire_at = 0;
  static inline std::thread::id owner;
  static inline std::atomic<bool> foreign = false;
  static bool probe() {
    if (std::this_thread::get_id() != owner) foreign = true;
    return ++calls >= fire_at;
  }
  explicit CountingProbe(int at) {
    calls = 0;
    fire_at = at;
    owner = std::this_thread::get_id();
    foreign = false;
  }
};

TEST(Interrupt, ProbeIsAskedOnlyWhileInstalledAndScopesNest) {
  EXPECT_NO_THROW(core::check_interrupt());  // nothing installed
  CountingProbe counting(1);
  {
    const core::InterruptScope outer(CountingProbe::probe);
    EXPECT_THROW(core::check_interrupt(), core::Interrupted);
    {
      const core::InterruptScope inner([] { return false; });
      EXPECT_NO_THROW(core::check_interrupt());
    }
    EXPECT_THROW(core::check_interrupt(), core::Interrupted);
    // Another thread (a worker of the pool) has no probe: the host's probe is never
    // run off the calling thread.
    bool threw = false;
    std::thread([&] {
      try {
        core::check_interrupt();
      } catch (const core::Interrupted&) {
        threw = true;
      }
    }).join();
    EXPECT_FALSE(threw);
  }
  EXPECT_EQ(CountingProbe::calls, 2);
  EXPECT_NO_THROW(core::check_interrupt());
}

TEST(Interrupt, EndlessInitialisationPassesStop) {
  const auto scene = planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 5});
  lumetra_linear::IterativeIntrinsicsOptions options;
  options.iterations = std::numeric_limits<std::size_t>::max();
  CountingProbe counting(40);
  const core::InterruptScope scope(CountingProbe::probe);
  EXPECT_THROW((void)lumetra_linear::estimate_intrinsics_iterative(scene.dataset, options), core::Interrupted);
  EXPECT_EQ(CountingProbe::calls, 40);  // one question per pass
}

TEST(Interrupt, SolverIterationsStop) {
  const auto scene =
      planar_synthetic::make_scene(planar_synthetic::brown_conrady_camera(), {.views = 6, .noise_px = 0.3});
  const auto initial = *PlanarIntrinsicsParams::create(
      planar_synthetic::perturbed_camera(scene.camera, core::BrownConrady5{}),
      planar_synthetic::perturbed_poses(scene.camera_se3_target, 3));
  lumetra_optim::solver::BackendSolveOptions backend;
  backend.max_iters = 6;
  backend.abs_tol = backend.rel_tol = backend.min_cost = 0.0;  // only max_iters ends the run

  const auto uninterrupted = optimize_planar_intrinsics(scene.dataset, initial, {}, backend);
  ASSERT_TRUE(uninterrupted.has_value());
  ASSERT_GT(uninterrupted->report.num_iters, 3u);

  CountingProbe counting(3);
  const core::InterruptScope scope(CountingProbe::probe);
  EXPECT_THROW((void)optimize_planar_intrinsics(scene.dataset, initial, {}, backend), core::Interrupted);
  EXPECT_EQ(CountingProbe::calls, 3);  // asked before each iteration (and between chunks)
}

TEST(Interrupt, SeedSweepStopsInsteadOfCountingAFailedSeed) {
  core::CameraParams camera = planar_synthetic::brown_conrady_camera();
  camera.sensor = core::ScheimpflugParams{0.1, -0.05};
  const auto scene = planar_synthetic::make_scene(camera, {.views = 6});
  const auto initial = *ScheimpflugIntrinsicsParams::create(std::get<core::FxFyCxCySkew>(camera.intrinsics),
                                                            core::BrownConrady5{}, {0.0, 0.0},
                                                            scene.camera_se3_target);
  lumetra_optim::solver::BackendSolveOptions backend;
  backend.max_iters = 20;
  // Every question is an interrupt: the first seed run is not even started.
  CountingProbe counting(1);
  const core::InterruptScope scope(CountingProbe::probe);
  EXPECT_THROW((void)optimize_scheimpflug_intrinsics_staged(scene.dataset, initial, {}, {}, backend),
               core::Interrupted);
  EXPECT_EQ(CountingProbe::calls, 1);
}

// A parallel loop of endless iterations: the calling thread's probe is asked inside its
// own iterations and, once it has none left, while it waits for the others; the
// interrupt then reaches every iteration in flight. With fewer iterations than threads
// the calling thread may get none at all and only waits.
TEST(Interrupt, ParallelLoopOfEndlessIterationsStops) {
  const lumetra_test::CoresScope cores(4);  // several threads, even under taskset
  for (std::size_t n : {std::size_t{2}, std::size_t{40}}) {
    CountingProbe counting(25);
    const core::InterruptScope scope(CountingProbe::probe);
    std::atomic<int> started{0};
    EXPECT_THROW(core::parallel_for_interruptible(n,
                                                  [&](std::size_t) {
                                                    started.fetch_add(1);
                                                    for (;;) core::check_interrupt();
                                                  }),
                 core::Interrupted)
        << n;
    EXPECT_EQ(CountingProbe::calls, 25) << n;  // not asked again once it has reported
    EXPECT_GE(started.load(), 1) << n;
  }
  // Without a probe the loop simply runs every iteration.
  std::atomic<int> ran{0};
  core::parallel_for_interruptible(40, [&](std::size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 40);
}

// The Scheimpflug initialiser scores its candidates in parallel: an interrupt during
// the scoring ends the call, and without one the result is that of a single thread.
TEST(Interrupt, ScheimpflugInitialiserStopsWhileScoringAndKeepsItsResult) {
  const lumetra_test::CoresScope cores(4);  // several threads, even under taskset
  core::CameraParams camera = planar_synthetic::brown_conrady_camera();
  camera.sensor = core::ScheimpflugParams{0.1, -0.05};
  const auto scene = planar_synthetic::make_scene(camera, {.views = 8, .noise_px = 0.2});
  {
    // Two passes of the baseline and the first round's question come first.
    CountingProbe counting(8);
    const core::InterruptScope scope(CountingProbe::probe);
    EXPECT_THROW((void)lumetra_linear::estimate_scheimpflug_intrinsics_iterative(scene.dataset, {}),
                 core::Interrupted);
    EXPECT_EQ(CountingProbe::calls, 8);
  }
  const auto pooled = lumetra_linear::estimate_scheimpflug_intrinsics_iterative(scene.dataset, {});
  const auto single = [&] {
    const core::ThreadLimitScope one_thread(1);
    return lumetra_linear::estimate_scheimpflug_intrinsics_iterative(scene.dataset, {});
  }();
  ASSERT_TRUE(pooled.has_value() && single.has_value());
  EXPECT_EQ(pooled->sensor, single->sensor);
  EXPECT_EQ(pooled->intrinsics, single->intrinsics);
  EXPECT_EQ(pooled->camera_se3_target, single->camera_se3_target);
  EXPECT_EQ(pooled->mean_reproj_error, single->mean_reproj_error);
}

// A parallel loop asks on its calling thread before each task it runs there, so a
// loop that is one long stretch of work (a solver's linearisation) gives way inside.
// On one thread the question comes before every task; on the pool the workers never
// ask (they wait here until the calling thread has asked, so that it takes a task).
TEST(Interrupt, ParallelLoopAsksBeforeEachTaskOfTheCallingThread) {
  const lumetra_test::CoresScope cores(4);  // several threads, even under taskset
  {
    const core::ThreadLimitScope one_thread(1);
    CountingProbe counting(3);
    const core::InterruptScope scope(CountingProbe::probe);
    int ran = 0;
    EXPECT_THROW(core::parallel_for<core::NoScratch>(100, true, 10, [&](core::NoScratch&, std::size_t) { ++ran; }),
                 core::Interrupted);
    EXPECT_EQ(ran, 20);  // two tasks of ten
  }
  {
    const core::ThreadLimitScope four_threads(4);
    CountingProbe counting(1);
    const core::InterruptScope scope(CountingProbe::probe);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> ran{0};
    EXPECT_THROW(core::parallel_for<core::NoScratch>(4000, true, 1,
                                                     [&](core::NoScratch&, std::size_t) {
                                                       while (std::this_thread::get_id() != caller &&
                                                              CountingProbe::calls.load() == 0) {
                                                         std::this_thread::yield();
                                                       }
                                                       ran.fetch_add(1);
                                                     }),
                 core::Interrupted);
    EXPECT_LT(ran.load(), 4000);
    EXPECT_FALSE(CountingProbe::foreign.load());
  }
  // Without a probe every iteration runs.
  std::atomic<int> ran{0};
  core::parallel_for<core::NoScratch>(4000, true, 1, [&](core::NoScratch&, std::size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 4000);
}

// r = x − target on one block, counting its evaluations.
class CountingFactor final : public lumetra_optim::solver::SolverFactor {
 public:
  static inline std::atomic<int> evaluations = 0;
  explicit CountingFactor(double target) : target_(target) {}
  void evaluate(lumetra_optim::solver::BlockList<double> p, std::span<double> r) const override { eval(p, r); }
  void evaluate(lumetra_optim::solver::BlockList<lumetra_optim::autodiff::Dual> p,
                std::span<lumetra_optim::autodiff::Dual> r) const override {
    eval(p, r);
  }

 private:
  template <class T>
  void eval(lumetra_optim::solver::BlockList<T> p, std::span<T> r) const {
    evaluations.fetch_add(1, std::memory_order_relaxed);
    r[0] = p[0][0] - target_;
  }
  double target_;
};

// One long evaluation or linearisation of the solver (thousands of residual blocks,
// dozens of chunks) stops inside when an interrupt comes, not at the next iteration:
// at one thread, after the tasks run before the question that reported it.
TEST(Interrupt, LongEvaluationAndLinearisationStopBetweenChunks) {
  namespace solver = lumetra_optim::solver;
  constexpr int kBlocks = 40 * static_cast<int>(solver::CompiledProblem::kRowsPerChunk);
  solver::ProblemBuilder builder;
  const auto x_block = builder.add_block("x", Eigen::VectorXd::Ones(1));
  for (int i = 0; i < kBlocks; ++i) {
    builder.add_residual_block(1, {x_block}, std::make_unique<CountingFactor>(0.01 * i),
                               lumetra_optim::ir::RobustLoss::none());
  }
  const solver::CompiledProblem problem = std::move(builder).compile();
  ASSERT_EQ(problem.chunks().size(), 40u);
  const Eigen::VectorXd x = problem.initial_values();
  const core::ThreadLimitScope one_thread(1);
  const int chunk_rows = static_cast<int>(solver::CompiledProblem::kRowsPerChunk);

  Eigen::VectorXd r;
  CountingFactor::evaluations = 0;
  problem.evaluate_residuals(x, r);  // no probe: every block
  EXPECT_EQ(CountingFactor::evaluations.load(), kBlocks);

  CountingProbe counting(3);
  const core::InterruptScope scope(CountingProbe::probe);
  CountingFactor::evaluations = 0;
  EXPECT_THROW(problem.evaluate_residuals(x, r), core::Interrupted);
  EXPECT_EQ(CountingFactor::evaluations.load(), 2 * 4 * chunk_rows);  // two tasks of four chunks

  counting = CountingProbe(3);
  CountingFactor::evaluations = 0;
  solver::NormalEquations normal(problem);
  EXPECT_THROW(normal.linearize(x, r), core::Interrupted);
  EXPECT_EQ(CountingFactor::evaluations.load(), 2 * 2 * chunk_rows);  // two chunks, plain and dual
}

}  // namespace
