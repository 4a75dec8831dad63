// Benchmark of the joint rig hand-eye laser-line calibration: the whole pipeline of
// `run_rig_handeye_laserline` (validation, the hand-eye warm start, the laser warm
// start, the joint bundle adjustment, the export) on synthetic rigs of 2 and 3 cameras
// on a robot, 15 stations, with the time of each stage and its share of the whole.
//
// The rigs are those of the C++ tests (tests/cpp/rig_handeye_laser_scene.hpp): laser
// cameras of f = 1250 px, untilted, the target ~0.5 m away, 0.2 px of pixel noise on
// target points and laser pixels, robot poses off by ~0.05° and ~0.2 mm; the
// configuration is the pipeline's default (EyeInHand). What Python adds on top (reading
// the payload, writing the export dict) is not timed here.
//
// Build with -DLUMETRA_BUILD_BENCH=ON and run:
//
//   ./build/rig_handeye_laserline [repeats]
//
// Each configuration runs `repeats` times (default 5) with 1 worker thread and with
// every processor; the table gives medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.hpp"

#include "../tests/cpp/rig_handeye_laser_scene.hpp"
#include "pipeline/laser/joint_steps.hpp"

namespace {

namespace laser = lumetra_pipeline::laser;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct StageTimes {
  double handeye = 0, laser = 0, joint = 0, exported = 0, total = 0;
};

laser::RigHandeyeLaserlineInput make_input(std::size_t cameras, int stations, unsigned seed) {
  lumetra_test::LaserCamera camera;
  camera.tilt = {0.0, 0.0};
  auto scene = lumetra_test::make_joint_laser_scene(lumetra_optim::ir::HandEyeMode::EyeInHand, cameras, stations,
                                                    0.2, seed, camera);
  std::mt19937 rng(seed + 1);
  for (std::size_t v = 1; v < scene.dataset.views.size(); ++v) {
    auto& b = scene.dataset.views[v].meta.base_se3_gripper;
    b = rig_test::perturb(b, 0.0009, 0.0002, rng);
  }
  return {scene.dataset.views, cameras};
}

// One run, stage by stage, exactly as `run_calibration` and the session's export do.
StageTimes run_once(const laser::RigHandeyeLaserlineInput& input) {
  StageTimes t;
  const auto start = Clock::now();
  laser::RigHandeyeLaserlineSession session;
  if (!session.set_input(input) || !session.validate()) std::abort();
  const laser::RigHandeyeLaserlineConfig& config = session.config();
  auto mark = Clock::now();
  auto handeye = laser::handeye_warm_start(input, config);
  if (!handeye) std::abort();
  t.handeye = seconds_since(mark);
  mark = Clock::now();
  auto laser = laser::laser_warm_start(input, *handeye, config);
  if (!laser) std::abort();
  t.laser = seconds_since(mark);
  mark = Clock::now();
  auto estimate = laser::joint_solve(input, config, std::move(*handeye), std::move(*laser));
  if (!estimate) std::abort();
  session.set_output({std::move(*estimate), config.handeye.handeye_init.handeye_mode});
  t.joint = seconds_since(mark);
  mark = Clock::now();
  if (!session.export_()) std::abort();
  t.exported = seconds_since(mark);
  t.total = seconds_since(start);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const int all = static_cast<int>(lumetra_core::max_threads());
  std::printf("| cameras | threads | whole ms | hand-eye warm start | laser warm start | joint bundle | export |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (std::size_t cameras : {2u, 3u}) {
    const laser::RigHandeyeLaserlineInput input = make_input(cameras, 15, 11);
    for (int threads : {1, all}) {
      lumetra_core::set_max_threads(static_cast<std::size_t>(threads));
      run_once(input);  // the pool starts and the caches fill
      std::vector<double> he, la, jo, ex, to;
      for (int r = 0; r < repeats; ++r) {
        const StageTimes t = run_once(input);
        he.push_back(t.handeye);
        la.push_back(t.laser);
        jo.push_back(t.joint);
        ex.push_back(t.exported);
        to.push_back(t.total);
      }
      const double total = median(to);
      const auto cell = [&](const std::vector<double>& v) {
        const double m = median(v);
        return std::to_string(static_cast<int>(m * 1000 + 0.5)) + " ms (" +
               std::to_string(static_cast<int>(100 * m / total + 0.5)) + " %)";
      };
      std::printf("| %zu | %d | %.0f | %s | %s | %s | %s |\n", cameras, threads, total * 1000, cell(he).c_str(),
                  cell(la).c_str(), cell(jo).c_str(), cell(ex).c_str());
    }
  }
  return 0;
}
