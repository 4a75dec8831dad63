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
from planar_synth import make_scene, to_payload
from rig_handeye_synth import RigCell
from rig_handeye_synth import default_config as rig_config
from rig_laser_synth import RigLaserCell, joint_config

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
