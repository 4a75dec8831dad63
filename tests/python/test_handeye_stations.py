"""The hand-eye calibrations over their stations, as Python sees them: no station anchors
the result (the order of the stations does not matter beyond the solver's stop rule),
robot poses in the wrong convention, or stations run in the wrong mounting mode, are
reported as such rather than as too little motion, and a station whose robot pose
disagrees with the others' is named, each measured against the noise its own view
carries."""
import re

import numpy as np
import pytest

import _lumetra
from handeye_synth import CAMERA, Stations, from_iso3, robot_poses_inverted, robot_poses_shifted, robot_poses_swapped
from handeye_synth import robot_poses_turned
from handeye_synth import rot_err_deg, trans_err_mm
from handeye_synth import default_config as single_config
from rig_handeye_synth import FIELDS, RigCell
from rig_handeye_synth import default_config as rig_config
from planar_synth import grid
from rig_laser_synth import RigLaserCell, joint_config
from rig_synth import Rig
from station_layouts import keep_seen, partial_layout, station_distances, station_layout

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


ANY = object()  # a figure that must be there, of any size


def named(text):
    """{view: (degrees, millimetres)} that a message names (a figure it does not give is
    None), empty when it names none."""
    m = re.search(r": views? ([0-9, and]+): (?:its|their) robot poses? disagrees? with the other stations' by "
                  r"(.+) \(no hand-eye transform fits (?:it|them)\)", text)
    if not m:
        return {}
    views = [int(v) for v in re.findall(r"[0-9]+", m.group(1))]
    # One station: "9.8°", "204 mm" or "9.8° and 36 mm"; several: "…, 20.0°/150 mm and 4.0°".
    items = [m.group(2)] if len(views) == 1 else re.split(r", | and ", m.group(2))
    figures = []
    for item in items:
        deg, mm = re.search(r"([0-9.]+)°", item), re.search(r"([0-9]+) mm", item)
        figures.append((float(deg.group(1)) if deg else None, float(mm.group(1)) if mm else None))
    return dict(zip(views, figures))


def assert_named(text, expected, case=""):
    """The message names exactly the views of `expected` {view: (degrees, millimetres)}:
    a figure expected None must be absent, ANY present, a number within 0.5° (the turn,
    within the pose noise of the pairs) or 5 mm (the distance the station moves the
    fixed frame)."""
    got = named(text)
    assert sorted(got) == sorted(expected), (case, text)
    for view, want in expected.items():
        for g, w, tolerance in zip(got[view], want, (0.5, 5.0)):
            assert (g is None) == (w is None), (case, text)
            if w is not None and w is not ANY:
                assert abs(g - w) < tolerance, (case, text)


def shift_stations(payload, shifts):
    """The payload with each station's robot pose moved: {view: millimetres}, each along
    its own direction in the base frame."""
    return robot_poses_shifted(payload, {k: np.array([np.cos(k), np.sin(k), 0.3]) / np.hypot(1.0, 0.3) * mm / 1000
                                         for k, mm in shifts.items()})


FAULTS = [
    ("view 4 turned 10°", lambda p: turn_stations(p, {4: 10.0}), {4: (10.0, None)}),
    ("view 4 turned 30°", lambda p: turn_stations(p, {4: 30.0}), {4: (30.0, None)}),
    ("view 1 turned 90°", lambda p: turn_stations(p, {1: 90.0}), {1: (90.0, None)}),
    ("views 2 and 6 turned", lambda p: turn_stations(p, {2: 30.0, 6: 10.0}), {2: (30.0, None), 6: (10.0, None)}),
    ("view 5 moved 60 mm", lambda p: shift_stations(p, {5: 60.0}), {5: (None, 60.0)}),
    ("views 3 and 4 swapped", lambda p: robot_poses_swapped(p, 3), {3: (ANY, ANY), 4: (ANY, ANY)}),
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
        assert_named(text, expected, case)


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


# ---------------------------------------------------------------------------------
# Robots taught in rasters of pure translations


def raster_stations(mode, shared, others=2, turns=None, noise=(0.1, 0.5, 0.3), seed=0, layout="shared"):
    """Stations of which `shared` share one orientation on a raster (station_layouts),
    with `others` turned stations, as a Stations cell."""
    poses = station_layout(layout, shared + others, np.random.default_rng(seed), grid().mean(axis=0), shared=shared,
                           turns=turns)
    rot, trans, px = noise
    return Stations(mode=mode, num_views=shared + others, noise_px=px, robot_rot_deg=rot, robot_trans_mm=trans,
                    seed=seed, poses=poses)


def swap_distance(stations, k):
    """How far the swap of views k and k + 1 moves each station's prediction: the
    distance between their robot positions, in millimetres."""
    return 1000 * float(np.linalg.norm(stations.true_robot[k][1] - stations.true_robot[k + 1][1]))


EXACT = (0.0, 0.0, 0.0)
TWO_TURNS = [((1, 0, 0), 20.0), ((0, 1, 0), 25.0)]
RASTER_CASES = [
    # Each of the two turned stations alone carries a rotation axis: nothing the others
    # agree on measures it, and exact data comes back exact.
    ("exact, 4 sharing an orientation", dict(shared=4, turns=TWO_TURNS, noise=EXACT), None),
    ("exact, 6 sharing an orientation", dict(shared=6, turns=TWO_TURNS, noise=EXACT), None),
    ("robot noise, 6 of 8 sharing", dict(shared=6, noise=(0.5, 2.0, 0.5)), None),
    ("robot noise, 17 of 20 sharing", dict(shared=17, others=3), None),
    ("robot noise, 26 of 29 sharing", dict(shared=26, others=3, noise=(1.0, 3.0, 0.5)), None),
    ("a wrist flip among 7", dict(shared=0, others=7, layout="flip", noise=(0.5, 2.0, 0.5)), None),
    ("neighbours of the raster swapped", dict(shared=8), "swap"),
    ("a raster station moved 60 mm", dict(shared=8), "shift"),
    ("a raster station turned 10°", dict(shared=8), "turn"),
]


@pytest.mark.parametrize("mode", ["EyeInHand", "EyeToHand"])
@pytest.mark.parametrize("case, cell, fault", RASTER_CASES, ids=[c[0] for c in RASTER_CASES])
def test_rasters_of_translations(mode, case, cell, fault):
    for seed in range(3):
        stations = raster_stations(mode, seed=seed, **cell)
        payload, config = stations.payload(), single_config(mode)
        if fault is None and cell.get("noise") == EXACT:
            errors = stations.errors(_lumetra.run_single_cam_handeye(payload, config))
            assert errors["handeye_rot_deg"] < 1e-3 and errors["handeye_trans_mm"] < 1e-2, (case, seed, errors)
            continue
        if fault is None:
            # Robot noise can leave too little motion to determine the transform (a
            # message of its own); it never makes a station stand out.
            try:
                _lumetra.run_single_cam_handeye(payload, config)
            except RuntimeError as e:
                assert not named(str(e)), (case, seed, str(e))
            continue
        k = 3
        faulty, expected = {
            "swap": (robot_poses_swapped(payload, k), {k: (None, swap_distance(stations, k)),
                                                        k + 1: (None, swap_distance(stations, k))}),
            "shift": (shift_stations(payload, {k: 60.0}), {k: (None, 60.0)}),
            "turn": (turn_stations(payload, {k: 10.0}), {k: (10.0, None)}),
        }[fault]
        with pytest.raises(RuntimeError) as info:
            _lumetra.run_single_cam_handeye(faulty, config)
        assert_named(str(info.value), expected, (case, seed))


# ---------------------------------------------------------------------------------
# Each station against the noise its own view carries


def two_far(n):
    """n − 2 stations 0.3–0.7 m from the target, then two 2.0–2.5 m from it."""
    return [((0.3, 0.7), n - 2), ((2.0, 2.5), 2)]


def blurred(n, px, views=2):
    """Pixel noise per view: the first `views` ten times as noisy as the others."""
    return [10 * px] * views + [px] * (n - views)


# The cameras of each cell with their poses in the rig, for stations that see part of the
# target in a corner of the image (station_layouts.partial_layout).
CELL_CAMERAS = {"single": [(CAMERA, (np.eye(3), np.zeros(3)))],
                "rig": list(zip(Rig(3).cameras, Rig(3).cam_se3_rig)),
                "joint": list(zip(Rig(2).cameras, Rig(2).cam_se3_rig))}


def spread_cell(cell, mode, seed, spread=None, px=0.5, n=12, partial=()):
    """(run, payload, config) of 12 stations whose observers stand at distances drawn from
    `spread` (station_layouts.station_distances; None: about 0.6 m, 0.7 m for rigs), with
    pixel noise `px` (one per view, or one for all) and robot poses off by 0.1° and
    0.5 mm. The `partial` stations see only 12–20 of the target's corners, in a corner of
    the image (of every camera that sees the target there)."""
    rng = np.random.default_rng(seed + 300)
    poses = None if spread is None else station_layout("distances", n, rng, grid().mean(axis=0),
                                                       distances=station_distances(spread, n, rng))
    if partial:
        poses = partial_layout(n, partial, CELL_CAMERAS[cell], rng, 0.6 if cell == "single" else 0.7)
    if cell == "single":
        stations = Stations(mode=mode, num_views=n, noise_px=px, seed=seed, poses=poses)
        return _lumetra.run_single_cam_handeye, keep_seen(stations.payload(), partial), single_config(mode)
    if cell == "rig":
        rig_cell = RigCell(mode, num_cameras=3, num_views=n, noise_px=px, robot_rot_deg=0.1, robot_trans_mm=0.5,
                           seed=seed, poses=poses)
        return _lumetra.run_rig_handeye, keep_seen(rig_cell.payload, partial), rig_config(mode)
    laser_cell = RigLaserCell(mode, num_cameras=2, num_views=n, noise_px=px, robot_rot_deg=0.1, robot_trans_mm=0.5,
                              seed=seed, poses=poses)
    return _lumetra.run_rig_handeye_laserline, keep_seen(laser_cell.payload, partial), joint_config(mode)


OWN_NOISE_CASES = [
    # A far view fixes its tilt, and with it where it puts the target, by degrees and
    # centimetres; a blurred one ten times less well than the others: neither is named
    # for it.
    ("distances spread 8 : 1", dict(spread=("log", 0.3, 2.5)), None, {}),
    ("two far among near", dict(spread=two_far(12)), None, {}),
    ("two views ten times as noisy", dict(px=blurred(12, 0.5)), None, {}),
    # A fault far beyond a station's own noise still stands out, alone.
    ("a near station turned 3° among two far", dict(spread=two_far(12), px=0.3), (3, 3.0), {3: (3.0, None)}),
    ("a blurred station turned 15°", dict(px=blurred(12, 0.3)), (1, 15.0), {1: (ANY, None)}),
]


@pytest.mark.parametrize("cell", ["single", "rig", "joint"])
@pytest.mark.parametrize("mode", ["EyeInHand", "EyeToHand"])
@pytest.mark.parametrize("case, layout, turn, expected", OWN_NOISE_CASES, ids=[c[0] for c in OWN_NOISE_CASES])
def test_each_station_against_its_own_noise(cell, mode, case, layout, turn, expected):
    for seed in range(3):
        run, payload, config = spread_cell(cell, mode, seed, **layout)
        if turn:
            payload = turn_stations(payload, {turn[0]: turn[1]})
        try:
            run(payload, config)
            text = ""
        except RuntimeError as e:
            # Other refusals are not this test's (a far view's laser line can miss the
            # target); a named station is.
            text = str(e)
        if expected:
            assert_named(text, expected, (case, seed))
        else:
            assert not named(text), (case, seed, text)


@pytest.mark.parametrize("cell", ["single", "rig", "joint"])
@pytest.mark.parametrize("mode", ["EyeInHand", "EyeToHand"])
def test_a_station_seeing_part_of_the_target(cell, mode):
    """A view of 12–20 corners in a corner of the image, through a camera whose
    calibration only that view reaches there, fixes its tilt by degrees, but its turn
    about the line of sight and where it puts the target in the image far better. It is
    not named for its own noise; turned by 10°, it is, the turn standing out along the
    directions its view fixes well."""
    for seed in (4, 13, 15):
        run, payload, config = spread_cell(cell, mode, seed, partial=(1,), px=0.2)
        try:
            run(payload, config)
            text = ""
        except RuntimeError as e:
            text = str(e)
        assert not named(text), (seed, text)
        with pytest.raises(RuntimeError) as info:
            run(turn_stations(payload, {1: 10.0}), config)
        assert_named(str(info.value), {1: (ANY, None)}, seed)
