// What the candidate starts cost against one refinement of the same data.
//
// Where a closed-form start is weak, `planar_camera_start` screens its candidates,
// refines their distinct optima to the end and keeps the best (pipeline/camera_start.hpp,
// candidate_search.hpp). This bench times that search (StartRefinement::Always, so that
// it runs on every dataset) beside a single refinement of the same views: the closed
// form's camera in the caller's model, with the poses its intrinsics imply, refined
// under the stop rules of a candidate's refinement to the end (start_refinement_options).
// The views see part of a large board (tests/cpp/partial_views.hpp: the
// views of examples/partial_synth.py), 10 of them, through four lenses, each fitted in
// its own model, on exact pixels and at 0.3 px; on all threads and on one.
//
// Per cell it prints the median and the largest ratio over the seeds (the fastest of
// three calls each, alternated), the median times, and the iterations of the single
// refinement.
//
//     ./build/candidate_starts [--seeds 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/cpp/partial_views.hpp"
#include "core/parallel.hpp"
#include "linear/iterative_intrinsics.hpp"
#include "optim/problems/planar.hpp"
#include "pipeline/camera_start.hpp"

namespace {

namespace core = lumetra_core;
namespace problems = lumetra_optim::problems;
using lumetra_optim::ir::DistortionKind;

struct Lens {
  const char* name;
  core::DistortionParams distortion;
  DistortionKind model;
};

std::vector<Lens> lenses() {
  core::Rational8 rational;  // partial_synth.RATIONAL: fisheye-like
  rational.k1 = 0.1;
  rational.k2 = -0.02;
  rational.k4 = 0.4;
  rational.k5 = 0.05;
  rational.p1 = 1e-3;
  rational.p2 = -5e-4;
  rational.iters = 8;
  core::ThinPrism9 prism;  // partial_synth.PRISM
  prism.k1 = -0.1;
  prism.k2 = 0.01;
  prism.p1 = 1e-3;
  prism.p2 = -5e-4;
  prism.s1 = 0.003;
  prism.s2 = -0.001;
  prism.s3 = -0.002;
  prism.s4 = 0.0008;
  prism.iters = 8;
  core::Division1 division;  // partial_synth.DIVISION
  division.lambda = -0.2;
  return {{"brown_conrady5", lumetra_test::wide_barrel(), DistortionKind::BrownConrady5},
          {"rational8", rational, DistortionKind::Rational8},
          {"thin_prism9", prism, DistortionKind::ThinPrism9},
          {"division1", division, DistortionKind::Division1}};
}

lumetra_linear::IterativeIntrinsicsOptions init_options() {
  lumetra_linear::IterativeIntrinsicsOptions o;
  o.distortion_fit = {8, false, true};  // the pipelines' default: k3 held
  o.iterations = 2;
  return o;
}

template <class F>
double fastest_ms(F&& f, int repeats = 3) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int seeds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seeds") == 0) seeds = std::atoi(argv[i + 1]);
  }
  std::printf("candidate starts against one refinement, %d seeds per cell, threads %zu / 1\n", seeds,
              core::max_threads());
  std::printf("%-15s %5s %8s | %-24s %9s %9s %7s\n", "lens", "noise", "threads", "ratio median / max",
              "cand ms", "one ms", "iters");
  for (const Lens& lens : lenses()) {
    for (const double noise : {0.0, 0.3}) {
      for (const std::size_t threads : {std::size_t{0}, std::size_t{1}}) {
        const core::ThreadLimitScope limit(threads);
        std::vector<double> ratios, cand_ms, one_ms, iters;
        for (int seed = 0; seed < seeds; ++seed) {
          const auto ds = lumetra_test::partial_views(lumetra_test::wide_camera(lens.distortion), 10,
                                                      static_cast<unsigned>(seed), noise)
                              .dataset;
          const auto raw = lumetra_linear::iterative_intrinsics::raw_view_homographies(ds);
          const auto options = init_options();
          const auto closed = lumetra_linear::estimate_intrinsics_iterative(ds, options, &raw);
          if (!closed) continue;
          auto initial = lumetra_pipeline::camera_start_params(
              ds, raw, lumetra_pipeline::PlanarCameraStart{closed->intrinsics, closed->distortion, {}});
          if (!initial) continue;
          initial->camera.distortion = lumetra_pipeline::distortion_from_brown_conrady(lens.model, closed->distortion);
          problems::PlanarIntrinsicsSolveOptions solve;
          solve.fix_distortion.k3 = true;
          std::size_t one_iters = 0;
          double t_cand = 1e300, t_one = 1e300;
          for (int r = 0; r < 3; ++r) {
            t_cand = std::min(t_cand, fastest_ms(
                                          [&] {
                                            (void)lumetra_pipeline::planar_camera_start(
                                                ds, options, &raw, lens.model,
                                                lumetra_pipeline::StartRefinement::Always);
                                          },
                                          1));
            t_one = std::min(t_one, fastest_ms(
                                        [&] {
                                          auto out = problems::optimize_planar_intrinsics(
                                              ds, *initial, solve, lumetra_pipeline::start_refinement_options());
                                          if (out) one_iters = out->report.num_iters;
                                        },
                                        1));
          }
          ratios.push_back(t_cand / t_one);
          cand_ms.push_back(t_cand);
          one_ms.push_back(t_one);
          iters.push_back(static_cast<double>(one_iters));
        }
        std::printf("%-15s %5.1f %8s | %10.2f / %-11.2f %9.1f %9.1f %7.0f\n", lens.name, noise,
                    threads == 0 ? "all" : "1", median(ratios), ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end()),
                    median(cand_ms), median(one_ms), median(iters));
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
