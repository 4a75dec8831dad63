"""Views that cannot fix the camera are refused, with the fault and what to add, by every
calibration that finds a camera from them: the board moved between views but never
turned (facing the camera, or turned once and kept so), and copies of one view. Without
the refusal most came back as cameras tens of per cent off (fx from 0 to 17,000 for
views facing the camera). Copies are refused before anything is fitted; views at one
orientation by the fit, which returns the camera where a lens's distortion fixes it
(exact pixels of a turned board), as a reference calibration does."""
import re

import numpy as np
import pytest

import _lumetra
import handeye_synth
import laser_synth
import planar_synth
import partial_synth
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
NOT_FIXED = "calibration failed: invalid input: {}the {} views do not fix the focal length {}: turn the target " \
            "10\u201330\u00b0 between views"
NO_MOTION = "calibration failed: numerical failure: linear hand-eye estimation failed: no valid hand-eye motion pairs " \
            "after filtering (poses too similar or rotation axes near-parallel)"
CALIBRATED = None  # the truth comes back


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


def one_orientation(name, turn, lens, noise):
    """What a planar calibration says of six views at one orientation."""
    if name == "turned once" and lens == "distortion" and noise == 0.0:
        return CALIBRATED
    if name == "facing" and lens == "no distortion" and noise == 0.0:
        return ONE_ORIENTATION.format("", 6)
    at_all = name == "facing" or noise == 0.0
    return NOT_FIXED.format("", 6, "at all" if at_all else "(±{} %)")


# (case, run, message): the refusal's text ({} standing for the focal length's
# deviation, "11" say), or CALIBRATED.
CASES = [
    *[(f"planar {name}, {noise} px, {lens}", planar(moved(turn, 6), cam, noise), one_orientation(name, turn, lens, noise))
      for name, turn in (("facing", FACING), ("turned once", TURNED))
      for lens, cam in (("distortion", planar_synth.TRUTH), ("no distortion", PINHOLE))
      for noise in (0.0, 0.3)],
    *[(f"planar {n} copies, {noise} px, {lens}", planar(copies(n), cam, noise), ONE_POSE.format("", n))
      for n in (3, 5)
      for lens, cam in (("distortion", planar_synth.TRUTH), ("no distortion", PINHOLE))
      for noise in (0.0, 0.3)],
    ("tilted camera, 3 copies", tilted(copies(3), 0.0), ONE_POSE.format("", 3)),
    ("tilted camera, turned once, 0.3 px", tilted(moved(TURNED, 6), 0.3), NOT_FIXED.format("", 6, "(±{} %)")),
    ("rig camera, 3 copies", rig(copies(3), 0.0), ONE_POSE.format("camera 0: ", 3)),
    ("rig camera, turned once, 0.3 px", rig(moved(TURNED, 6), 0.3), NOT_FIXED.format("camera 0: ", 6, "(±{} %)")),
    ("hand-eye camera, turned once, 0.3 px", handeye(moved(TURNED, 6), 0.3), NO_MOTION),
    ("laser device camera, turned once", laser_device(0.0), CALIBRATED),
]


@pytest.mark.parametrize("case, run, message", CASES, ids=[c[0] for c in CASES])
def test_views_that_cannot_fix_the_camera_are_refused(case, run, message):
    if message is CALIBRATED:
        export = run()
        k = (export["params"]["camera"]["intrinsics"] if "params" in export else
             export["estimate"]["params"]["intrinsics"])
        truth = planar_synth.TRUTH if case.startswith("planar") else laser_synth.CAMERA
        for key in ("fx", "fy", "cx", "cy"):
            assert k[key] == pytest.approx(truth[key], rel=1e-6), key
        return
    with pytest.raises(RuntimeError) as info:
        run()
    pattern = re.escape(message).replace(re.escape("{}"), "[0-9.]+")
    assert re.fullmatch(pattern, str(info.value)), str(info.value)


# What the fit of the camera fixes. A board that faces the camera, however it is
# rolled and moved about the image, leaves the focal length free (a camera twice as long
# sees it twice as far away alike); views turned by a few degrees fix it only to their
# pixels' noise; copies of two views are two views. Each came back as a camera tens of
# per cent off. A few views turned 15–30° among views that barely turn, and views that
# see part of a board larger than the image, fix the camera.

def placed(num_views, seed, tilt, extent):
    """camera_se3_target poses of the board turned by `tilt(rng, k)` rad about an axis in
    its plane (view k) and rolled up to 0.3 rad about its normal, 0.5–0.8 m away, its
    centre within `extent` (a fraction of the distance across, then down) of the optical
    axis and all of it inside the image."""
    rng = np.random.default_rng(seed)
    poses = []
    while len(poses) < num_views:
        a, angle = rng.uniform(-np.pi, np.pi), tilt(rng, len(poses))
        turn = planar_synth.rodrigues(np.array([np.cos(a), np.sin(a), 0.0]) * angle) @ planar_synth.rodrigues(
            np.array([0.0, 0.0, rng.uniform(-0.3, 0.3)]))
        z = rng.uniform(0.5, 0.8)
        t = np.array([rng.uniform(-1, 1) * extent[0] * z, rng.uniform(-1, 1) * extent[1] * z, z]) - turn @ CENTRE
        px = planar_synth.project(planar_synth.TRUTH, turn, t, TARGET)
        if np.all((px > 0) & (px < (1280, 720))):
            poses.append((turn, t))
    return poses


def rolled_about(num_views, spread, seed):
    """The board placed anywhere in the image, its normal within a disc of `spread` rad
    across about the optical axis."""
    return placed(num_views, seed, lambda rng, k: spread / 2 * np.sqrt(rng.uniform()), (0.8, 0.45))


def two_poses_copied(copies):
    first, second = TURNED, planar_synth.rodrigues(np.array([-0.25, 0.3, 0.1]))
    return ([(first, np.array([0.02, -0.01, 0.6]) - first @ CENTRE)] * copies
            + [(second, np.array([-0.03, 0.02, 0.55]) - second @ CENTRE)] * copies)


def mixed(num_views, turned, seed):
    """`turned` views turned 15–30° about an axis in the board's plane, the others
    within 1° of facing the camera, all near the middle of the image."""
    return placed(num_views, seed, lambda rng, k: np.radians(rng.uniform(15, 30) if k < turned
                                                             else np.sqrt(rng.uniform())), (0.2, 0.12))


LONG = {**planar_synth.TRUTH, "fx": 3000.0, "fy": 2962.5}


def long_lens(num_views, seed):
    """A lens of fx 3000 on the board 2.1–2.4 m away, turned up to 0.067 rad about each
    image axis (and rolled): views 7–14° apart that fill 8° of the view."""
    rng = np.random.default_rng(seed)
    poses = []
    while len(poses) < num_views:
        turn = planar_synth.rodrigues(np.array([rng.uniform(-0.067, 0.067), rng.uniform(-0.067, 0.067),
                                                rng.uniform(-0.3, 0.3)]))
        t = np.array([rng.uniform(-0.08, 0.08), rng.uniform(-0.05, 0.05), rng.uniform(2.1, 2.4)]) - turn @ CENTRE
        px = planar_synth.project(LONG, turn, t, TARGET)
        if np.all((px > 0) & (px < (1280, 720))):
            poses.append((turn, t))
    return poses


def partial(num_views, noise_px, seed):
    views = partial_synth.planar_views(num_views, seed)
    pixels = partial_synth.noisy([v.pixels for v in views], noise_px, seed)
    return lambda: _lumetra.run_planar_intrinsics(partial_synth.planar_payload(views, pixels))


def nearly_facing_stations(seed):
    """Stations whose views the planar calibration refuses (the board within 2.5° of
    facing the camera): the robot's translations fix the scale they leave free."""
    stations = handeye_synth.Stations("EyeInHand", 10, 0.3, 0.1, 0.5, seed, poses=rolled_about(10, 0.087, seed))
    return lambda: {"params": {"camera": {"intrinsics": _lumetra.run_single_cam_handeye(
        stations.payload(), handeye_synth.default_config())["camera"]["k"]}}}


UNFIXED = "calibration failed: invalid input: the {} views do not fix the focal length"
TURN = "turn the target 10\u201330\u00b0 between views"

FIT_CASES = [
    ("rolled facing views, exact", planar(rolled_about(6, 0.0, 1), planar_synth.TRUTH, 0.0),
     (UNFIXED.format(6) + " at all: " + TURN, None)),
    ("nearly facing views, 0.3 px", planar(rolled_about(8, 0.05, 1), planar_synth.TRUTH, 0.3),
     (UNFIXED.format(8), ": " + TURN)),
    ("long lens, far target, turned, 0.3 px", planar(long_lens(10, 0), LONG, 0.3),
     (UNFIXED.format(10), "(a long lens or a far target): bring it closer, or turn it further between views")),
    ("two poses copied, 0.3 px", planar(two_poses_copied(4), planar_synth.TRUTH, 0.3),
     ("calibration failed: insufficient data: need 3, got 2", None)),
    ("3 turned among 10, 0.3 px", planar(mixed(10, 3, 0), planar_synth.TRUTH, 0.3), (planar_synth.TRUTH, 0.02)),
    ("6 partial views, 0.3 px", partial(6, 0.3, 1), (partial_synth.CAMERA, 0.01)),
    ("hand-eye stations nearly facing, 0.3 px", nearly_facing_stations(1), (handeye_synth.CAMERA, 0.02)),
]


@pytest.mark.parametrize("case, run, expected", FIT_CASES, ids=[c[0] for c in FIT_CASES])
def test_the_fit_judges_what_the_views_fix(case, run, expected):
    first, second = expected
    if isinstance(first, dict):
        # Views that fix the camera: a camera within what 0.3 px of noise explains.
        k = run()["params"]["camera"]["intrinsics"]
        assert abs(k["fx"] / first["fx"] - 1) < second and abs(k["fy"] / first["fy"] - 1) < second
        return
    with pytest.raises(RuntimeError) as info:
        run()
    text = str(info.value)
    if second is None:
        assert text == first
    else:
        assert text.startswith(first) and text.endswith(second)

