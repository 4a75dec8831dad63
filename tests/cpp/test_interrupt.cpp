// Interrupting long calls: the probe installed by the host is asked between units of
// work (initialisation passes, solver iterations, seed runs), and a pending interrupt
// unwinds the whole call as `Interrupted`, never as an error value that a sweep could
// count as one failed seed.
#include <atomic>
#include <thread>


#include <gtest/gtest.h>

#include "core/interrupt.hpp"
#include "core/parallel.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "linear/scheimpflug_init.hpp"
#include "optim/problems/planar.hpp"
#include "optim/problems/scheimpflug.hpp"
#include "planar_synthetic.hpp"

namespace {

namespace core = lumetra_core;
using namespace lumetra_optim::problems;

// A probe that reports an interrupt from its `fire_at`-th question on.
struct CountingProbe {
  static inline int calls = 0;
  static inline int fire_at = 0;
  static bool probe() { return ++calls >= fire_at; }
  explicit CountingProbe(int at) {
    calls = 0;
    fire_at = at;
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
  lumetra_optim::backend::BackendSolveOptions backend;
  backend.max_iters = 6;
  backend.abs_tol = backend.rel_tol = backend.min_cost = 0.0;  // only max_iters ends the run

  const auto uninterrupted = optimize_planar_intrinsics(scene.dataset, initial, {}, backend);
  ASSERT_TRUE(uninterrupted.has_value());
  ASSERT_GT(uninterrupted->report.num_iters, 3u);

  CountingProbe counting(3);
  const core::InterruptScope scope(CountingProbe::probe);
  EXPECT_THROW((void)optimize_planar_intrinsics(scene.dataset, initial, {}, backend), core::Interrupted);
  EXPECT_EQ(CountingProbe::calls, 3);  // one question per outer iteration
}

TEST(Interrupt, SeedSweepStopsInsteadOfCountingAFailedSeed) {
  core::CameraParams camera = planar_synthetic::brown_conrady_camera();
  camera.sensor = core::ScheimpflugParams{0.1, -0.05};
  const auto scene = planar_synthetic::make_scene(camera, {.views = 6});
  const auto initial = *ScheimpflugIntrinsicsParams::create(std::get<core::FxFyCxCySkew>(camera.intrinsics),
                                                            core::BrownConrady5{}, {0.0, 0.0},
                                                            scene.camera_se3_target);
  lumetra_optim::backend::BackendSolveOptions backend;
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

}  // namespace
