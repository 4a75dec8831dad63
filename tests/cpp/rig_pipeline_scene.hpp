// A synthetic three-camera rig for the rig pipeline tests: the rig of
// test_problem_rig_scene.hpp with partial coverage (camera 2 misses every third view,
// camera 1 misses view 4), twelve views and 0.1 px noise.
#pragma once

#include <random>
#include <utility>
#include <vector>

#include "test_problem_rig_scene.hpp"

namespace rig_test {

// The cameras have no k3, which the per-camera refinement holds at its bootstrap value;
// tilted cameras have no tangential terms either, which the Scheimpflug refinement
// holds by default.
inline RigScene partial_rig_scene(std::vector<lumetra_core::ScheimpflugParams> tilts = {}) {
  RigScene s;
  s.cameras = rig_cameras();
  for (auto& c : s.cameras) {
    c.dist.k3 = 0.0;
    if (!tilts.empty()) c.dist.p1 = c.dist.p2 = 0.0;
  }
  s.cam_to_rig = rig_cam_to_rig();
  s.tilts = std::move(tilts);
  s.tilts.resize(3);
  s.dataset.num_cameras = 3;
  std::mt19937 rng(21);
  for (std::size_t v = 0; v < 12; ++v) {
    s.rig_from_target.push_back(lumetra_test::varied_pose(rng, kGrid, 0.6, 0.08, 0.6));
    lumetra_core::RigView<lumetra_core::NoMeta> view;
    for (std::size_t c = 0; c < 3; ++c) {
      const Iso3 pose = s.cam_to_rig[c].inverse() * s.rig_from_target.back();
      view.obs.cameras.push_back(observe_tilted(s.cameras[c], s.tilts[c], pose, 0.1, rng));
    }
    s.dataset.views.push_back(std::move(view));
  }
  for (std::size_t v = 0; v < s.dataset.views.size(); v += 3) s.dataset.views[v].obs.cameras[2].reset();
  s.dataset.views[4].obs.cameras[1].reset();
  return s;
}

}  // namespace rig_test
