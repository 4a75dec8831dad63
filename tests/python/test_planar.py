"""`run_planar_intrinsics` end to end: the road's error mapping, the export's shape and
recovery of a known camera from synthetic views."""
import copy
import dataclasses
import math

import numpy as np
import pytest

import _lumetra
from planar_synth import (DISTORTION, INTRINSICS, TRUTH, WIDE, camera_values, default_config, make_scene,
                          make_wide_scene, project,
                          noisy_dataset, to_payload)

run = _lumetra.run_planar_intrinsics

CONFIG_KEYS = "one of `init`, `solver`, `distortion_model`, `fix_camera`, `fix_poses`"


@pytest.fixture(scope="module")
def dataset():
    return noisy_dataset(num_views=8, noise_px=0.2, seed=3)


@pytest.fixture(scope="module")
def exported(dataset):
    return run(dataset)


# ---------------------------------------------------------------------------------
# The export


def test_export_shape(exported, dataset):
    assert list(exported) == ["kind", "params", "report", "mean_reproj_error", "per_cam_reproj_errors",
                              "per_feature_residuals"]
    assert exported["kind"] == "planar_intrinsics"
    params = exported["params"]
    assert list(params) == ["camera", "camera_se3_target"]
    cam = params["camera"]
    assert list(cam) == ["projection", "distortion", "sensor", "intrinsics"]
    assert cam["projection"] == {"type": "pinhole"}
    assert cam["sensor"] == {"type": "identity"}
    assert cam["distortion"]["type"] == "brown_conrady5"
    assert cam["distortion"]["k3"] == 0.0  # fixed by the default configuration
    assert cam["distortion"]["iters"] == 8
    assert cam["intrinsics"]["type"] == "fx_fy_cx_cy_skew"
    assert cam["intrinsics"]["skew"] == 0.0
    poses = params["camera_se3_target"]
    assert isinstance(poses, list) and len(poses) == 8
    assert isinstance(poses[0]["rotation"], tuple) and len(poses[0]["rotation"]) == 4
    assert isinstance(poses[0]["translation"], tuple)

    report = exported["report"]
    assert list(report) == ["final_cost", "num_iters"]
    assert isinstance(report["num_iters"], int) and report["num_iters"] > 0
    assert exported["per_cam_reproj_errors"] == [exported["mean_reproj_error"]]

    res = exported["per_feature_residuals"]
    assert list(res) == ["target", "target_hist_per_camera"]
    n_points = sum(len(v["obs"]["points_3d"]) for v in dataset["views"])
    assert len(res["target"]) == n_points
    first = res["target"][0]
    assert list(first) == ["pose", "camera", "feature", "target_xyz_m", "observed_px", "projected_px",
                           "error_px"]
    assert (first["pose"], first["camera"], first["feature"]) == (0, 0, 0)
    assert res["target"][-1]["pose"] == 7
    assert isinstance(first["target_xyz_m"], tuple) and isinstance(first["projected_px"], tuple)
    [hist] = res["target_hist_per_camera"]
    assert hist["bucket_edges_px"] == (1.0, 2.0, 5.0, 10.0)
    assert isinstance(hist["counts"], tuple) and len(hist["counts"]) == 5
    assert hist["count"] == n_points == sum(hist["counts"])
    errors = [r["error_px"] for r in res["target"]]
    assert hist["mean"] == pytest.approx(sum(errors) / len(errors))
    assert hist["max"] == max(errors)
    # The refinement's mean and the recomputed residuals describe the same camera.
    assert exported["mean_reproj_error"] == pytest.approx(hist["mean"], rel=1e-9)


def test_none_config_is_no_config(dataset, exported):
    assert run(dataset, None) == exported
    assert run(input=dataset, config=None) == exported


def test_default_config_spelled_out_gives_the_same_result(dataset, exported):
    assert run(dataset, default_config()) == exported
    cfg = default_config()
    del cfg["distortion_model"]  # defaults to brown_conrady5
    assert run(dataset, cfg) == exported


def test_payload_objects_are_not_modified(dataset):
    before = copy.deepcopy(dataset)
    cfg = default_config()
    cfg_before = copy.deepcopy(cfg)
    run(dataset, cfg)
    assert dataset == before and cfg == cfg_before


def test_dataclass_config_and_other_distortion_models(dataset):
    @dataclasses.dataclass
    class Config:
        init: dict
        solver: dict
        distortion_model: str
        fix_camera: dict
        fix_poses: list

    for model, tag in [("none", "none"), ("rational8", "rational"), ("division1", "division")]:
        cfg = Config(**{**default_config(), "distortion_model": model})
        out = run(dataset, cfg)
        assert out["params"]["camera"]["distortion"]["type"] == tag
        assert math.isfinite(out["mean_reproj_error"])


# ---------------------------------------------------------------------------------
# The road's error mapping


def views_with_counts(*counts):
    target, views = make_scene(num_views=len(counts), seed=1)
    return {"views": [{"obs": {"points_3d": target[:n].tolist(), "points_2d": px[:n].tolist()}, "meta": None}
                      for n, (_, _, px) in zip(counts, views)]}


def with_config(**changes):
    cfg = default_config()
    for path, value in changes.items():
        node = cfg
        *parents, leaf = path.split("__")
        for p in parents:
            node = node[p]
        node[leaf] = value
    return cfg


@pytest.mark.parametrize(
    "make_input, config, exc, message",
    [
        (lambda: views_with_counts(54, 54), None, ValueError, "invalid input: insufficient data: need 3, got 2"),
        (lambda: views_with_counts(3, 54, 54), None, ValueError,
         "invalid input: invalid input: view 0 has too few points (need >= 4 for homography, got 3)"),
        (lambda: views_with_counts(54, 3, 2), None, ValueError,
         "invalid input: invalid input: view 1 has too few points (need >= 4 for homography, got 3)"),
        (lambda: views_with_counts(54, 54, 54), with_config(solver__max_iters=0, init__init_iterations=0),
         ValueError, "invalid config: invalid input: max_iters must be positive"),
        (lambda: views_with_counts(54, 54, 54), with_config(init__init_iterations=0), ValueError,
         "invalid config: invalid input: init_iterations must be positive"),
        (lambda: views_with_counts(54, 54, 54), {**default_config(), "tol": 1e-6}, TypeError,
         f"invalid config payload: unknown field `tol`, expected {CONFIG_KEYS}"),
        (lambda: views_with_counts(54, 54, 54), {"init": default_config()["init"],
                                                "fix_camera": default_config()["fix_camera"]}, TypeError,
         "invalid config payload: missing field `solver`"),
        (lambda: views_with_counts(54, 54, 54), with_config(fix_poses=[7]), RuntimeError,
         "calibration failed: invalid input: fix_poses index 7 out of range for 3 views"),
        (lambda: {}, None, TypeError, "invalid input payload: missing field `views`"),
        (lambda: {"views": [{"obs": {"points_3d": [[0, 0, 0]] * 10, "points_2d": [[0, 0]] * 9}, "meta": None}]},
         None, TypeError, "invalid input payload: 3D / 2D point counts must match: 10 vs 9"),
        (lambda: {"views": [{"obs": {"points_3d": [], "points_2d": []}, "meta": {}}]}, None, TypeError,
         "invalid input payload: expected None"),
        (lambda: {"views": [{"obs": {"points_3d": [], "points_2d": []}}]}, None, TypeError,
         "invalid input payload: missing field `meta`"),
        (lambda: {"views": [{"obs": {"points_3d": [[0, 0, 0]], "points_2d": [[0, 0]], "weights": [-1.0]},
                             "meta": None}]}, None, TypeError, "invalid input payload: weights must be non-negative"),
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


def test_failure_inside_the_steps_is_a_runtime_error():
    data = views_with_counts(54, 54, 54)
    for p in data["views"][2]["obs"]["points_3d"]:
        p[1] = 0.0  # every target point of view 2 on one line
    with pytest.raises(RuntimeError) as info:
        run(data)
    assert str(info.value).startswith(
        "calibration failed: numerical failure: failed to compute homography for view 2 "
        "(need >=4 well-conditioned points): ")


def test_sets_are_refused_for_points_but_fix_poses_may_be_a_set(dataset):
    bad = copy.deepcopy(dataset)
    bad["views"][0]["obs"]["points_2d"] = {(1.0, 2.0)}
    with pytest.raises(TypeError, match="^invalid input payload: "):
        run(bad)
    out = run(dataset, with_config(fix_poses={0}))
    assert out["params"]["camera_se3_target"][0] == run(dataset, with_config(fix_poses=[0]))[
        "params"]["camera_se3_target"][0]


def test_fixed_pose_and_fixed_intrinsics_stay_put(dataset):
    # Fixed entries keep their closed-form start bit for bit, however long the solve.
    fixed = dict(fix_poses=[0, 1], fix_camera__intrinsics__fx=True)
    long = run(dataset, with_config(**fixed))
    short = run(dataset, with_config(solver__max_iters=1, **fixed))
    assert long["params"]["camera_se3_target"][:2] == short["params"]["camera_se3_target"][:2]
    assert long["params"]["camera"]["intrinsics"]["fx"] == short["params"]["camera"]["intrinsics"]["fx"]
    assert long["params"]["camera_se3_target"][2] != short["params"]["camera_se3_target"][2]


# ---------------------------------------------------------------------------------
# The caller's cap and configuration

SKEW_ERROR = "calibration failed: invalid input: intrinsics skew must be ~0 for 4-parameter packing"
CALLER = [
    ("max_iters 1", dict(solver__max_iters=1, solver__verbosity=2), 1),
    ("max_iters 3", dict(solver__max_iters=3, solver__verbosity=2), 3),
    ("estimated skew", dict(init__zero_skew=False), SKEW_ERROR),
]


@pytest.mark.parametrize("case, changes, outcome", CALLER, ids=[c[0] for c in CALLER])
def test_the_callers_cap_and_configuration_stand(case, changes, outcome, dataset, capfd):
    """The views need seven iterations from their closed-form start. A lower cap returns
    that capped refinement, its one run printed, and is never started again; a skew that
    the four-parameter intrinsics cannot hold is the configuration's error, not a weak
    start to rescue."""
    if isinstance(outcome, str):
        with pytest.raises(RuntimeError) as info:
            run(dataset, with_config(**changes))
        assert str(info.value) == outcome
        return
    capfd.readouterr()
    out = run(dataset, with_config(**changes))
    printed = capfd.readouterr().out.splitlines()
    assert out["report"]["num_iters"] == outcome
    assert [line.split()[2] for line in printed] == [f"iter={k}" for k in range(outcome)]
    assert out["report"]["final_cost"] > run(dataset)["report"]["final_cost"]


# ---------------------------------------------------------------------------------
# Accuracy on synthetic truth

DRAWS = 12


@pytest.fixture(scope="module")
def repeated():
    """Estimates from independent noise draws over one scene (20 views, 0.3 px)."""
    rows = []
    for seed in range(DRAWS):
        target, views = make_scene(num_views=20, seed=100)
        rng = np.random.default_rng(1000 + seed)
        out = run(to_payload(target, [px + rng.normal(0.0, 0.3, px.shape) for _, _, px in views]))
        rows.append((camera_values(out), out["mean_reproj_error"]))
    return rows


def test_recovers_the_truth_within_the_noise(repeated):
    for name in INTRINSICS + DISTORTION:
        values = np.array([r[0][name] for r in repeated])
        sigma = values.std(ddof=1)
        # Each estimate within 5 σ of the truth, and the mean of the draws within 4 σ/√n
        # plus a small allowance for the estimator's own bias.
        assert np.all(np.abs(values - TRUTH[name]) < 5 * sigma + 1e-9), name
        assert abs(values.mean() - TRUTH[name]) < 4 * sigma / math.sqrt(DRAWS) + 0.1 * sigma, name
    # The mean pixel distance under isotropic Gaussian noise σ is σ·√(π/2).
    mean_errors = np.array([r[1] for r in repeated])
    assert np.all(np.abs(mean_errors - 0.3 * math.sqrt(math.pi / 2)) < 0.03)


def test_huber_loss_keeps_the_estimate_near_the_truth_despite_outliers():
    data = noisy_dataset(num_views=20, noise_px=0.3, seed=5, outlier_fraction=0.05)
    robust = camera_values(run(data, with_config(solver__robust_loss={"Huber": {"scale": 1.0}})))
    plain = camera_values(run(data))
    for name, tol in [("fx", 3.0), ("fy", 3.0), ("cx", 3.0), ("cy", 3.0)]:
        assert abs(robust[name] - TRUTH[name]) < tol, (name, robust[name])
    assert abs(robust["k1"] - TRUTH["k1"]) < 0.02
    # Without a loss the outliers pull the estimate further away.
    err = lambda c: sum(abs(c[n] - TRUTH[n]) for n in INTRINSICS)
    assert err(robust) < err(plain)


# ---------------------------------------------------------------------------------
# The richer distortion models under the default configuration (k3 fixed)

RATIONAL = {**WIDE, "k1": 0.1, "k2": -0.02, "k4": 0.4, "k5": 0.05, "k6": 0.0}
PRISM = {**WIDE, "s1": 0.003, "s2": -0.001, "s3": -0.002, "s4": 0.0008}
EXTRA = {"rational8": ("k4", "k5", "k6"), "thin_prism9": ("s1", "s2", "s3", "s4")}


def solved_values(out):
    cam = out["params"]["camera"]
    return {k: v for k, v in {**cam["intrinsics"], **cam["distortion"]}.items() if isinstance(v, float)}


def wide_payload(cam, noise_px, seed=5):
    target, views = make_wide_scene(24, seed, cam)
    rng = np.random.default_rng(seed + 1)
    return to_payload(target, [px + rng.normal(0.0, noise_px, px.shape) for _, _, px in views])


def calibrate_as(data, model):
    cfg = default_config()  # k3 fixed, as by default
    cfg["distortion_model"] = model
    return run(data, cfg)


@pytest.mark.parametrize("model, truth", [("rational8", RATIONAL), ("thin_prism9", PRISM)])
def test_extra_terms_are_refined_under_the_default_configuration(model, truth):
    # Exact pixels: every coefficient, the extra terms included, comes back.
    out = calibrate_as(wide_payload(truth, 0.0), model)
    got = solved_values(out)
    assert got["k3"] == 0.0
    for name in DISTORTION + EXTRA[model]:
        assert abs(got[name] - truth.get(name, 0.0)) < 1e-4, name
    for name in INTRINSICS:
        assert abs(got[name] - truth[name]) < 1e-3, name
    assert out["mean_reproj_error"] < 1e-4

    # 0.2 px noise: the model fits down to the noise (mean distance σ·√(π/2) ≈ 0.25 px),
    # Brown–Conrady cannot, and the fitted lens projects the field of view closer to the
    # truth than the Brown–Conrady fit does.
    data = wide_payload(truth, 0.2)
    rich, plain = calibrate_as(data, model), calibrate_as(data, "brown_conrady5")
    assert rich["mean_reproj_error"] < 0.26
    assert rich["mean_reproj_error"] < 0.95 * plain["mean_reproj_error"]
    rays = np.array([[x, y, 1.0] for x in np.linspace(-1.2, 1.2, 25) for y in np.linspace(-0.9, 0.9, 19)
                     if x * x + y * y <= 2.0])
    true_px = project(truth, np.eye(3), np.zeros(3), rays)
    off = lambda out: np.abs(project(solved_values(out), np.eye(3), np.zeros(3), rays) - true_px).max()  # noqa: E731
    assert off(rich) < 0.5 * off(plain)
