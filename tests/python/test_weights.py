"""Point weights as every calibration reads them: a weight is an inverse variance, so a
robust loss acts on the weighted residual and pixels weigh against the robot-pose
priors by their weights; with neither a loss nor a prior, scaling all weights by one
constant changes no result. Weights that are all 0 carry no measurement and fail with
insufficient data (data without weights is the control); a view whose points all weigh
0 leaves the camera as if the view were not there, and points of weight 0 leave the
camera of the data without them, also where the Scheimpflug seed sweep thins the views."""
import copy
import math

import numpy as np
import pytest

import _lumetra
import handeye_synth
import laser_synth
import planar_synth
import rig_handeye_synth
import rig_laser_synth
import rig_synth
import scheimpflug_synth
from planar_synth import to_payload

NO_DATA = "insufficient data: need 1, got 0"


def zero(obs):
    obs["weights"] = [0.0] * len(obs["points_3d"])


def every_slot(views):
    for view in views:
        for obs in view["obs"]["cameras"]:
            if obs is not None:
                zero(obs)


def camera_1(views):
    for view in views:
        if view["obs"]["cameras"][1] is not None:
            zero(view["obs"]["cameras"][1])


def scheimpflug_dataset(num_views=8):
    target, views = scheimpflug_synth.make_scene(num_views, seed=2)
    return to_payload(target, scheimpflug_synth.noisy(views, 0.3, 3))


def device_views():
    return laser_synth.make_device(num_views=8, noise_px=0.2, seed=1)[0]


# name, function, data, config, what to weigh 0, the message's start (None: succeeds)
CASES = [
    ("planar", _lumetra.run_planar_intrinsics, lambda: planar_synth.noisy_dataset(num_views=6, seed=1),
     planar_synth.default_config, lambda d: [zero(v["obs"]) for v in d["views"]], ""),
    ("scheimpflug", _lumetra.run_scheimpflug_intrinsics, scheimpflug_dataset, scheimpflug_synth.default_config,
     lambda d: [zero(v["obs"]) for v in d["views"]], ""),
    ("single-camera hand-eye", _lumetra.run_single_cam_handeye,
     lambda: handeye_synth.Stations(num_views=8, seed=1).payload(), handeye_synth.default_config,
     lambda d: [zero(v["obs"]) for v in d["views"]], ""),
    ("rig extrinsics", _lumetra.run_rig_extrinsics, lambda: rig_synth.make_rig(3, 8, seed=1)[0],
     rig_synth.default_config, lambda d: every_slot(d["views"]), "numerical failure: optimization failed for camera 0: "),
    ("rig extrinsics, one camera", _lumetra.run_rig_extrinsics, lambda: rig_synth.make_rig(3, 8, seed=1)[0],
     rig_synth.default_config, lambda d: camera_1(d["views"]), "numerical failure: optimization failed for camera 1: "),
    ("rig hand-eye", _lumetra.run_rig_handeye, lambda: rig_handeye_synth.RigCell(num_views=8, seed=1).payload,
     rig_handeye_synth.default_config, lambda d: every_slot(d["views"]),
     "numerical failure: optimization failed for camera 0: "),
    ("laser device, target", _lumetra.run_laserline_device, device_views, laser_synth.device_config,
     lambda d: [zero(v["obs"]) for v in d], ""),
    ("laser device, laser pixels", _lumetra.run_laserline_device, device_views, laser_synth.device_config,
     lambda d: [v["meta"].__setitem__("laser_weights", [0.0] * len(v["meta"]["laser_pixels"])) for v in d], ""),
    ("rig hand-eye laser", _lumetra.run_rig_handeye_laserline,
     lambda: rig_laser_synth.RigLaserCell(num_views=10, seed=1).payload, rig_laser_synth.joint_config,
     lambda d: every_slot(d["views"]), "numerical failure: optimization failed for camera 0: "),
    # The calibrated rig's laser planes: the target points only enter residuals whose
    # parameters are all held, so weighing them 0 takes nothing from the planes.
    ("rig laser device, target", _lumetra.run_rig_laserline_device,
     lambda: rig_laser_synth.make_rig_laser(num_cameras=2, num_views=8, seed=1)[0], rig_laser_synth.device_config,
     lambda d: [zero(obs) for v in d["dataset"]["views"] for obs in v["cameras"] if obs is not None], None),
]


@pytest.mark.parametrize("name, run, data, config, weigh_zero, prefix", CASES, ids=[c[0] for c in CASES])
def test_weights_that_are_all_zero_fail_with_insufficient_data(name, run, data, config, weigh_zero, prefix):
    payload = data()
    run(payload, config())  # control: the same data without weights
    weightless = copy.deepcopy(payload)
    weigh_zero(weightless)
    if prefix is None:
        run(weightless, config())
        return
    with pytest.raises(RuntimeError) as info:
        run(weightless, config())
    assert str(info.value) == f"calibration failed: {prefix}{NO_DATA}"


def weighted(dataset, weight):
    out = copy.deepcopy(dataset)
    for view in out["views"]:
        view["obs"]["weights"] = [weight] * len(view["obs"]["points_3d"])
    return out


def intrinsics(export):
    return export["params"]["camera"]["intrinsics"]


@pytest.mark.parametrize("run, dataset, config, scale", [
    (_lumetra.run_planar_intrinsics, lambda: planar_synth.noisy_dataset(num_views=8, seed=1),
     planar_synth.default_config, 1e-12),
    (_lumetra.run_planar_intrinsics, lambda: planar_synth.noisy_dataset(num_views=8, seed=1),
     planar_synth.default_config, 1e6),
    (_lumetra.run_scheimpflug_intrinsics, scheimpflug_dataset, scheimpflug_synth.default_config, 1e-6),
], ids=["planar 1e-12", "planar 1e6", "scheimpflug 1e-6"])
def test_scaling_every_weight_changes_no_result_without_loss_or_prior(run, dataset, config, scale):
    data = dataset()
    unit = run(data, config())
    assert run(weighted(data, 1.0), config()) == unit  # weights of 1: the data without weights, exactly
    scaled = run(weighted(data, scale), config())
    assert scaled["report"]["num_iters"] == unit["report"]["num_iters"]
    for key in ("fx", "fy", "cx", "cy"):
        assert intrinsics(scaled)[key] == pytest.approx(intrinsics(unit)[key], rel=1e-9, abs=1e-9)
    assert scaled["mean_reproj_error"] == pytest.approx(unit["mean_reproj_error"], rel=1e-9)
    # The cost in the caller's weights.
    assert scaled["report"]["final_cost"] == pytest.approx(scale * unit["report"]["final_cost"], rel=1e-9)


@pytest.mark.parametrize("run, dataset, config", [
    (_lumetra.run_scheimpflug_intrinsics, scheimpflug_dataset, scheimpflug_synth.default_config),
    (_lumetra.run_planar_intrinsics, lambda: planar_synth.noisy_dataset(num_views=8, seed=1),
     planar_synth.default_config),
], ids=["scheimpflug", "planar"])
def test_a_view_without_weight_leaves_the_camera_of_the_other_views(run, dataset, config):
    data = dataset()
    dropped = copy.deepcopy(data)
    del dropped["views"][0]
    without = run(dropped, config())
    silent = copy.deepcopy(data)
    zero(silent["views"][0]["obs"])
    got = run(silent, config())
    # The closed-form start still sees the view, so the two solves stop at slightly
    # different points: well inside the estimate's own spread at 0.3 px of noise (~1 px).
    for key in ("fx", "fy", "cx", "cy"):
        assert intrinsics(got)[key] == pytest.approx(intrinsics(without)[key], abs=0.25), key
    # The view's own pose stays unrefined, and its points count in the reported error.
    assert got["mean_reproj_error"] > without["mean_reproj_error"]


# ---------------------------------------------------------------------------------
# A robust loss acts on the weighted residual √w·e: its block's squared norm is s = w·e²
# and the solver scales the block by √ρ′(s). Weight 4 under scale a is therefore the
# problem of weight 1 under scale a/2 (Huber, Cauchy: ρ′ reads s/a²) or a/4 (Arctan: ρ′
# reads s²/a²), with four times the cost.

def loss_derivative(kind, a, s):
    if kind == "Huber":
        return 1.0 if s <= a * a else a / math.sqrt(s)
    if kind == "Cauchy":
        return 1.0 / (1.0 + s / (a * a))
    return 1.0 / (1.0 + s * s / (a * a))


def cost_of(export, dataset, kind, a):
    """Half the squared norm of the loss-corrected residuals, ½ Σ ρ′(s)·s, from the
    exported pixel errors and the dataset's weights."""
    total = 0.0
    for feature in export["per_feature_residuals"]["target"]:
        obs = dataset["views"][feature["pose"]]["obs"]
        weights = obs.get("weights") or []
        w = weights[feature["feature"]] if weights else 1.0
        s = w * feature["error_px"] ** 2
        total += loss_derivative(kind, a, s) * s
    return 0.5 * total


# loss, the caller's scale under weight 4, the same problem's scale under weight 1
LOSS_CASES = [("Huber", 0.3, 0.15), ("Cauchy", 0.3, 0.15), ("Arctan", 4.0, 1.0)]


@pytest.mark.parametrize("kind, scale, unit_scale", LOSS_CASES, ids=[c[0] for c in LOSS_CASES])
def test_a_robust_loss_acts_on_the_weighted_residual(kind, scale, unit_scale):
    data = planar_synth.noisy_dataset(num_views=6, seed=1, outlier_fraction=0.03)
    config = lambda a: planar_synth.default_config(robust_loss={kind: {"scale": a}})  # noqa: E731
    four = _lumetra.run_planar_intrinsics(weighted(data, 4.0), config(scale))
    unit = _lumetra.run_planar_intrinsics(data, config(unit_scale))
    # The same problem: the same camera, the cost in the caller's weights.
    assert planar_synth.camera_values(four) == planar_synth.camera_values(unit)
    assert four["report"]["final_cost"] == 4.0 * unit["report"]["final_cost"]
    assert four["report"]["final_cost"] == pytest.approx(cost_of(four, weighted(data, 4.0), kind, scale), rel=1e-9)
    # Control: the caller's scale under weight 1 is another problem, another camera.
    other = planar_synth.camera_values(_lumetra.run_planar_intrinsics(data, config(scale)))
    assert max(abs(other[k] - intrinsics(four)[k]) for k in planar_synth.INTRINSICS) > 0.05

    # Weights that differ from point to point: the reported cost is still the formula's.
    rng = np.random.default_rng(4)
    uneven = copy.deepcopy(data)
    for view in uneven["views"]:
        view["obs"]["weights"] = rng.uniform(0.2, 5.0, len(view["obs"]["points_3d"])).tolist()
    export = _lumetra.run_planar_intrinsics(uneven, config(scale))
    assert export["report"]["final_cost"] == pytest.approx(cost_of(export, uneven, kind, scale), rel=1e-9)


def handeye_config(sigma_factor):
    config = handeye_synth.default_config()
    config["robot_poses"]["rot_sigma"] *= sigma_factor
    config["robot_poses"]["trans_sigma"] *= sigma_factor
    return config


def test_pixel_weights_weigh_against_the_robot_pose_priors():
    """A robot-pose prior is the correction over its sigma: pixels of weight 4 count four
    times more against it, which is weight 1 with both sigmas doubled."""
    data = handeye_synth.Stations(num_views=8, seed=1).payload()
    four = _lumetra.run_single_cam_handeye(weighted(data, 4.0), handeye_config(1.0))
    assert four == _lumetra.run_single_cam_handeye(data, handeye_config(2.0))
    same_sigmas = _lumetra.run_single_cam_handeye(data, handeye_config(1.0))
    moved = np.subtract(four["gripper_se3_camera"]["translation"], same_sigmas["gripper_se3_camera"]["translation"])
    assert np.linalg.norm(moved) > 1e-4  # metres


# ---------------------------------------------------------------------------------
# Points of weight 0: the camera of the data without them. On a 12×9 target the
# Scheimpflug seed sweep thins every view to at most 60 points; with every even-indexed
# point at weight 0, a stride of 2 over all 108 points kept only points of weight 0.

def even_points_weigh_zero(obs):
    obs["weights"] = [0.0 if k % 2 == 0 else 1.0 for k in range(len(obs["points_3d"]))]


def odd_points_only(obs):
    obs["points_3d"], obs["points_2d"] = obs["points_3d"][1::2], obs["points_2d"][1::2]


def scheimpflug_large_target():
    target, views = scheimpflug_synth.make_scene(8, seed=2, cols=12, rows=9)
    return to_payload(target, scheimpflug_synth.noisy(views, 0.3, 3))


def each_observation(dataset):
    for view in dataset["views"]:
        slots = view["obs"]["cameras"] if "cameras" in view["obs"] else [view["obs"]]
        yield from (obs for obs in slots if obs is not None)


def scheimpflug_cameras(export):
    cam = export["params"]["camera"]
    return [{**cam["intrinsics"], **cam["sensor"]}]


def rig_cameras(export):
    return [{**cam["k"], **sensor} for cam, sensor in zip(export["cameras"], export["sensors"])]


THINNED_CASES = [
    ("scheimpflug", _lumetra.run_scheimpflug_intrinsics, scheimpflug_large_target, scheimpflug_synth.default_config,
     scheimpflug_cameras),
    ("tilted rig", _lumetra.run_rig_extrinsics,
     lambda: rig_synth.make_rig(2, 8, seed=1, scheimpflug=True, tangential=False, cols=12, rows=9)[0],
     lambda: rig_synth.default_config({"kind": "Scheimpflug"}), rig_cameras),
]


@pytest.mark.parametrize("name, run, dataset, config, cameras", THINNED_CASES, ids=[c[0] for c in THINNED_CASES])
def test_points_of_weight_zero_leave_the_camera_of_the_data_without_them(name, run, dataset, config, cameras):
    data = dataset()
    silent = copy.deepcopy(data)
    for obs in each_observation(silent):
        even_points_weigh_zero(obs)
    dropped = copy.deepcopy(data)
    for obs in each_observation(dropped):
        odd_points_only(obs)
    got, want = cameras(run(silent, config())), cameras(run(dropped, config()))
    # The closed-form start still sees the points of weight 0, and the solver stops on a
    # relative cost change of 1e-5: the two runs end a few hundredths of a pixel apart,
    # where dropping half the points moves the camera by pixels.
    for g, w in zip(got, want):
        for key in ("fx", "fy", "cx", "cy"):
            assert g[key] == pytest.approx(w[key], abs=0.1), key
        for key in ("tilt_x", "tilt_y"):
            assert g[key] == pytest.approx(w[key], abs=2e-4), key


# ---------------------------------------------------------------------------------
# A point weighted 0 whose 3-D point lies behind its camera: a stray correspondence the
# caller switched off. It takes no part in the fit, so it refuses no view: the
# calibration is that of the other points, and the point is listed in the residual
# records without a projection. A weighted point behind the camera is still refused.

def with_stray_point(weight):
    target, views = planar_synth.make_scene(8, seed=0)
    rng = np.random.default_rng(1)
    payload = to_payload(target, [px + rng.normal(0.0, 0.1, px.shape) for _, _, px in views])
    rot, t, _ = views[0]
    # The board's plane runs behind the camera of view 0 far to one side.
    stray = next(p for p in (np.array([s, 0.3 * s, 0.0]) for s in np.linspace(-20, 20, 401))
                 if (rot @ p + t)[2] < -0.05)
    obs = payload["views"][0]["obs"]
    obs["points_3d"].append(stray.tolist())
    obs["points_2d"].append([100.0, 100.0])
    obs["weights"] = [1.0] * (len(obs["points_3d"]) - 1) + [weight]
    return payload


def test_a_point_weighted_zero_behind_the_camera_refuses_no_view():
    config = planar_synth.default_config()
    export = _lumetra.run_planar_intrinsics(with_stray_point(0.0), config)
    without = with_stray_point(0.0)
    for key in ("points_3d", "points_2d", "weights"):
        without["views"][0]["obs"][key].pop()
    got = export["params"]["camera"]["intrinsics"]
    want = _lumetra.run_planar_intrinsics(without, config)["params"]["camera"]["intrinsics"]
    for key in ("fx", "fy", "cx", "cy"):
        assert got[key] == pytest.approx(want[key], abs=0.05), key
    records = [r for r in export["per_feature_residuals"]["target"] if r["pose"] == 0]
    assert records[-1]["projected_px"] is None and records[-1]["error_px"] is None
    with pytest.raises(RuntimeError, match=r"view 0: the solution puts 1 of its 55 target points behind the camera"):
        _lumetra.run_planar_intrinsics(with_stray_point(1e-6), config)
