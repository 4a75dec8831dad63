"""The hand-eye calibrations over their stations, as Python sees them: no station anchors
the result (the order of the stations does not matter beyond the solver's stop rule),
robot poses in the wrong convention, or stations run in the wrong mounting mode, are
reported as such rather than as too little motion, and a station whose robot pose
disagrees with the others' is named."""
import re

import numpy as np
import pytest

import _lumetra
from handeye_synth import Stations, from_iso3, robot_poses_inverted, robot_poses_swapped, robot_poses_turned
from handeye_synth import rot_err_deg, trans_err_mm
from handeye_synth import default_config as single_config
from rig_handeye_synth import FIELDS, RigCell
from rig_handeye_synth import default_config as rig_config
from rig_laser_synth import RigLaserCell, joint_config

SINGLE_FIELDS = {"EyeInHand": ("gripper_se3_camera", "base_se3_target"),
                 "EyeToHand": ("camera_se3_base", "gripper_se3_target")}
OTHER_MODE = {"EyeInHand": "EyeToHand", "EyeToHand": "EyeInHand"}
NO_PAIRS = ("no valid hand-eye motion pairs after filtering (poses too similar or rotation axes "
            "near-parallel)")
DISAGREE = ("robot and camera motions disagree (no single hand-eye transform relates them); check that the robot "
            "poses map the gripper frame into the base frame (base_se3_gripper, not its inverse) and that "
            "handeye_mode matches the mounting")
LINEAR = {"EyeInHand": "linear hand-eye estimation failed", "EyeToHand": "linear gripper->target estimation failed"}


# ---------------------------------------------------------------------------------
# No station anchors the result


def single(mode):
    s = Stations(mode=mode, num_views=15, noise_px=0.3, robot_rot_deg=0.1, robot_trans_mm=0.5, seed=2)
    return _lumetra.run_single_cam_handeye, s.payload(), single_config(mode), SINGLE_FIELDS[mode]


def rig(mode, sensor=None):
    cell = RigCell(mode, num_cameras=3, num_views=12, noise_px=0.2, robot_rot_deg=0.1, robot_trans_mm=0.5, seed=2,
                   scheimpflug=sensor is not None, tangential=sensor is None)
    return _lumetra.run_rig_handeye, cell.payload, rig_config(mode, sensor=sensor), FIELDS[mode]


def joint(mode):
    cell = RigLaserCell(mode, num_cameras=2, num_views=8, noise_px=0.2, robot_rot_deg=0.05, robot_trans_mm=0.3,
                        seed=2)
    return _lumetra.run_rig_handeye_laserline, cell.payload, joint_config(mode), FIELDS[mode]


def moves(a, b, fields):
    """(rotation deg, translation mm) between the hand-eye transforms, then the target
    poses, of two exports."""
    return [f(from_iso3(a[k]), from_iso3(b[k])) for k in fields for f in (rot_err_deg, trans_err_mm)]


# Where the solver stops (the cost changing by less than 1e-5 of itself) the weakest
# direction of these fits, the principal point against the turn of the camera, has a
# few thousandths of a degree left: over a lever of up to a metre, under a tenth of a
# millimetre. Solved further, the orders agree to 1e-9 (see the C++ problem tests).
# Holding the first station's correction moved these results by 0.1–0.4° and 1–4 mm.
MAX_ROT_DEG, MAX_TRANS_MM = 0.01, 0.15


@pytest.mark.parametrize("make, mode", [
    (single, "EyeInHand"), (single, "EyeToHand"),
    (rig, "EyeInHand"), (rig, "EyeToHand"),
    (lambda mode: rig(mode, {"kind": "Scheimpflug"}), "EyeToHand"),
    (joint, "EyeInHand"), (joint, "EyeToHand"),
], ids=["single-in-hand", "single-to-hand", "rig-in-hand", "rig-to-hand", "tilted-rig-to-hand", "joint-in-hand",
        "joint-to-hand"])
def test_station_order_moves_nothing_beyond_the_stop_rule(make, mode):
    run, payload, config, fields = make(mode)
    first = run(payload, config)
    views = payload["views"]
    for shift in (1, 3):
        other = run({**payload, "views": views[shift:] + views[:shift]}, config)
        he_rot, he_mm, tg_rot, tg_mm = moves(first, other, fields)
        assert he_rot < MAX_ROT_DEG and tg_rot < MAX_ROT_DEG, (shift, he_rot, tg_rot)
        assert he_mm < MAX_TRANS_MM and tg_mm < MAX_TRANS_MM, (shift, he_mm, tg_mm)
        # The corrections travel with their stations.
        rotated = first["robot_deltas"][shift:] + first["robot_deltas"][:shift]
        assert all(max(abs(x - y) for x, y in zip(a, b)) < 1e-4 for a, b in zip(rotated, other["robot_deltas"]))


# ---------------------------------------------------------------------------------
# A wrong pose convention is named


def single_stations(mode, **kw):
    return Stations(mode=mode, num_views=12, noise_px=0.3, robot_rot_deg=0.1, robot_trans_mm=0.5, seed=6,
                    **kw).payload()


def rig_stations(mode):
    return RigCell(mode, num_cameras=2, num_views=10, noise_px=0.2, robot_rot_deg=0.1, robot_trans_mm=0.5,
                   seed=6).payload


@pytest.mark.parametrize("mode", ["EyeInHand", "EyeToHand"])
@pytest.mark.parametrize("case, run, stations, config, fault, message", [
    ("single, inverted robot poses", _lumetra.run_single_cam_handeye, single_stations, single_config,
     robot_poses_inverted, DISAGREE),
    ("single, other mode", _lumetra.run_single_cam_handeye, single_stations, single_config, "other mode", DISAGREE),
    ("rig, inverted robot poses", _lumetra.run_rig_handeye, rig_stations, rig_config, robot_poses_inverted, DISAGREE),
    ("rig, other mode", _lumetra.run_rig_handeye, rig_stations, rig_config, "other mode", DISAGREE),
    # Motions about one axis fit some transform whichever way round the poses are: the
    # rotation about that axis is what is missing, and the message says so.
    ("single axis", _lumetra.run_single_cam_handeye, lambda m: single_stations(m, single_axis=True), single_config,
     None, NO_PAIRS),
    ("single axis, inverted robot poses", _lumetra.run_single_cam_handeye,
     lambda m: single_stations(m, single_axis=True), single_config, robot_poses_inverted, NO_PAIRS),
], ids=lambda v: v if isinstance(v, str) and len(v) < 40 else None)
def test_wrong_convention_is_named(mode, case, run, stations, config, fault, message):
    payload = stations(mode)
    run_mode = OTHER_MODE[mode] if fault == "other mode" else mode
    if callable(fault):
        payload = fault(payload)
    with pytest.raises(RuntimeError) as info:
        run(payload, config(run_mode))
    assert str(info.value) == f"calibration failed: numerical failure: {LINEAR[run_mode]}: {message}", case


def test_the_joint_pipeline_names_it_too():
    cell = RigLaserCell("EyeInHand", num_cameras=2, num_views=8, noise_px=0.2, robot_rot_deg=0.05,
                        robot_trans_mm=0.3, seed=2)
    with pytest.raises(RuntimeError) as info:
        _lumetra.run_rig_handeye_laserline(robot_poses_inverted(cell.payload), joint_config("EyeInHand"))
    assert str(info.value).endswith(DISAGREE)


@pytest.mark.parametrize("mode", ["EyeInHand", "EyeToHand"])
def test_noisy_robots_and_few_stations_are_not_taken_for_a_wrong_convention(mode):
    """Robot poses 0.5° and 2 mm off per axis, 0.5 px, five stations: far noisier than
    a real robot, and still no disagreement (median residuals stay below 2°, the rule
    asks for 5°)."""
    for seed in range(4):
        stations = Stations(mode=mode, num_views=5, noise_px=0.5, robot_rot_deg=0.5, robot_trans_mm=2.0, seed=seed)
        _lumetra.run_single_cam_handeye(stations.payload(), single_config(mode))


# ---------------------------------------------------------------------------------
# A station whose robot pose disagrees with the others' is named


def turn_stations(payload, turns):
    """The payload with each station's robot pose turned at the flange: {view: degrees}."""
    axes = {k: np.array([0.6, -0.3, 0.74]) if k % 2 else np.array([-0.2, 0.9, 0.4]) for k in turns}
    return robot_poses_turned(payload, {k: axes[k] / np.linalg.norm(axes[k]) * np.radians(degrees)
                                        for k, degrees in turns.items()})


def named(text):
    """{view: degrees} that a message names, empty when it names none."""
    m = re.search(r": views? ([0-9, and]+): (?:its|their) robot poses? disagrees? with the other stations' by "
                  r"([0-9.°, and]+) \(no hand-eye transform fits (?:it|them)\)", text)
    if not m:
        return {}
    views = [int(v) for v in re.findall(r"[0-9]+", m.group(1))]
    degrees = [float(d) for d in re.findall(r"([0-9.]+)°", m.group(2))]
    return dict(zip(views, degrees))


FAULTS = [
    ("view 4 turned 10°", lambda p: turn_stations(p, {4: 10.0}), {4: 10.0}),
    ("view 4 turned 30°", lambda p: turn_stations(p, {4: 30.0}), {4: 30.0}),
    ("view 1 turned 90°", lambda p: turn_stations(p, {1: 90.0}), {1: 90.0}),
    ("views 2 and 6 turned", lambda p: turn_stations(p, {2: 30.0, 6: 10.0}), {2: 30.0, 6: 10.0}),
    ("views 3 and 4 swapped", lambda p: robot_poses_swapped(p, 3), {3: None, 4: None}),
]


@pytest.mark.parametrize("make, mode", [
    (single, "EyeInHand"), (single, "EyeToHand"), (rig, "EyeInHand"), (rig, "EyeToHand"),
    (lambda mode: rig(mode, {"kind": "Scheimpflug"}), "EyeToHand"), (joint, "EyeInHand"), (joint, "EyeToHand"),
], ids=["single-in-hand", "single-to-hand", "rig-in-hand", "rig-to-hand", "tilted-rig-to-hand", "joint-in-hand",
        "joint-to-hand"])
def test_a_station_that_disagrees_is_named(make, mode):
    run, payload, config, _ = make(mode)
    for case, fault, expected in FAULTS:
        with pytest.raises(RuntimeError) as info:
            run(fault(payload), config)
        text = str(info.value)
        assert text.startswith(f"calibration failed: numerical failure: {LINEAR[mode]}: view"), (case, text)
        got = named(text)
        assert sorted(got) == sorted(expected), (case, text)
        for view, degrees in expected.items():
            if degrees is not None:
                # Every pair with the station misses by its turn, within the pose noise.
                assert abs(got[view] - degrees) < 0.5, (case, text)


def test_the_message_in_full():
    payload = single_stations("EyeInHand")
    with pytest.raises(RuntimeError) as info:
        _lumetra.run_single_cam_handeye(turn_stations(payload, {7: 10.0}), single_config("EyeInHand"))
    assert re.fullmatch(
        r"calibration failed: numerical failure: linear hand-eye estimation failed: view 7: its robot pose "
        r"disagrees with the other stations' by (9\.[5-9]|10\.[0-4])° \(no hand-eye transform fits it\); check "
        r"that station's robot pose and image, or leave it out", str(info.value)), str(info.value)
    # Left out, the other stations calibrate.
    views = payload["views"]
    _lumetra.run_single_cam_handeye({"views": views[:7] + views[8:]}, single_config("EyeInHand"))


@pytest.mark.parametrize("mode", ["EyeInHand", "EyeToHand"])
@pytest.mark.parametrize("cell, stations", [("single", 6), ("single", 12), ("single", 40), ("rig", 6),
                                            ("rig", 12)])
def test_robot_noise_on_every_station_names_none(cell, stations, mode):
    """Robot poses 1° and 3 mm off per axis on every station, 0.5 px: far noisier than
    a real robot, and no station stands out of that noise."""
    for seed in range(3):
        if cell == "single":
            run, config = _lumetra.run_single_cam_handeye, single_config(mode)
            payload = Stations(mode=mode, num_views=stations, noise_px=0.5, robot_rot_deg=1.0, robot_trans_mm=3.0,
                               seed=seed).payload()
        else:
            run, config = _lumetra.run_rig_handeye, rig_config(mode)
            payload = RigCell(mode, num_cameras=3, num_views=stations, noise_px=0.5, robot_rot_deg=1.0,
                              robot_trans_mm=3.0, seed=seed).payload
        try:
            run(payload, config)
        except RuntimeError as e:
            assert not named(str(e)), str(e)
