// Solver-layer benchmark: one residual + Jacobian evaluation, one linearisation into
// the normal equations (evaluation and assembly), and one damped solve (the Schur
// complement the loop uses, and the sparse Cholesky of the whole matrix beside it), on synthetic planar problems (a 9×6 grid seen
// in 20, 100 and 500 views; intrinsics, Brown–Conrady distortion and one pose per view),
// with 1, 2, 4 and all threads of the worker pool. Run it on an otherwise idle machine:
// an oversubscribed one makes every barrier of the worker pool wait for descheduled
// threads.
//
// Build with -DLUMETRA_BUILD_BENCH=ON and run ./build/bench_solver_layer. The figures
// to watch: time per residual block (flat in the number of views: linear cost) and the
// parallel speed-up of the evaluation on large problems.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.hpp"

#include "../tests/cpp/solver_test_support.hpp"
#include "optim/residuals/kernel_camera.hpp"
#include "optim/solver/linear.hpp"
#include "optim/solver/problem.hpp"

namespace {

using namespace lumetra_optim::solver;
namespace kernels = lumetra_optim::residuals;
using lumetra_optim::autodiff::Dual;
using lumetra_optim::autodiff::ParamView;

// Weighted reprojection of one grid point through [fx, fy, cx, cy], Brown–Conrady and
// camera_se3_target.
class PlanarReprojection final : public TemplatedFactor<PlanarReprojection, 2> {
 public:
  PlanarReprojection(double x, double y, double u, double v) : x_(x), y_(y), u_(u), v_(v) {}

  template <class T>
  void residual(BlockList<T> p, std::span<T, 2> r) const {
    const auto c = solver_test::apply(p[2], lumetra_core::quat::Vec3<T>{T(x_), T(y_), T(0.0)});
    const auto [xn, yn] = kernels::PinholeKernel::normalize(c[0], c[1], c[2]);
    const auto [xd, yd] = kernels::BrownConrady5Kernel::distort(ParamView<T>(p[1]), xn, yn);
    r[0] = p[0][0] * xd + p[0][2] - u_;
    r[1] = p[0][1] * yd + p[0][3] - v_;
  }

 private:
  double x_, y_, u_, v_;
};

struct Planar {
  std::optional<CompiledProblem> problem;
  Eigen::VectorXd values;
};

void build(Planar& out, int views) {
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::uniform_real_distribution<double> tilt(-0.3, 0.3);
  auto se3 = std::make_shared<solver_test::Se3Manifold>();
  const double fx = 800, fy = 790, cx = 320, cy = 240;
  const double k1 = -0.12, k2 = 0.03;
  ProblemBuilder builder;
  const auto cam = builder.add_block("cam", Eigen::Vector4d(fx * 1.02, fy * 0.98, cx + 3, cy - 2));
  Eigen::VectorXd dist(5);
  dist << 0, 0, 0, 0, 0;
  const auto dist_block = builder.add_block("dist", dist);
  for (int v = 0; v < views; ++v) {
    const Eigen::Vector4d q = Eigen::Vector4d(tilt(rng), tilt(rng), 0.1 * tilt(rng), 1.0).normalized();
    const Eigen::Vector3d t(-0.1 + 0.05 * tilt(rng), -0.07 + 0.05 * tilt(rng), 0.6 + tilt(rng) * 0.3);
    Eigen::VectorXd pose(7);
    pose << q[0], q[1], q[2], q[3], t[0], t[1], t[2];
    Eigen::VectorXd start = pose;
    start[4] += 0.01;
    const auto pose_block = builder.add_block("pose/" + std::to_string(v), start);
    builder.set_manifold(pose_block, se3);
    const Eigen::Matrix3d r = lumetra_core::quat_to_matrix(q);
    for (int j = 0; j < 6; ++j) {
      for (int i = 0; i < 9; ++i) {
        const Eigen::Vector3d p(0.025 * i, 0.025 * j, 0.0);
        const Eigen::Vector3d c = r * p + t;
        const double xn = c.x() / c.z(), yn = c.y() / c.z();
        const double r2 = xn * xn + yn * yn;
        const double s = 1 + k1 * r2 + k2 * r2 * r2;
        builder.add_residual_block(
            PlanarReprojection::kResidualDim, {cam, dist_block, pose_block},
            std::make_unique<PlanarReprojection>(p.x(), p.y(), fx * xn * s + cx + noise(rng),
                                                 fy * yn * s + cy + noise(rng)),
            lumetra_optim::ir::RobustLoss::none());
      }
    }
  }
  out.problem.emplace(std::move(builder).compile());
  out.values = out.problem->initial_values();
}

template <class Fn>
double best_ms(Fn&& fn, int reps) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const int all = static_cast<int>(lumetra_core::max_threads());
  std::vector<int> thread_counts = {1, 2};
  if (all > 4) thread_counts.push_back(4);
  if (all > 2) thread_counts.push_back(all);
  std::printf("%6s %7s %12s %12s %8s %12s %12s %12s %12s %12s\n", "views", "threads", "eval ms",
              "us/block", "speedup", "resid ms", "normal ms", "schur ms", "sparse ms", "first ms");
  for (int views : {20, 100, 500}) {
    Planar planar;
    build(planar, views);
    const CompiledProblem& problem = *planar.problem;
    const std::size_t blocks = problem.num_residuals() / 2;
    const int reps = views >= 500 ? 5 : 20;
    double base = 0.0;
    for (int threads : thread_counts) {
      lumetra_core::set_max_threads(static_cast<std::size_t>(threads));
      Jacobian jac = problem.make_jacobian();
      Eigen::VectorXd r;
      const double eval = best_ms([&] { problem.evaluate(planar.values, r, jac); }, reps);
      const double resid = best_ms([&] { problem.evaluate_residuals(planar.values, r); }, reps);
      if (threads == 1) base = eval;
      NormalEquations ne(problem);
      const Eigen::VectorXd d = Eigen::VectorXd::Ones(problem.num_free_columns());
      const double normal = best_ms([&] { ne.linearize(planar.values, r); }, reps);
      ne.scale(d);
      const double schur = best_ms([&] { (void)ne.solve_damped(1e-4); }, reps);
      const SparseMatrix a = damped_normal_matrix(ne.a0_lower(), 1e-4);
      DampedSolver solver;
      const double first = best_ms([&] { solver.solve(a, ne.g()); }, 1);  // with the ordering
      const double solve = best_ms([&] { solver.solve(a, ne.g()); }, reps);
      std::printf("%6d %7d %12.3f %12.3f %8.2f %12.3f %12.3f %12.3f %12.3f %12.3f\n", views, threads, eval,
                  1000.0 * eval / static_cast<double>(blocks), base / eval, resid, normal, schur, solve, first);
    }
  }
  return 0;
}
