// Worker-pool benchmark: how much work a parallel loop needs before it pays.
//
// For loops of a given total work (a busy loop of known length, cut into 64 tasks),
// prints the median wall time on the calling thread alone and on the pool with every
// allowed thread, and their ratio. Below the break-even size the solver layer keeps a
// loop on its calling thread. Run it on an idle and on a loaded machine:
//
//   build/bench_pool            (threads: every core of the affinity mask)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/parallel.hpp"

namespace {

volatile double g_sink = 0.0;

// About `ns` nanoseconds of arithmetic.
void spin_work(double ns) {
  double x = 1.0;
  const long steps = static_cast<long>(ns / 1.1);
  for (long i = 0; i < steps; ++i) x = x * 1.0000001 + 1e-9;
  g_sink = x;
}

template <class F>
double median_us(F&& f, int reps) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    const auto a = std::chrono::steady_clock::now();
    f();
    const auto b = std::chrono::steady_clock::now();
    t.push_back(std::chrono::duration<double, std::micro>(b - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  constexpr std::size_t kTasks = 64;
  std::printf("threads %zu\n", lumetra_core::max_threads());
  std::printf("%12s %12s %12s %8s\n", "work us", "serial us", "pool us", "ratio");
  for (double work_us : {10.0, 25.0, 50.0, 100.0, 200.0, 500.0, 1000.0, 5000.0}) {
    const double per_task_ns = work_us * 1000.0 / kTasks;
    auto loop = [&](bool parallel) {
      lumetra_core::parallel_for<lumetra_core::NoScratch>(kTasks, parallel, 1,
                                                          [&](lumetra_core::NoScratch&, std::size_t) { spin_work(per_task_ns); });
    };
    const int reps = work_us < 1000 ? 400 : 60;
    const double serial = median_us([&] { loop(false); }, reps);
    const double pooled = median_us([&] { loop(true); }, reps);
    std::printf("%12.0f %12.1f %12.1f %8.2f\n", work_us, serial, pooled, pooled / serial);
  }
  return 0;
}
