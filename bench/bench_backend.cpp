// Backend benchmark: whole solves through NllsBackend (validation, compilation, the
// Levenberg–Marquardt loop, the final cost) on synthetic planar problems: a 9×6 grid
// seen in 20, 100 and 500 views, shared intrinsics and Brown–Conrady distortion, one
// pose per view, 0.3 px of pixel noise, starting from intrinsics off by 2–3 %, zero
// distortion and poses off by about 1° and 1 cm, with the library's own factor adapters
// and manifolds. Runs with 1 thread and with all threads of the worker pool.
//
// Build with -DLUMETRA_BUILD_BENCH=ON and run ./build/bench_backend. The figures to
// watch: iterations to convergence (flat in the number of views), the set-up cost
// (validation, compilation, final cost: a solve with max_iters 0), time per iteration
// beyond the set-up (linear in the number of views) and the parallel speed-up of whole
// solves.
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.hpp"

#include "core/iso3.hpp"
#include "optim/residuals/components.hpp"
#include "optim/solver/backend.hpp"

namespace {

using namespace lumetra_optim;
struct Planar {
  ir::ProblemIR problem;
  solver::ValueMap initial;
};

Eigen::VectorXd pose_vec(const Eigen::Vector4d& q, const Eigen::Vector3d& t) {
  Eigen::VectorXd v(7);
  v << q[0], q[1], q[2], q[3], t[0], t[1], t[2];
  return v;
}

void build(Planar& out, int views) {
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double fx = 800, fy = 790, cx = 320, cy = 240;
  const double k1 = -0.12, k2 = 0.03, p1 = 0.001, p2 = -0.0005;
  ir::CameraModelDesc camera{ir::DistortionKind::BrownConrady5, false};
  const ir::ParamId cam = out.problem.add_param_block("cam", 4, ir::ManifoldKind::Euclidean,
                                                      ir::FixedMask::all_free());
  const ir::ParamId dist = out.problem.add_param_block("dist", 5, ir::ManifoldKind::Euclidean,
                                                       ir::FixedMask::all_free());
  out.initial["cam"] = Eigen::Vector4d(fx * 1.02, fy * 0.97, cx + 4, cy - 3);
  out.initial["dist"] = Eigen::VectorXd::Zero(5);
  for (int v = 0; v < views; ++v) {
    const std::string name = "pose/" + std::to_string(v);
    const ir::ParamId pose = out.problem.add_param_block(name, 7, ir::ManifoldKind::SE3,
                                                         ir::FixedMask::all_free());
    const Eigen::Vector4d q = Eigen::Vector4d(0.3 * u(rng), 0.3 * u(rng), 0.1 * u(rng), 1.0).normalized();
    const Eigen::Vector3d t(-0.1 + 0.05 * u(rng), -0.07 + 0.05 * u(rng), 0.6 + 0.2 * u(rng));
    const Eigen::Matrix3d r = lumetra_core::quat_to_matrix(q);
    for (int j = 0; j < 6; ++j) {
      for (int i = 0; i < 9; ++i) {
        const Eigen::Vector3d pt(0.025 * i, 0.025 * j, 0.0);
        const Eigen::Vector3d c = r * pt + t;
        const double xn = c.x() / c.z(), yn = c.y() / c.z();
        const double r2 = xn * xn + yn * yn;
        const double s = 1 + k1 * r2 + k2 * r2 * r2;
        const double xd = xn * s + 2 * p1 * xn * yn + p2 * (r2 + 2 * xn * xn);
        const double yd = yn * s + p1 * (r2 + 2 * yn * yn) + 2 * p2 * xn * yn;
        ir::ReprojPoint f;
        f.camera = camera;
        f.target_point = pt;
        f.pixel = Eigen::Vector2d(fx * xd + cx + noise(rng), fy * yd + cy + noise(rng));
        f.weight = 1.0;
        out.problem.add_residual_block({cam, dist, pose}, ir::RobustLoss::none(), f);
      }
    }
    const Eigen::Vector4d dq = Eigen::Vector4d(0.01 * u(rng), 0.01 * u(rng), 0.01 * u(rng), 1.0).normalized();
    out.initial[name] = pose_vec(lumetra_core::quat_mul(q, dq), t + Eigen::Vector3d(0.01, -0.005, 0.01));
  }
}

}  // namespace

int main() {
  solver::BackendSolveOptions options;
  options.max_iters = 100;
  options.verbosity = 0;
  options.use_qr = false;
  const solver::SolverComponents& components = residuals::nlls_components();

  const int all = static_cast<int>(lumetra_core::max_threads());
  std::vector<int> thread_counts = {1};
  if (all > 1) thread_counts.push_back(all);
  std::printf("%6s %8s %7s %6s %12s %10s %10s %10s %12s %8s\n", "views", "blocks", "threads", "iters",
              "final cost", "rms px", "setup ms", "solve ms", "ms / iter", "speedup");
  for (int views : {20, 100, 500}) {
    Planar planar;
    build(planar, views);
    const std::size_t blocks = planar.problem.residuals.size();
    double base = 0.0;
    for (int threads : thread_counts) {
      lumetra_core::set_max_threads(static_cast<std::size_t>(threads));
      const int reps = views >= 500 ? 3 : 5;
      double best = 1e300;
      solver::BackendSolution solution;
      for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto solved = solver::NllsBackend::solve(planar.problem, planar.initial, options, components);
        const auto t1 = std::chrono::steady_clock::now();
        if (!solved) {
          std::printf("solve failed: %s\n", solved.error().to_string().c_str());
          return 1;
        }
        solution = std::move(*solved);
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      if (threads == 1) base = best;
      // Validation, compilation and the final cost alone: a solve without iterations.
      solver::BackendSolveOptions setup_only = options;
      setup_only.max_iters = 0;
      double setup = 1e300;
      for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        (void)solver::NllsBackend::solve(planar.problem, planar.initial, setup_only, components);
        const auto t1 = std::chrono::steady_clock::now();
        setup = std::min(setup, std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      const double rms = std::sqrt(2.0 * solution.report.final_cost / static_cast<double>(2 * blocks));
      std::printf("%6d %8zu %7d %6zu %12.4e %10.4f %10.2f %10.2f %12.3f %8.2f\n", views, blocks, threads,
                  solution.report.num_iters, solution.report.final_cost, rms, setup, best,
                  (best - setup) / static_cast<double>(solution.report.num_iters), base / best);
    }
  }
  return 0;
}
