// Scheimpflug initialiser benchmark: whole calls of
// estimate_scheimpflug_intrinsics_iterative on a synthetic 20-view planar dataset (9×6
// grid, 0.2 px of noise) seen through a sensor tilted by (0.1, −0.05) rad and a lens
// with barrel distortion, with the default options: up to 90 candidates in the first
// round (decomposition starts and the 9×5 seed grid) and two refinement rounds of at
// most 9, each candidate a full iterative intrinsics estimate plus one homography and
// one pose per view. Also times the parts of one call: the tilt-blind baseline, the
// homography decomposition and the scoring of a single candidate.
//
// Build with -DLUMETRA_BUILD_BENCH=ON and run ./build/bench_scheimpflug_init. The figure
// to watch is the time of a whole call; it should stay near (candidates scored) × (one
// candidate).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "../tests/cpp/synthetic_views.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "linear/scheimpflug_init.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lumetra_linear::scheimpflug_init;

lumetra_core::PlanarDataset make_dataset(std::size_t num_views, unsigned seed) {
  lumetra_core::ScheimpflugCamera cam;
  cam.k = {800.0, 780.0, 640.0, 360.0, 0.0};
  cam.dist.k1 = -0.2;
  cam.dist.k2 = 0.05;
  cam.dist.iters = 8;
  cam.sensor = lumetra_core::ScheimpflugParams{0.1, -0.05}.compile();
  std::mt19937 rng(seed);
  const lumetra_test::GridSpec grid{};
  const auto target = lumetra_test::grid_points(grid);
  lumetra_core::PlanarDataset dataset;
  for (std::size_t i = 0; i < num_views; ++i) {
    const auto pose = lumetra_test::varied_pose(rng, grid, 0.6);
    dataset.views.push_back({lumetra_test::observe(cam, pose, target, 0.2, rng), {}});
  }
  return dataset;
}

// Mean milliseconds per call of f over `reps` calls (after one warm-up call).
template <class F>
double time_ms(int reps, F&& f) {
  f();
  const auto start = Clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / reps;
}

}  // namespace

int main() {
  const auto dataset = make_dataset(20, 2024);
  const ScheimpflugIntrinsicsInitOptions options;
  const lumetra_linear::IterativeIntrinsicsOptions intrinsics{options.distortion_fit, options.iterations,
                                                              options.zero_skew};

  bool ok = true;
  const double whole = time_ms(10, [&] { ok &= estimate_scheimpflug_intrinsics_iterative(dataset, options).has_value(); });
  const double baseline = time_ms(20, [&] { ok &= estimate_intrinsics_iterative(dataset, intrinsics).has_value(); });
  std::size_t decomposed = 0;
  const double decomposition = time_ms(20, [&] {
    const auto c =
        homography_tilt_candidates(dataset.views, options.tilt_x_seeds, options.tilt_y_seeds, options.max_abs_tilt);
    decomposed = c ? c->size() : 0;
  });
  const auto k0 = estimate_intrinsics_iterative(dataset, intrinsics);
  const CandidateSeed candidate{{0.1, -0.05}, k0 ? k0->intrinsics : lumetra_core::FxFyCxCySkew{}};
  const double one = time_ms(50, [&] { ok &= score_candidate(dataset.views, candidate, options).has_value(); });

  if (!ok) {
    std::printf("a timed call failed\n");
    return 1;
  }
  std::printf("20 views, default options (%zu decomposition candidates)\n", decomposed);
  std::printf("%-28s %10.3f ms\n", "whole initialiser call", whole);
  std::printf("%-28s %10.3f ms\n", "tilt-blind baseline", baseline);
  std::printf("%-28s %10.3f ms\n", "homography decomposition", decomposition);
  std::printf("%-28s %10.3f ms\n", "one candidate scored", one);
  return 0;
}
