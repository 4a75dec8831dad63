"""`run_rig_handeye` end to end: the export's shape and its read-back, recovery of known
rigs on a robot in both mounting modes and both sensor kinds, what the hand-eye stage
holds and frees, the per-view rig poses along the chain, and failures as Python sees
them."""
import copy
import math

import numpy as np
import pytest

import _lumetra
import _lumetra_testing as t
from handeye_synth import compose, from_iso3, inverse, se3_exp
from rig_handeye_synth import FIELDS, RigCell, default_config, truth_seeds

run = _lumetra.run_rig_handeye

NOISE = 0.2  # px: a mean pixel distance of 0.2·√(π/2) ≈ 0.25 px
MODES = ["EyeInHand", "EyeToHand"]
SCHEIMPFLUG = {"kind": "Scheimpflug"}
# How far a turn of the rig moves what the hand-eye translation measures: in the hand
# the rig is located by a target about 0.7 m away; standing still it is about 1 m from
# the robot base.
LEVER_M = {"EyeInHand": 0.75, "EyeToHand": 1.0}


def principal_point_deg(export, rig, camera):
    """The turn of a camera (degrees) that its principal-point error mimics."""
    k, truth = export["cameras"][camera]["k"], rig.cameras[camera]
    return math.degrees(math.hypot((k["cx"] - truth["cx"]) / k["fx"], (k["cy"] - truth["cy"]) / k["fy"]))


@pytest.fixture(scope="module")
def pinhole():
    cell = RigCell("EyeInHand", num_cameras=3, num_views=15, noise_px=NOISE, robot_rot_deg=0.05, robot_trans_mm=0.2,
                   seed=4)
    return cell, run(cell.payload, default_config("EyeInHand"))


@pytest.fixture(scope="module")
def tilted():
    cell = RigCell("EyeToHand", num_cameras=2, num_views=12, noise_px=NOISE, robot_rot_deg=0.05, robot_trans_mm=0.2,
                   seed=5, scheimpflug=True, tangential=False)
    return cell, run(cell.payload, default_config("EyeToHand", sensor=SCHEIMPFLUG))


def test_export_shape(pinhole):
    cell, ex = pinhole
    assert list(ex) == ["kind", "cameras", "sensors", "cam_se3_rig", "rig_se3_target", "handeye_mode",
                        "gripper_se3_rig", "rig_se3_base", "base_se3_target", "gripper_se3_target", "robot_deltas",
                        "mean_reproj_error", "per_cam_reproj_errors", "per_feature_residuals"]
    assert ex["kind"] == "rig_handeye"
    assert ex["handeye_mode"] == "EyeInHand"
    assert ex["sensors"] is None
    assert ex["rig_se3_base"] is None and ex["gripper_se3_target"] is None
    assert isinstance(ex["gripper_se3_rig"]["rotation"], tuple) and isinstance(ex["base_se3_target"]["translation"], tuple)
    assert len(ex["cameras"]) == 3 and all(c["sensor"] is None for c in ex["cameras"])
    assert len(ex["cam_se3_rig"]) == 3 and len(ex["rig_se3_target"]) == 15
    assert ex["cam_se3_rig"][0] == {"rotation": (0.0, 0.0, 0.0, 1.0), "translation": (0.0, 0.0, 0.0)}
    # One correction per view, none held: the first view's is a correction like the others.
    assert isinstance(ex["robot_deltas"], list) and len(ex["robot_deltas"]) == 15
    assert all(isinstance(d, tuple) and len(d) == 6 for d in ex["robot_deltas"])
    assert all(any(x != 0.0 for x in d) for d in ex["robot_deltas"])
    assert isinstance(ex["per_cam_reproj_errors"], list) and len(ex["per_cam_reproj_errors"]) == 3

    res = ex["per_feature_residuals"]
    assert list(res) == ["target", "target_hist_per_camera"]
    views = cell.payload["views"]
    n_points = sum(len(s["points_3d"]) for v in views for s in v["obs"]["cameras"] if s is not None)
    assert len(res["target"]) == n_points
    hist = res["target_hist_per_camera"]
    assert len(hist) == 3 and sum(h["count"] for h in hist) == n_points


def test_scheimpflug_export_carries_the_tilts_apart(tilted):
    _, ex = tilted
    assert ex["handeye_mode"] == "EyeToHand"
    assert ex["gripper_se3_rig"] is None and ex["base_se3_target"] is None
    assert ex["rig_se3_base"] is not None and ex["gripper_se3_target"] is not None
    assert len(ex["sensors"]) == 2 and all(list(s) == ["tilt_x", "tilt_y"] for s in ex["sensors"])
    assert all(c["sensor"] is None for c in ex["cameras"])
    # The residuals are seen through the tilts: they match the solve's own statistics.
    hist = ex["per_feature_residuals"]["target_hist_per_camera"]
    for h, mean in zip(hist, ex["per_cam_reproj_errors"]):
        assert h["mean"] == pytest.approx(mean, rel=1e-9)


@pytest.mark.parametrize("which", ["pinhole", "tilted"])
def test_export_reads_back_through_its_own_reader_unchanged(which, request):
    _, ex = request.getfixturevalue(which)
    assert t.library_record("RigHandeyeExport", ex) == ex
    up = t.rig_upstream_calibration(ex, ex["rig_se3_target"])
    assert up["intrinsics"] == [c["k"] for c in ex["cameras"]]
    assert up["distortion"] == [c["dist"] for c in ex["cameras"]]
    expected = ex["sensors"] if ex["sensors"] is not None else [{"tilt_x": 0.0, "tilt_y": 0.0}] * len(ex["cameras"])
    assert up["sensors"] == expected
    assert up["cam_se3_rig"] == ex["cam_se3_rig"] and up["rig_se3_target"] == ex["rig_se3_target"]


def test_rig_poses_follow_the_chain_with_the_corrected_robot_poses(pinhole):
    cell, ex = pinhole
    h, target = from_iso3(ex["gripper_se3_rig"]), from_iso3(ex["base_se3_target"])
    for v, (pose, delta) in enumerate(zip(ex["rig_se3_target"], ex["robot_deltas"])):
        b = compose(se3_exp(delta), cell.robot[v])
        expected = compose(compose(inverse(h), inverse(b)), target)
        got = from_iso3(pose)
        assert np.abs(got[0] - expected[0]).max() < 1e-9 and np.abs(got[1] - expected[1]).max() < 1e-9


# ---------------------------------------------------------------------------------
# Accuracy on synthetic truth


@pytest.mark.parametrize("mode", MODES)
def test_exact_cell_is_recovered_exactly(mode):
    cell = RigCell(mode, num_cameras=2, num_views=10, noise_px=0.0, seed=7)
    ex = run(cell.payload, default_config(mode))
    e = cell.errors(ex)
    assert e["handeye_rot_deg"] < 1e-3 and e["target_rot_deg"] < 1e-3, e
    assert e["handeye_trans_mm"] < 1e-2 and e["target_trans_mm"] < 1e-2, e
    assert max(e["cam_rot_deg"]) < 1e-3 and max(e["cam_trans_mm"]) < 1e-2, e


@pytest.mark.parametrize("sensor", [None, SCHEIMPFLUG], ids=["pinhole", "scheimpflug"])
@pytest.mark.parametrize("mode", MODES)
def test_noisy_cells_are_recovered_within_the_noise(mode, sensor):
    """0.2 px and 0.05° / 0.2 mm of robot noise, corrections on, 2 to 4 cameras.

    The rig frame is camera 0's, so a principal-point error of camera 0 (a shift Δc
    looks like a turn by Δc/f) turns the whole rig: the hand-eye rotation error is that
    turn to about a tenth of a degree, and its translation follows over the lever arm.
    Each camera's pose in the rig is off by its own and camera 0's turn. The target
    pose, seen from every station, is pinned far tighter. A wrong chain, sign or mode
    gives degrees and centimetres."""
    tilted = sensor is not None
    for seed, (cameras, views) in enumerate([(2, 12), (3, 13), (4, 15)]):
        cell = RigCell(mode, num_cameras=cameras, num_views=views, noise_px=NOISE, robot_rot_deg=0.05,
                       robot_trans_mm=0.2, seed=seed, scheimpflug=tilted, tangential=not tilted)
        ex = run(cell.payload, default_config(mode, sensor=sensor))
        e = cell.errors(ex)
        turn0 = principal_point_deg(ex, cell.rig, 0)
        assert e["handeye_rot_deg"] < turn0 + 0.2, (seed, turn0, e)
        assert e["handeye_trans_mm"] < 3.0 + math.radians(e["handeye_rot_deg"]) * LEVER_M[mode] * 1000, e
        assert e["target_rot_deg"] < 0.4 and e["target_trans_mm"] < 2.0, e
        for c in range(1, cameras):
            turn = principal_point_deg(ex, cell.rig, c) + turn0
            assert e["cam_rot_deg"][c] < turn + 0.1, (c, turn, e)
            assert e["cam_trans_mm"][c] < 3.0 + math.radians(turn) * 700, (c, turn, e)
        # The corrections take up the robot noise; what is left is the pixel noise.
        assert abs(ex["mean_reproj_error"] - NOISE * math.sqrt(math.pi / 2)) < 0.03


# Tilted two-camera cells, one per mode. The hand-eye rotation can be no better than
# camera 0's own turn, which its views determine only through the lens distortion (a
# small tilt is nearly a turn plus a principal-point shift). The bounds are the best
# fit of the same data under the default configuration, measured once by an
# independent least-squares fit started at the truth and run to convergence (each
# camera alone to its own optimum, the rig poses with the cameras held, then the
# hand-eye transform, target pose and robot corrections with the cameras and their rig
# poses held); a correct calibration lands within 10 % of it (plus 0.05° and 0.2 mm).
TILTED_CELLS = {
    # mode: (seed, hand-eye rotation deg, translation mm)
    "EyeInHand": (503, 0.309, 2.31),
    "EyeToHand": (500, 0.263, 4.76),
}


@pytest.mark.parametrize("mode", MODES)
def test_tilted_cells_reach_what_their_data_allow_from_either_start(mode):
    seed, best_rot, best_trans = TILTED_CELLS[mode]
    cell = RigCell(mode, num_cameras=2, num_views=15, noise_px=NOISE, robot_rot_deg=0.05, robot_trans_mm=0.2,
                   seed=seed, scheimpflug=True, tangential=False)
    auto = run(cell.payload, default_config(mode, sensor=SCHEIMPFLUG))
    config = default_config(mode, sensor=SCHEIMPFLUG)
    config["manual_init"] = truth_seeds(cell.rig)
    seeded = run(cell.payload, config)
    for ex in (auto, seeded):
        e = cell.errors(ex)
        assert e["handeye_rot_deg"] < 1.1 * best_rot + 0.05 and e["handeye_trans_mm"] < 1.1 * best_trans + 0.2, e
        assert all((c["dist"]["p1"], c["dist"]["p2"]) == (0.0, 0.0) for c in ex["cameras"])
    # Seeds at the truth end at the same optimum as the automatic start, not above it
    # (holding a target pose at its closed-form value left such seeds 0.05 px worse).
    assert seeded["mean_reproj_error"] < auto["mean_reproj_error"] + 1e-3


# ---------------------------------------------------------------------------------
# What the hand-eye stage holds and frees


@pytest.mark.parametrize("sensor", [None, SCHEIMPFLUG], ids=["pinhole", "scheimpflug"])
@pytest.mark.parametrize("mode", MODES)
def test_stage_holds_the_cameras_and_frees_only_what_it_is_told(mode, sensor):
    tilted = sensor is not None
    cell = RigCell(mode, num_cameras=3, num_views=10, noise_px=NOISE, robot_rot_deg=0.05, robot_trans_mm=0.2, seed=8,
                   scheimpflug=tilted, tangential=not tilted)
    held = run(cell.payload, default_config(mode, sensor=sensor, reference=1))
    freed = run(cell.payload, default_config(mode, sensor=sensor, reference=1, refine_cam_se3_rig=True,
                                             refine_scheimpflug=True if tilted else None))
    # The earlier stages are the same in both runs; the hand-eye stage holds every
    # camera's nine parameters whatever it frees.
    assert freed["cameras"] == held["cameras"]
    # Only the non-reference cameras move in the rig.
    for key in ("rotation", "translation"):
        assert freed["cam_se3_rig"][1][key] == pytest.approx(held["cam_se3_rig"][1][key], abs=1e-12)
    for c in (0, 2):
        assert freed["cam_se3_rig"][c]["translation"] != held["cam_se3_rig"][c]["translation"]
    if tilted:
        assert freed["sensors"] != held["sensors"]
    else:
        assert held["sensors"] is None and freed["sensors"] is None
    # Held camera poses are the rig bundle adjustment's, the same as the rig extrinsics
    # calibration gives on the same views.
    if not tilted:
        views = copy.deepcopy(cell.payload)
        for v in views["views"]:
            v["meta"] = None
        config = default_config(mode, reference=1)
        for key in ("handeye_init", "handeye_ba"):
            del config[key]
        rig = _lumetra.run_rig_extrinsics(views, config)
        assert rig["cameras"] == held["cameras"]
        for a, b in zip(rig["cam_se3_rig"], held["cam_se3_rig"]):
            assert np.allclose(a["rotation"], b["rotation"], atol=1e-12)
            assert np.allclose(a["translation"], b["translation"], atol=1e-12)


def test_without_robot_refinement_there_are_no_corrections(pinhole):
    cell, _ = pinhole
    ex = run(cell.payload, default_config("EyeInHand", refine_robot=False))
    assert ex["robot_deltas"] is None
    h, target = from_iso3(ex["gripper_se3_rig"]), from_iso3(ex["base_se3_target"])
    got = from_iso3(ex["rig_se3_target"][3])
    expected = compose(compose(inverse(h), inverse(cell.robot[3])), target)
    assert np.abs(got[0] - expected[0]).max() < 1e-9 and np.abs(got[1] - expected[1]).max() < 1e-9


def test_default_configuration_refines_robot_poses(pinhole):
    cell, _ = pinhole
    ex = run(cell.payload)
    assert ex["handeye_mode"] == "EyeInHand"
    assert ex["sensors"] is None
    assert len(ex["robot_deltas"]) == 15


# ---------------------------------------------------------------------------------
# Failures


def test_failures_as_python_sees_them(pinhole):
    cell, _ = pinhole
    payload = copy.deepcopy(cell.payload)
    payload["views"] = payload["views"][:2]
    with pytest.raises(ValueError, match=r"^invalid input: insufficient data: need 3, got 2$"):
        run(payload)

    config = default_config("EyeInHand", sensor={"kind": "Scheimpflug", "distortion_model": "rational8"})
    with pytest.raises(ValueError) as info:
        run(cell.payload, config)
    assert str(info.value) == ("invalid config: invalid input: rig Scheimpflug hand-eye calibration supports only the "
                               "BrownConrady5 distortion model, got Rational8")

    config = default_config("EyeInHand")
    config["handeye_init"]["min_motion_angle_deg"] = 179.0
    with pytest.raises(RuntimeError) as info:
        run(cell.payload, config)
    assert str(info.value) == ("calibration failed: numerical failure: linear hand-eye estimation failed: no valid "
                               "hand-eye motion pairs after filtering (poses too similar or rotation axes "
                               "near-parallel)")

    config["handeye_init"]["handeye_mode"] = "EyeToHand"
    with pytest.raises(RuntimeError, match="^calibration failed: numerical failure: linear gripper->target estimation "
                                           "failed: "):
        run(cell.payload, config)

    config = default_config("EyeInHand", reference=3)
    with pytest.raises(RuntimeError, match=r"^calibration failed: invalid input: reference_camera_idx 3 is out of "
                                           r"range \(num_cameras = 3\)$"):
        run(cell.payload, config)

    bad = copy.deepcopy(cell.payload)
    del bad["views"][0]["meta"]["base_se3_gripper"]
    with pytest.raises(TypeError, match="^invalid input payload: missing field `base_se3_gripper`$"):
        run(bad)
