"""Views that cannot fix the camera are refused, with the fault and what to add, by every
calibration that finds a camera from them: the board moved between views but never
turned (facing the camera, or turned once and kept so), and copies of one view. Without
the refusal most came back as cameras tens of per cent off (fx from 0 to 17,000 for
views facing the camera); on exact pixels a lens's distortion alone let some come back
right, which pixels with any noise do not allow."""
import numpy as np
import pytest

import _lumetra
import handeye_synth
import laser_synth
import planar_synth
import rig_synth
import scheimpflug_synth

TARGET = planar_synth.grid()
CENTRE = TARGET.mean(axis=0)
PINHOLE = {**planar_synth.TRUTH, "k1": 0.0, "k2": 0.0, "p1": 0.0, "p2": 0.0}
FACING = np.eye(3)
TURNED = planar_synth.rodrigues(np.array([0.3, 0.2, 0.0]))  # 0.36 rad, the same in every view

ONE_ORIENTATION = "calibration failed: invalid input: {}the {} views show the target at one orientation: turn it " \
                  "between views"
ONE_POSE = "calibration failed: invalid input: {}the {} views show the target at one pose: move and turn it " \
           "between views"


def moved(turn, num_views, seed=1):
    """camera_se3_target poses at one orientation, the board 0.5–0.75 m away and moved
    across the image."""
    rng = np.random.default_rng(seed)
    poses = []
    while len(poses) < num_views:
        z = rng.uniform(0.5, 0.75)
        t = np.array([rng.uniform(-0.2, 0.2) * z, rng.uniform(-0.12, 0.12) * z, z]) - turn @ CENTRE
        px = planar_synth.project(planar_synth.TRUTH, turn, t, TARGET)
        if np.all((px > 0) & (px < (1280, 720))):
            poses.append((turn, t))
    return poses


def copies(num_views):
    return [(TURNED, np.array([0.02, -0.01, 0.6]) - TURNED @ CENTRE)] * num_views


def planar_payload(poses, cam, noise_px, project=planar_synth.project):
    rng = np.random.default_rng(2)
    pixels = [project(cam, r, t, TARGET) for r, t in poses]
    return planar_synth.to_payload(TARGET, [px + rng.normal(0.0, noise_px, px.shape) for px in pixels])


def planar(poses, cam, noise_px):
    return lambda: _lumetra.run_planar_intrinsics(planar_payload(poses, cam, noise_px))


def tilted(poses, noise_px):
    return lambda: _lumetra.run_scheimpflug_intrinsics(
        planar_payload(poses, scheimpflug_synth.TRUTH, noise_px, scheimpflug_synth.project),
        scheimpflug_synth.default_config())


def rig(poses, noise_px):
    coverage = np.ones((len(poses), 2), bool)
    payload, _, _ = rig_synth.make_rig(2, len(poses), noise_px, 0, poses=poses, coverage=coverage)
    return lambda: _lumetra.run_rig_extrinsics(payload, rig_synth.default_config())


def handeye(poses, noise_px):
    stations = handeye_synth.Stations("EyeInHand", len(poses), noise_px, 0.0, 0.0, 0, poses=poses)
    return lambda: _lumetra.run_single_cam_handeye(stations.payload(), handeye_synth.default_config())


def laser_device(noise_px):
    turn = laser_synth.rot(0, 0.2) @ laser_synth.rot(1, 0.1)
    poses = [(turn, np.array([0.01 * (i % 3), 0.01 * (i // 3), 0.48 + 0.01 * i])) for i in range(6)]
    views, _ = laser_synth.make_device(6, noise_px, 0, poses=poses)
    return lambda: _lumetra.run_laserline_device(views, laser_synth.device_config())


CASES = [
    *[(f"planar {name}, {noise} px, {lens}", planar(moved(turn, 6), cam, noise), ONE_ORIENTATION.format("", 6))
      for name, turn in (("facing", FACING), ("turned once", TURNED))
      for lens, cam in (("distortion", planar_synth.TRUTH), ("no distortion", PINHOLE))
      for noise in (0.0, 0.3)],
    *[(f"planar {n} copies, {noise} px, {lens}", planar(copies(n), cam, noise), ONE_POSE.format("", n))
      for n in (3, 5)
      for lens, cam in (("distortion", planar_synth.TRUTH), ("no distortion", PINHOLE))
      for noise in (0.0, 0.3)],
    ("tilted camera, 3 copies", tilted(copies(3), 0.0), ONE_POSE.format("", 3)),
    ("tilted camera, turned once, 0.3 px", tilted(moved(TURNED, 6), 0.3), ONE_ORIENTATION.format("", 6)),
    ("rig camera, 3 copies", rig(copies(3), 0.0), ONE_POSE.format("camera 0: ", 3)),
    ("rig camera, turned once, 0.3 px", rig(moved(TURNED, 6), 0.3), ONE_ORIENTATION.format("camera 0: ", 6)),
    ("hand-eye camera, turned once, 0.3 px", handeye(moved(TURNED, 6), 0.3), ONE_ORIENTATION.format("", 6)),
    ("laser device camera, turned once", laser_device(0.0), ONE_ORIENTATION.format("", 6)),
]


@pytest.mark.parametrize("case, run, message", CASES, ids=[c[0] for c in CASES])
def test_views_that_cannot_fix_the_camera_are_refused(case, run, message):
    with pytest.raises(RuntimeError) as info:
        run()
    assert str(info.value) == message
