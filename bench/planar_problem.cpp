// Planar intrinsics problem benchmark: whole refinements (description, solve, unpacking,
// mean error) of synthetic scenes of 20, 100 and 500 views of a 9×6 grid (fx ≈ 800,
// Brown–Conrady, 0.2 px noise), started from intrinsics a few per cent off, zero
// distortion and poses off by about a degree and a centimetre. Prints the time, the
// iterations and the parameter errors against the truth.
//
// Build with -DLUMETRA_BUILD_BENCH=ON and run ./build/planar_problem. With
// `--dump DIR` it also writes each scene (truth, start, observations) to
// DIR/planar_{views}.txt, the input of bench/planar_problem_opencv.py, which runs
// OpenCV's calibrateCamera on the same data for a side-by-side comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/cpp/planar_synthetic.hpp"
#include "optim/params.hpp"
#include "optim/problems/planar.hpp"

namespace {

namespace core = lumetra_core;
namespace syn = planar_synthetic;
using namespace lumetra_optim::problems;

const core::FxFyCxCySkew& k_of(const core::CameraParams& c) { return std::get<core::FxFyCxCySkew>(c.intrinsics); }

void dump(const std::string& dir, std::size_t views, const syn::Scene& scene, const PlanarIntrinsicsParams& start) {
  const std::string path = dir + "/planar_" + std::to_string(views) + ".txt";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return;
  }
  auto camera_line = [&](const char* tag, const core::CameraParams& c) {
    const auto& k = k_of(c);
    const Eigen::VectorXd d = lumetra_optim::params::pack_distortion_params(c.distortion);
    std::fprintf(f, "%s %.17g %.17g %.17g %.17g", tag, k.fx, k.fy, k.cx, k.cy);
    for (Eigen::Index i = 0; i < 5; ++i) std::fprintf(f, " %.17g", i < d.size() ? d[i] : 0.0);
    std::fprintf(f, "\n");
  };
  camera_line("truth", scene.camera);
  camera_line("start", start.camera);
  for (const auto& view : scene.dataset.views) {
    std::fprintf(f, "view %zu\n", view.obs.points_3d.size());
    for (std::size_t j = 0; j < view.obs.points_3d.size(); ++j) {
      const auto& p = view.obs.points_3d[j];
      const auto& u = view.obs.points_2d[j];
      std::fprintf(f, "%.17g %.17g %.17g %.17g %.17g\n", p.x(), p.y(), p.z(), u.x(), u.y());
    }
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dump_dir;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--dump") == 0) dump_dir = argv[i + 1];
  }

  std::printf("%6s %6s %10s %12s %10s %10s %10s %10s %10s\n", "views", "iters", "time_ms", "ms/view", "|dfx|",
              "|dcx|", "|dcy|", "|dk1|", "mean_px");
  for (std::size_t views : {20u, 100u, 500u}) {
    const auto scene = syn::make_scene(syn::brown_conrady_camera(), {.views = views, .noise_px = 0.2, .seed = 42});
    const auto start = *PlanarIntrinsicsParams::create(syn::perturbed_camera(scene.camera, core::BrownConrady5{}),
                                                       syn::perturbed_poses(scene.camera_se3_target, 43));
    if (!dump_dir.empty()) dump(dump_dir, views, scene, start);

    lumetra_optim::solver::BackendSolveOptions options;
    options.max_iters = 100;
    const int reps = views >= 500 ? 3 : 10;
    double best = 1e300;
    lumetra_optim::error::Result<PlanarIntrinsicsEstimate> est = std::unexpected(
        lumetra_optim::error::Error::numerical("not run"));
    for (int r = 0; r < reps; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      est = optimize_planar_intrinsics(scene.dataset, start, {}, options);
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    if (!est) {
      std::printf("%6zu failed: %s\n", views, est.error().to_string().c_str());
      continue;
    }
    const auto& k = k_of(est->params.camera);
    const auto& t = k_of(scene.camera);
    const double k1 = std::get<core::BrownConrady5>(est->params.camera.distortion).k1;
    const double k1_true = std::get<core::BrownConrady5>(scene.camera.distortion).k1;
    std::printf("%6zu %6zu %10.2f %12.4f %10.4f %10.4f %10.4f %10.2e %10.4f\n", views, est->report.num_iters, best,
                best / static_cast<double>(views), std::abs(k.fx - t.fx), std::abs(k.cx - t.cx),
                std::abs(k.cy - t.cy), std::abs(k1 - k1_true), est->mean_reproj_error);
  }
  return 0;
}
