"""`run_single_cam_handeye` end to end: the export per mounting mode, recovery of a known
cell from synthetic stations, the robot-pose corrections, the road's error mapping and
stations whose motion cannot determine the hand-eye transform."""
import copy
import dataclasses
import math

import numpy as np
import pytest

import _lumetra
from handeye_synth import Stations, compose, default_config, from_iso3, inverse, principal_point_deg, se3_exp
from planar_synth import project

run = _lumetra.run_single_cam_handeye

EXPORT_KEYS = ["kind", "camera", "handeye_mode", "gripper_se3_camera", "camera_se3_base", "base_se3_target",
               "gripper_se3_target", "robot_deltas", "mean_reproj_error", "per_cam_reproj_errors",
               "per_feature_residuals"]
CONFIG_KEYS = "one of `intrinsics`, `handeye_init`, `solver`, `robot_poses`"
NO_PAIRS = ("no valid hand-eye motion pairs after filtering (poses too similar or rotation axes "
            "near-parallel)")
MODES = ["EyeInHand", "EyeToHand"]
# The names of the hand-eye transform and the target pose per mode.
POSE_KEYS = {"EyeInHand": ("gripper_se3_camera", "base_se3_target"),
             "EyeToHand": ("camera_se3_base", "gripper_se3_target")}


@pytest.fixture(scope="module", params=MODES)
def cell(request):
    """A cell of 12 stations, 0.3 px of pixel noise, robot noise 0.1° and 0.5 mm, and
    its export under the default configuration of its mode."""
    stations = Stations(mode=request.param, num_views=12, seed=4)
    return stations, run(stations.payload(), default_config(request.param))


# ---------------------------------------------------------------------------------
# The export


def test_export_keys_and_none_placement(cell):
    stations, out = cell
    mode = stations.mode
    assert list(out) == EXPORT_KEYS  # no image_manifest
    assert out["kind"] == "single_cam_handeye"
    assert out["handeye_mode"] == mode
    present = POSE_KEYS[mode]
    for key in ["gripper_se3_camera", "camera_se3_base", "base_se3_target", "gripper_se3_target"]:
        if key in present:
            assert list(out[key]) == ["rotation", "translation"]
            assert isinstance(out[key]["rotation"], tuple) and len(out[key]["rotation"]) == 4
        else:
            assert out[key] is None, key

    cam = out["camera"]
    assert list(cam) == ["proj", "dist", "sensor", "k", "_phantom"]
    assert cam["proj"] is None and cam["sensor"] is None and cam["_phantom"] is None
    assert cam["k"]["skew"] == 0.0
    assert cam["dist"]["k3"] == 0.0 and cam["dist"]["iters"] == 8

    deltas = out["robot_deltas"]
    assert isinstance(deltas, list) and len(deltas) == 12
    assert all(isinstance(d, tuple) and len(d) == 6 for d in deltas)
    assert all(any(x != 0.0 for x in d) for d in deltas)  # none held, the first station's neither

    assert out["per_cam_reproj_errors"] == [out["mean_reproj_error"]]
    res = out["per_feature_residuals"]
    assert list(res) == ["target", "target_hist_per_camera"]
    assert len(res["target"]) == 12 * 54
    assert res["target"][-1]["pose"] == 11 and res["target"][-1]["feature"] == 53
    [hist] = res["target_hist_per_camera"]
    errors = [r["error_px"] for r in res["target"]]
    assert hist["count"] == len(errors)
    # The statistics and the residuals use the same corrected chain.
    assert out["mean_reproj_error"] == pytest.approx(hist["mean"], rel=1e-9)
    assert hist["mean"] == pytest.approx(sum(errors) / len(errors))


def test_corrections_enter_through_the_se3_exponential(cell):
    """Every projected pixel of the export is the camera's image of the target along
    handeye, target and exp(δ)·B, the SE(3) exponential with translation V·ρ."""
    stations, out = cell
    handeye, target = (from_iso3(out[k]) for k in POSE_KEYS[stations.mode])
    k, d = out["camera"]["k"], out["camera"]["dist"]
    cam = {"fx": k["fx"], "fy": k["fy"], "cx": k["cx"], "cy": k["cy"], **{n: d[n] for n in ("k1", "k2", "k3", "p1", "p2")}}
    projected = np.array([r["projected_px"] for r in out["per_feature_residuals"]["target"]]).reshape(12, 54, 2)

    def chain(robot):
        if stations.mode == "EyeInHand":
            return compose(compose(inverse(handeye), inverse(robot)), target)
        return compose(compose(handeye, robot), target)

    gap_to_plain_shift = 0.0
    for v, (recorded, delta) in enumerate(zip(stations.robot, out["robot_deltas"])):
        pose = chain(compose(se3_exp(delta), recorded))
        px = project(cam, pose[0], pose[1], stations.target_points)
        assert np.abs(px - projected[v]).max() < 1e-6, v
        # Adding ρ to the translation unchanged would put the pixels elsewhere.
        rot, _ = se3_exp(delta)
        plain = chain(compose((rot, np.asarray(delta[3:])), recorded))
        gap_to_plain_shift = max(gap_to_plain_shift, np.abs(project(cam, plain[0], plain[1], stations.target_points)
                                                            - projected[v]).max())
    assert gap_to_plain_shift > 1e-4


def test_refinement_off_leaves_no_corrections_and_keeps_the_robot_noise():
    stations = Stations(num_views=12, seed=4)
    out = run(stations.payload(), default_config(refine=False))
    assert out["robot_deltas"] is None
    # Uncorrected, 0.1° and 0.5 mm at the robot move the target by about a millimetre
    # at 0.6 m: over a pixel, against 0.3·√(π/2) ≈ 0.38 px with the corrections.
    assert out["mean_reproj_error"] > 1.0
    corrected = run(stations.payload(), default_config())
    assert abs(corrected["mean_reproj_error"] - 0.3 * math.sqrt(math.pi / 2)) < 0.03


def test_none_config_and_spelled_out_defaults_give_the_same_result():
    payload = Stations(num_views=10, seed=2).payload()
    out = run(payload)
    assert run(payload, None) == out
    assert run(input=payload, config=default_config()) == out

    @dataclasses.dataclass
    class Config:
        intrinsics: dict
        handeye_init: dict
        solver: dict
        robot_poses: dict

    assert run(payload, Config(**default_config())) == out


def test_payload_objects_are_not_modified():
    payload = Stations(num_views=10, seed=2).payload()
    cfg = default_config()
    before, cfg_before = copy.deepcopy(payload), copy.deepcopy(cfg)
    run(payload, cfg)
    assert payload == before and cfg == cfg_before


def test_verbosity_two_prints_progress_and_zero_prints_nothing(capfd):
    payload = Stations(num_views=10, seed=2).payload()
    run(payload)
    assert capfd.readouterr().out == ""
    cfg = default_config()
    cfg["solver"]["verbosity"] = 2
    run(payload, cfg)
    lines = capfd.readouterr().out.splitlines()
    assert lines and all(line.startswith("nlls lm iter=") for line in lines)


# ---------------------------------------------------------------------------------
# Accuracy on synthetic truth


def test_exact_stations_give_the_exact_cell():
    # Exact up to where the solves stop (cost changes below 1e-5): a few 1e-5 degrees.
    for mode in MODES:
        stations = Stations(mode=mode, num_views=10, noise_px=0.0, robot_rot_deg=0.0, robot_trans_mm=0.0, seed=7)
        errors = stations.errors(run(stations.payload(), default_config(mode)))
        assert errors["handeye_rot_deg"] < 1e-3 and errors["target_rot_deg"] < 1e-3, errors
        assert errors["handeye_trans_mm"] < 1e-2 and errors["target_trans_mm"] < 1e-2, errors


# How far a turn of the camera moves what the hand-eye translation measures: in the
# hand, the camera sits 0.6 m from the target it is located by and 0.15 m from the
# flange; standing still, it is about 1 m from the robot base.
LEVER_M = {"EyeInHand": 0.75, "EyeToHand": 1.0}


def test_pixel_noise_alone_leaves_only_the_principal_point_ambiguity():
    """Exact robot poses, 0.3 px, no corrections. A principal-point error Δc moves the
    image as a turn of the camera by Δc/f would, so no estimate can tell the two apart:
    the hand-eye rotation error is that turn, to a few hundredths of a degree, and the
    hand-eye translation follows it over the lever arm. The target pose, seen from
    every station, is pinned far tighter."""
    for mode in MODES:
        for seed in (1, 4, 9):
            stations = Stations(mode=mode, num_views=12, robot_rot_deg=0.0, robot_trans_mm=0.0, seed=seed)
            out = run(stations.payload(), default_config(mode, refine=False))
            e = stations.errors(out)
            assert abs(e["handeye_rot_deg"] - principal_point_deg(out)) < 0.03, (mode, seed, e)
            assert e["handeye_trans_mm"] < 1.0 + math.radians(e["handeye_rot_deg"]) * LEVER_M[mode] * 1000, e
            assert e["target_rot_deg"] < 0.1 and e["target_trans_mm"] < 0.3, e


@pytest.mark.parametrize("mode", MODES)
def test_noisy_stations_recover_the_cell_within_the_noise(mode):
    """0.3 px and 0.1° / 0.5 mm of robot noise over 10 to 15 stations, corrections on.

    On top of the principal-point turn, the robot's 0.1° per station averages down to
    a few tenths of a degree; translations follow the rotation error over the lever arm
    plus a few times the robot's 0.5 mm. A wrong chain, sign or correction gives
    degrees and centimetres.
    """
    rows = []
    for seed, views in zip(range(6), [10, 11, 12, 13, 14, 15]):
        stations = Stations(mode=mode, num_views=views, seed=seed)
        out = run(stations.payload(), default_config(mode))
        e = stations.errors(out)
        rows.append(e)
        assert e["handeye_rot_deg"] < principal_point_deg(out) + 0.3, e
        assert e["handeye_trans_mm"] < 3.0 + math.radians(e["handeye_rot_deg"]) * LEVER_M[mode] * 1000, e
        assert e["target_rot_deg"] < 0.6, e
        assert e["target_trans_mm"] < 6.0, e
        # The corrections take up the robot noise: what is left is the pixel noise,
        # whose mean distance is 0.3·√(π/2) ≈ 0.38 px.
        assert abs(out["mean_reproj_error"] - 0.3 * math.sqrt(math.pi / 2)) < 0.03
    assert np.median([e["handeye_rot_deg"] for e in rows]) < 0.4


# ---------------------------------------------------------------------------------
# Motion that cannot determine the hand-eye transform


@pytest.mark.parametrize("mode, name", [("EyeInHand", "linear hand-eye estimation failed"),
                                        ("EyeToHand", "linear gripper->target estimation failed")])
@pytest.mark.parametrize("robot_noise", [False, True])
def test_single_axis_motion_fails_with_the_linear_text(mode, name, robot_noise):
    # Noise tilts every motion axis a little; the result must still be a failure, never
    # a transform made up along the unobservable axis.
    for seed in range(3):
        stations = Stations(mode=mode, num_views=12, seed=seed, single_axis=True,
                            robot_rot_deg=0.1 if robot_noise else 0.0, robot_trans_mm=0.5 if robot_noise else 0.0)
        with pytest.raises(RuntimeError) as info:
            run(stations.payload(), default_config(mode))
        assert str(info.value) == f"calibration failed: numerical failure: {name}: {NO_PAIRS}"


def test_too_few_stations_or_too_little_rotation():
    stations = Stations(num_views=3, seed=1)
    payload = stations.payload()
    with pytest.raises(ValueError) as info:
        run({"views": payload["views"][:2]})
    assert str(info.value) == "invalid input: insufficient data: need 3, got 2"
    # Three stations, but no pair of them turns by the minimum angle.
    cfg = default_config()
    cfg["handeye_init"]["min_motion_angle_deg"] = 170.0
    with pytest.raises(RuntimeError) as info:
        run(payload, cfg)
    assert str(info.value) == f"calibration failed: numerical failure: linear hand-eye estimation failed: {NO_PAIRS}"


# ---------------------------------------------------------------------------------
# The road's error mapping


def small_payload(counts=(54, 54, 54)):
    stations = Stations(num_views=len(counts), seed=1)
    payload = stations.payload()
    for view, n in zip(payload["views"], counts):
        view["obs"]["points_3d"] = view["obs"]["points_3d"][:n]
        view["obs"]["points_2d"] = view["obs"]["points_2d"][:n]
    return payload


def with_config(**changes):
    cfg = default_config()
    for path, value in changes.items():
        node = cfg
        *parents, leaf = path.split("__")
        for p in parents:
            node = node[p]
        node[leaf] = value
    return cfg


def without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


def with_meta(meta):
    payload = small_payload()
    payload["views"][1]["meta"] = meta
    return payload


POSE = {"rotation": [0, 0, 0, 1], "translation": [0, 0, 0]}


@pytest.mark.parametrize(
    "make_input, config, exc, message",
    [
        (lambda: small_payload((54, 54)), None, ValueError, "invalid input: insufficient data: need 3, got 2"),
        (lambda: small_payload((54, 3, 2)), None, ValueError,
         "invalid input: invalid input: view 1 has too few points (need >= 4 for homography, got 3)"),
        (small_payload, with_config(solver__max_iters=0, intrinsics__init_iterations=0), ValueError,
         "invalid config: invalid input: max_iters must be positive"),
        (small_payload, with_config(intrinsics__init_iterations=0), ValueError,
         "invalid config: invalid input: init_iterations must be positive"),
        (small_payload, with_config(handeye_init__min_motion_angle_deg=0.0, robot_poses__rot_sigma=0.0), ValueError,
         "invalid config: invalid input: min_motion_angle_deg must be positive"),
        (small_payload, with_config(robot_poses__rot_sigma=0.0, robot_poses__trans_sigma=0.0), ValueError,
         "invalid config: invalid input: robot_rot_sigma must be positive"),
        (small_payload, with_config(robot_poses__trans_sigma=-1.0), ValueError,
         "invalid config: invalid input: robot_trans_sigma must be positive"),
        (small_payload, without(default_config(), "robot_poses"), TypeError,
         "invalid config payload: missing field `robot_poses`"),
        (small_payload, {**default_config(), "sensor": None}, TypeError,
         f"invalid config payload: unknown field `sensor`, expected {CONFIG_KEYS}"),
        # No partial defaults inside the nested records.
        (small_payload, with_config(handeye_init=without(default_config()["handeye_init"], "min_motion_angle_deg")),
         TypeError, "invalid config payload: missing field `min_motion_angle_deg`"),
        (small_payload, with_config(handeye_init__handeye_mode="eye_in_hand"), TypeError,
         "invalid config payload: unknown variant `eye_in_hand`, expected `EyeInHand` or `EyeToHand`"),
        (lambda: with_meta({"robot_pose": POSE}), None, TypeError,
         "invalid input payload: missing field `base_se3_gripper`"),
        (lambda: with_meta(None), None, TypeError, "invalid input payload: "),
        # A robot pose whose rotation is no rotation is named by its place, whether a
        # component is not finite or the quaternion has no length.
        (lambda: with_meta({"base_se3_gripper": {**POSE, "rotation": [float("nan"), 0, 0, 1]}}), None, ValueError,
         "input.views[1].meta.base_se3_gripper.rotation[0]: non-finite float (NaN); inputs must contain only finite "
         "values"),
        (lambda: with_meta({"base_se3_gripper": {**POSE, "rotation": [0, 0, 0, 0]}}), None, TypeError,
         "invalid input payload: input.views[1].meta.base_se3_gripper.rotation: quaternion must have non-zero finite "
         "norm"),
        (lambda: {"views": [{"obs": {"points_3d": [], "points_2d": []}}]}, None, TypeError,
         "invalid input payload: missing field `meta`"),
        (lambda: {}, None, TypeError, "invalid input payload: missing field `views`"),
        # A malformed input is reported before a malformed configuration.
        (lambda: {"views": 3}, {"tol": 1}, TypeError, "invalid input payload: "),
    ],
)
def test_road_errors(make_input, config, exc, message):
    with pytest.raises(exc) as info:
        run(make_input(), config)
    if message.endswith(": "):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message


def test_sigmas_are_not_checked_without_refinement_and_meta_ignores_extra_keys():
    payload = small_payload()
    payload["views"][0]["meta"] = {"base_se3_gripper": payload["views"][0]["meta"]["base_se3_gripper"], "note": "x"}
    out = run(payload, with_config(robot_poses__refine=False, robot_poses__rot_sigma=0.0,
                                   robot_poses__trans_sigma=-1.0))
    assert out["robot_deltas"] is None
