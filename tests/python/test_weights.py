"""Point weights as every calibration reads them: weights that are all 0 carry no
measurement and fail with insufficient data (data without weights is the control);
weights are relative, so scaling all of them by one constant changes no result; and a
view whose points all weigh 0 leaves the camera as if the view were not there."""
import copy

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
    (_lumetra.run_scheimpflug_intrinsics, scheimpflug_dataset, scheimpflug_synth.default_config, 1e-6),
], ids=["planar", "scheimpflug"])
def test_scaling_every_weight_changes_no_result(run, dataset, config, scale):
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
