// Compares the library's inline-gradient dual number with Eigen's AutoDiffScalar over
// a bounded-capacity vector on a reprojection-sized kernel chain: Brown–Conrady
// distortion and a Scheimpflug sensor behind a direct pose chain, 21 gradient entries
// (intrinsics 4, distortion 5, tilt 2, pose 7, and three columns of other blocks),
// evaluated a million times with each scalar type (five rounds, the fastest counts).
// Build with -DLUMETRA_BUILD_BENCH=ON and run ./build/bench_dual [double|dual|eigen];
// on a shared machine, instruction counts (valgrind --tool=callgrind) are steadier
// than wall time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <unsupported/Eigen/AutoDiff>

#include "optim/autodiff/dual.hpp"

// Eigen's scalar needs the value accessor the kernels use for their guards; it has to
// be visible by argument-dependent lookup, hence in Eigen's namespace.
namespace Eigen {
template <class D>
double value_of(const AutoDiffScalar<D>& x) {
  return x.value();
}
}  // namespace Eigen

#include "optim/residuals/reprojection.hpp"

namespace {

using namespace lumetra_optim::autodiff;
namespace residuals = lumetra_optim::residuals;
using EigenDual = Eigen::AutoDiffScalar<Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 48, 1>>;

constexpr int kGradient = 21;
constexpr int kIters = 200000;  // per round
constexpr int kRounds = 5;      // a million evaluations in all; the fastest round counts

template <class T>
T seeded(double v, int i);
template <>
Dual seeded<Dual>(double v, int i) {
  return Dual::variable(v, kGradient, i);
}
template <>
EigenDual seeded<EigenDual>(double v, int i) {
  return EigenDual(v, kGradient, i);
}
template <>
double seeded<double>(double v, int) {
  return v;
}

template <class T>
double run(const char* name) {
  const std::vector<double> intr{800, 780, 320, 240}, dist{-0.1, 0.02, 0.001, 0.0005, -0.0002}, tilt{0.02, -0.01},
      pose{0.01, -0.02, 0.005, 0.9997, 0.05, -0.03, 1.2};
  std::vector<std::vector<T>> store;
  int col = 0;
  for (const auto* b : {&intr, &dist, &tilt, &pose}) {
    std::vector<T> v;
    for (double x : *b) v.push_back(seeded<T>(x, col++));
    store.push_back(std::move(v));
  }
  std::vector<std::span<const T>> blocks(store.begin(), store.end());
  const lumetra_optim::ir::ReprojChain chain(lumetra_optim::ir::ReprojChain::Direct{});
  double sink = 0.0;
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kIters; ++i) {
      const std::array<double, 3> p{0.001 * (i % 100), 0.002 * (i % 50), 0.0};
      const auto r = residuals::reproj_residual_model_generic<
          residuals::PinholeKernel, residuals::BrownConrady5Kernel, residuals::Scheimpflug2Kernel, T>(
          chain, BlockList<T>(blocks), p, {330.0, 250.0}, 1.0);
      using lumetra_optim::autodiff::value_of;
      sink += value_of(r[0]) + value_of(r[1]);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("%-32s %8.1f ns per residual (sink %.3f)\n", name, best * 1e9 / kIters, sink);
  return best;
}

}  // namespace

// With an argument ("double", "dual" or "eigen") only that variant runs, so that a
// counter tool can measure it alone on a busy machine.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "double") run<double>("double");
  if (only.empty() || only == "dual") run<Dual>("Dual (inline, capacity 48)");
  if (only.empty() || only == "eigen") run<EigenDual>("Eigen AutoDiffScalar (max 48)");
  return 0;
}
