"""No absurd success. Robot translations in another unit than the target's points are
refused by their factor before any refinement can bend the camera to them, naming
millimetres against metres where the factor is a thousand; and no calibration returns a
result whose camera misses its pixels by more than 50 px: it is refused naming the stage
and, where the stage can tell, the view that carries the error or the robot poses."""
import re

import numpy as np
import pytest

import _lumetra
from handeye_synth import Stations, robot_poses_shifted, robot_translations_scaled
from handeye_synth import default_config as single_config
from planar_synth import default_config as planar_config
from planar_synth import grid, make_scene, to_payload
from rig_handeye_synth import RigCell
from rig_handeye_synth import default_config as rig_config
from rig_laser_synth import RigLaserCell, joint_config
from station_layouts import first_in_view, wrist_layout

LINEAR = {"EyeInHand": "linear hand-eye estimation failed", "EyeToHand": "linear gripper->target estimation failed"}
MILLIMETRES = ": " + re.escape("they look like millimetres where the target's points are in metres; give both in one "
                               "unit")
METRES = ": " + re.escape("they look like metres where the target's points are in millimetres; give both in one unit")
BEYOND_NOISE = ", " + re.escape("beyond what pose noise explains; the robot's translations and the target's points "
                                "must be in one unit (check the robot's unit and the target's point spacing)")


def scale_message(mode, tail):
    """The scale check's message, its factor and the factor's deviation (percent) as groups."""
    return (r"calibration failed: numerical failure: " + re.escape(LINEAR[mode]) + r": the robot's translations are "
            r"([0-9.]+) times as long as the motions the images show \(±([0-9.]+) %\)" + tail)


# Small cells whose pixels alone fix the camera exactly: exact pixels, robot poses off by
# 0.1° / 0.5 mm per axis.
def single(mode):
    s = Stations(mode=mode, num_views=8, noise_px=0.0, robot_rot_deg=0.1, robot_trans_mm=0.5, seed=3)
    return _lumetra.run_single_cam_handeye, s.payload(), single_config(mode)


def rig(mode):
    cell = RigCell(mode, num_cameras=2, num_views=8, noise_px=0.0, robot_rot_deg=0.1, robot_trans_mm=0.5, seed=3)
    return _lumetra.run_rig_handeye, cell.payload, rig_config(mode)


def joint(mode):
    cell = RigLaserCell(mode, num_cameras=2, num_views=8, noise_px=0.0, robot_rot_deg=0.1, robot_trans_mm=0.5,
                        seed=3)
    return _lumetra.run_rig_handeye_laserline, cell.payload, joint_config(mode)


def scaled(make, mode, factor):
    run, payload, config = make(mode)
    return run, robot_translations_scaled(payload, factor), config


def planar_view_pushed():
    target, views = make_scene(12, seed=0)
    pixels = [px for _, _, px in views]
    pixels[3] = pixels[3] * 1e7
    return _lumetra.run_planar_intrinsics, to_payload(target, pixels), planar_config()


def rig_base_far():
    # A robot base 1e15 m away leaves the robot's translations with a resolution of
    # 0.125 m: the hand-eye refinement ends thousands of pixels off.
    run, payload, config = rig("EyeInHand")
    return run, robot_poses_shifted(payload, {k: np.full(3, 1e15) for k in range(len(payload["views"]))}), config


@pytest.mark.parametrize("case, expected", [
    ((single, "EyeInHand", 1000.0), scale_message("EyeInHand", MILLIMETRES)),
    ((rig, "EyeToHand", 1000.0), scale_message("EyeToHand", MILLIMETRES)),
    ((joint, "EyeInHand", 1000.0), scale_message("EyeInHand", MILLIMETRES)),
    ((single, "EyeToHand", 1e-3), scale_message("EyeToHand", METRES)),
    ((rig, "EyeInHand", 1e-3), scale_message("EyeInHand", METRES)),
    ((joint, "EyeToHand", 1e-3), scale_message("EyeToHand", METRES)),
    ((single, "EyeInHand", 1.1), scale_message("EyeInHand", BEYOND_NOISE)),
    ((rig, "EyeToHand", 1.1), scale_message("EyeToHand", BEYOND_NOISE)),
    ((joint, "EyeInHand", 1.1), scale_message("EyeInHand", BEYOND_NOISE)),
    (rig_base_far, r"calibration failed: numerical failure: rig hand-eye refinement diverged for [12] of 2 cameras "
                   r"\(camera [01]: [0-9.]+ px.*\), beyond the 50 px a calibration may leave; .*the cameras fit their "
                   r"own views to 0\.0[0-9]{2} px, the robot poses do not: check the robot poses \(base_se3_gripper, "
                   r"translations in the unit of the target's points\) and handeye_mode"),
    (planar_view_pushed, r"calibration failed: numerical failure: planar intrinsics refinement diverged for 1 of 1 "
                         r"cameras \(camera 0: [0-9.]+ px\), beyond the 50 px a calibration may leave; view 3 carries "
                         r"[0-9.]+ % of the error \(its mean [0-9.]+ px\): check that view's detections"),
], ids=["single-x1000", "rig-x1000", "joint-x1000", "single-x1/1000", "rig-x1/1000", "joint-x1/1000",
        "single-x1.1", "rig-x1.1", "joint-x1.1", "rig-camera-beyond-50px", "planar-view-beyond-50px"])
def test_absurd_data_is_refused_saying_what_is_wrong(case, expected):
    run, payload, config = scaled(*case) if isinstance(case, tuple) else case()
    with pytest.raises(RuntimeError) as info:
        run(payload, config)
    message = re.fullmatch(expected, str(info.value))
    assert message, str(info.value)
    if isinstance(case, tuple):
        # The factor the message gives is the one applied, within the noise it states.
        factor, deviation = float(message.group(1)), float(message.group(2)) / 100
        assert abs(factor / case[2] - 1) <= 3 * deviation + 5e-4, str(info.value)


# Stations that only turn the robot's wrist (station_layouts.wrist_layout): every robot
# motion turns about one point, and robot translations scaled by any factor are the same
# turns about another point, which the hand-eye (and target) translations take up. Such
# stations cannot tell the robot's unit: the scale check says nothing of them and they
# calibrate, beside the refusals above of the same factors on stations that move the
# robot. Exact robot poses (one cell with a robot's noise); each fixture was refused as
# a unit error before, with factors from 0.0003 to 0.8.
def wrist(kind, mode, num_views, noise_px, seed, robot=(0.0, 0.0)):
    centre = grid().mean(axis=0)

    def draw(rng):
        poses = wrist_layout(num_views, rng, centre, 0.6 if kind == "single" else 0.7)
        if kind == "single":
            stations = Stations(mode, num_views, noise_px, *robot, seed, poses=poses)
            return stations, stations, stations.pixels
        cell = (RigCell if kind == "rig" else RigLaserCell)(mode, 2, num_views, noise_px, robot_rot_deg=robot[0],
                                                            robot_trans_mm=robot[1], seed=seed, poses=poses)
        truth = cell if kind == "rig" else cell.cell
        return cell, truth, [px for row in truth.pixels for px in row]

    cell, truth, _ = first_in_view(draw, seed)
    if kind == "single":
        return _lumetra.run_single_cam_handeye, cell.payload(), single_config(mode), truth
    if kind == "rig":
        return _lumetra.run_rig_handeye, cell.payload, rig_config(mode), truth
    return _lumetra.run_rig_handeye_laserline, cell.payload, joint_config(mode), truth


@pytest.mark.parametrize("kind, mode, num_views, noise_px, seed, robot", [
    ("single", "EyeInHand", 8, 0.1, 0, (0.0, 0.0)),
    ("single", "EyeInHand", 10, 0.3, 1, (0.1, 0.5)),
    ("single", "EyeToHand", 10, 0.3, 2, (0.0, 0.0)),
    ("rig", "EyeInHand", 8, 0.1, 0, (0.0, 0.0)),
    ("rig", "EyeToHand", 12, 0.2, 8, (0.0, 0.0)),
    ("joint", "EyeInHand", 8, 0.1, 0, (0.0, 0.0)),
    ("joint", "EyeToHand", 12, 0.2, 8, (0.0, 0.0)),
], ids=["single-EyeInHand", "single-EyeInHand-robot-noise", "single-EyeToHand", "rig-EyeInHand", "rig-EyeToHand",
        "joint-EyeInHand", "joint-EyeToHand"])
def test_wrist_turns_cannot_tell_the_robots_unit_and_calibrate(kind, mode, num_views, noise_px, seed, robot):
    run, payload, config, truth = wrist(kind, mode, num_views, noise_px, seed, robot)
    errors = truth.errors(run(payload, config))
    # Turns of up to 0.25 rad fix the hand-eye's translation to millimetres per 0.1 px.
    assert errors["handeye_rot_deg"] < 1.0 and errors["handeye_trans_mm"] < 30.0, errors
