"""Rig cameras whose images are not in step with the reference camera's: a camera whose
view k shows another scene than the reference camera's view k (two of its images
exchanged, or all of them in another order) is named, with the views where it can tell,
by every rig call; on a robot before the robot poses are blamed. A valid rig calibrates."""
import re

import numpy as np
import pytest

import _lumetra
from rig_handeye_synth import RigCell
from rig_handeye_synth import default_config as handeye_config
from rig_laser_synth import RigLaserCell, joint_config
from rig_synth import default_config, extrinsics_errors, make_rig

VIEWS = 8


def reordered(payload, camera, order):
    """The payload with camera `camera`'s image k (its corners and, in the joint call,
    its laser pixels) taken from its image order[k]."""
    views = payload["views"]
    out = []
    for view, source in zip(views, (views[j] for j in order)):
        obs = dict(view["obs"])
        for key in ("cameras", "laser_pixels"):
            if key in obs:
                obs[key] = list(obs[key])
                obs[key][camera] = source["obs"][key][camera]
        out.append({**view, "obs": obs})
    return {**payload, "views": out}


def swap(i, j):
    order = list(range(VIEWS))
    order[i], order[j] = j, i
    return order


SHIFTED = list(range(1, VIEWS)) + [0]  # each image one view late
EVERY_VIEW = np.ones((VIEWS, 3), dtype=bool)


def rig(cameras, coverage=None, noise_px=0.2):
    payload, _, _ = make_rig(cameras, VIEWS, noise_px, seed=3, coverage=coverage)
    return _lumetra.run_rig_extrinsics, payload, default_config()


def robot(mode):
    cell = RigCell(mode, num_cameras=2, num_views=VIEWS, noise_px=0.2, robot_rot_deg=0.05, robot_trans_mm=0.3,
                   seed=3, coverage=EVERY_VIEW[:, :2])
    return _lumetra.run_rig_handeye, cell.payload, handeye_config(mode)


def joint():
    cell = RigLaserCell("EyeInHand", num_cameras=2, num_views=VIEWS, noise_px=0.2, robot_rot_deg=0.05,
                        robot_trans_mm=0.3, seed=3, coverage=EVERY_VIEW[:, :2])
    return _lumetra.run_rig_handeye_laserline, cell.payload, joint_config("EyeInHand")


def pattern(text):
    """A message as a pattern: its text, with # standing for any figure."""
    return re.escape(text).replace(re.escape("#"), "[0-9.]+")


def out_of_order(c):
    return pattern(f"camera {c}: its pose disagrees with the rig's in most of the {VIEWS} views it shares with the "
                   f"reference camera (no rig pose of camera {c} fits more than # of them); its images look out of "
                   f"order: check that camera {c}'s images are in the same order as the reference camera's")


def swapped(c, i, j):
    return pattern(f"camera {c}, views {i} and {j}: its pose disagrees with the rig's by #°/# mm and #°/# mm (no rig "
                   f"pose of camera {c} fits them); check that camera {c}'s images are in the same order as the "
                   f"reference camera's, or leave those views out")


PREFIX = "calibration failed: numerical failure: rig extrinsics initialization failed: "


@pytest.mark.parametrize("setup, camera, order, expected", [
    (lambda: rig(2, EVERY_VIEW[:, :2]), 1, swap(3, 7), swapped(1, 3, 7)),
    # Camera 2 misses every third view (0, 3, 6): two of the views it saw exchanged.
    (lambda: rig(3), 2, swap(1, 4), swapped(2, 1, 4)),
    (lambda: rig(2, EVERY_VIEW[:, :2]), 1, SHIFTED, out_of_order(1)),
    (lambda: rig(3, EVERY_VIEW), 1, SHIFTED, out_of_order(1)),
    # On a robot the rig is checked first: the robot poses are right, and not blamed.
    (lambda: robot("EyeInHand"), 1, SHIFTED, out_of_order(1)),
    (lambda: robot("EyeToHand"), 1, swap(2, 5), swapped(1, 2, 5)),
    (joint, 1, swap(2, 5), swapped(1, 2, 5)),
    (joint, 1, SHIFTED, out_of_order(1)),
    (lambda: rig(2, EVERY_VIEW[:, :2], noise_px=1.0), 1, list(range(VIEWS)), None),
], ids=["stereo, two views swapped", "3 cameras, two views swapped", "stereo, out of order",
        "3 cameras, out of order", "robot in hand, out of order", "robot to hand, two views swapped",
        "joint, two views swapped", "joint, out of order", "valid stereo rig at 1 px"])
def test_a_camera_out_of_step_with_the_reference_is_named(setup, camera, order, expected):
    run, payload, config = setup()
    if expected is None:
        export = run(reordered(payload, camera, order), config)
        # 1 px of noise gives a mean pixel distance near 1.25 px; over eight views the
        # cameras' own calibrations leave camera 1's pose in the rig up to 3° and 40 mm off
        # (seeds 0–5), with this seed 1.6° and 5 mm.
        assert export["mean_reproj_error"] < 1.4
        assert all(rot < 3.0 and mm < 40.0 for rot, mm in extrinsics_errors(export, make_rig(2, VIEWS, 1.0, 3)[1]))
        return
    with pytest.raises(RuntimeError) as info:
        run(reordered(payload, camera, order), config)
    text = str(info.value)
    assert text.startswith(PREFIX), text
    assert re.fullmatch(expected, text[len(PREFIX):]), text


def test_the_reference_camera_out_of_step_is_named_as_such():
    """When every other camera disagrees with the reference camera at the same views, it is
    the reference camera's images that are out of step."""
    run, payload, config = rig(3, EVERY_VIEW)
    with pytest.raises(RuntimeError) as info:
        run(reordered(payload, 0, swap(3, 7)), config)
    assert re.search(r"^camera 0, views 3 and 7: every other camera's pose disagrees with the rig's there by .*"
                     r"check that camera 0's images are in the same order as the other cameras', or leave those "
                     r"views out$", str(info.value)[len(PREFIX):]), str(info.value)
