"""`run_scheimpflug_intrinsics` end to end: the export's shape, the configuration's
messages in their order, the road's error mapping, residuals that agree with the
exported camera, and recovery of known tilted cameras from synthetic views."""
import copy
import math

import numpy as np
import pytest

import _lumetra
from planar_synth import grid, to_payload
from scheimpflug_synth import (RATIONAL, TRUTH, default_config, distort, exported_camera, make_scene, noisy,
                               project, rotation_of)
from station_layouts import station_layout, wrist_layout

run = _lumetra.run_scheimpflug_intrinsics

CONFIG_KEYS = "one of `init`, `solver`, `distortion_model`, `fix_camera`, `fix_scheimpflug`, `fix_poses`"


@pytest.fixture(scope="module")
def scene():
    return make_scene(num_views=10, seed=100)


@pytest.fixture(scope="module")
def dataset(scene):
    target, views = scene
    return to_payload(target, noisy(views, 0.2, seed=4))


@pytest.fixture(scope="module")
def exported(dataset):
    return run(dataset)


def with_config(**changes):
    cfg = default_config()
    for path, value in changes.items():
        node = cfg
        *parents, leaf = path.split("__")
        for p in parents:
            node = node[p]
        node[leaf] = value
    return cfg


# ---------------------------------------------------------------------------------
# The export


def test_export_shape(exported, dataset):
    assert list(exported) == ["kind", "params", "report", "mean_reproj_error", "per_cam_reproj_errors",
                              "per_feature_residuals"]
    assert exported["kind"] == "scheimpflug_intrinsics"
    params = exported["params"]
    assert list(params) == ["camera", "camera_se3_target"]
    cam = params["camera"]
    assert list(cam) == ["projection", "distortion", "sensor", "intrinsics"]
    assert cam["projection"] == {"type": "pinhole"}
    assert list(cam["sensor"]) == ["type", "tilt_x", "tilt_y"]
    assert cam["sensor"]["type"] == "scheimpflug"
    assert all(isinstance(cam["sensor"][k], float) for k in ("tilt_x", "tilt_y"))
    assert list(cam["distortion"]) == ["type", "k1", "k2", "k3", "p1", "p2", "iters"]
    # The default masks keep k3, p1 and p2 at their closed-form zero.
    assert (cam["distortion"]["k3"], cam["distortion"]["p1"], cam["distortion"]["p2"]) == (0.0, 0.0, 0.0)
    assert cam["intrinsics"]["type"] == "fx_fy_cx_cy_skew" and cam["intrinsics"]["skew"] == 0.0
    poses = params["camera_se3_target"]
    assert isinstance(poses, list) and len(poses) == 10
    assert isinstance(poses[0]["rotation"], tuple) and len(poses[0]["rotation"]) == 4
    assert isinstance(poses[0]["translation"], tuple) and len(poses[0]["translation"]) == 3

    report = exported["report"]
    assert list(report) == ["final_cost", "num_iters"]
    assert isinstance(report["num_iters"], int) and report["num_iters"] > 0
    assert exported["per_cam_reproj_errors"] == [exported["mean_reproj_error"]]

    res = exported["per_feature_residuals"]
    assert list(res) == ["target", "target_hist_per_camera"]
    n_points = sum(len(v["obs"]["points_3d"]) for v in dataset["views"])
    assert len(res["target"]) == n_points
    assert [r["pose"] for r in res["target"][:: 54]] == list(range(10))
    [hist] = res["target_hist_per_camera"]
    assert hist["bucket_edges_px"] == (1.0, 2.0, 5.0, 10.0)
    assert hist["count"] == n_points == sum(hist["counts"])
    errors = [r["error_px"] for r in res["target"]]
    assert hist["mean"] == pytest.approx(sum(errors) / len(errors))
    assert exported["mean_reproj_error"] == pytest.approx(hist["mean"], rel=1e-9)


def test_residuals_agree_with_a_reprojection_through_the_export(exported, dataset):
    cam = exported_camera(exported)
    res = iter(exported["per_feature_residuals"]["target"])
    for view, pose in zip(dataset["views"], exported["params"]["camera_se3_target"]):
        points = np.array(view["obs"]["points_3d"])
        observed = np.array(view["obs"]["points_2d"])
        pixels = project(cam, rotation_of(pose["rotation"]), np.array(pose["translation"]), points)
        for j, (p, o) in enumerate(zip(pixels, observed)):
            r = next(res)
            assert r["feature"] == j and r["camera"] == 0
            assert r["target_xyz_m"] == tuple(points[j]) and r["observed_px"] == tuple(o)
            assert np.allclose(r["projected_px"], p, rtol=0, atol=1e-8)
            assert r["error_px"] == pytest.approx(np.linalg.norm(p - o), abs=1e-8)


def test_none_config_and_spelled_out_defaults_are_no_config(dataset, exported):
    assert run(dataset, None) == exported
    assert run(input=dataset, config=None) == exported
    assert run(dataset, default_config()) == exported
    cfg = default_config()
    del cfg["distortion_model"]  # defaults to brown_conrady5
    cfg["fix_scheimpflug"]["note"] = "ignored"
    assert run(dataset, cfg) == exported


def test_payload_objects_are_not_modified(dataset):
    before = copy.deepcopy(dataset)
    cfg = default_config()
    cfg_before = copy.deepcopy(cfg)
    run(dataset, cfg)
    assert dataset == before and cfg == cfg_before


@pytest.mark.parametrize("model, tag, keys", [
    ("none", "brown_conrady5", ["k1", "k2", "k3", "p1", "p2", "iters"]),
    ("rational8", "rational", ["k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2", "iters"]),
    ("thin_prism9", "thin_prism", ["k1", "k2", "k3", "p1", "p2", "s1", "s2", "s3", "s4", "iters"]),
    ("division1", "division", ["lambda"]),
])
def test_distortion_models(dataset, model, tag, keys):
    out = run(dataset, with_config(distortion_model=model))
    dist = out["params"]["camera"]["distortion"]
    # "none" is refined as Brown–Conrady: the tilted sensor needs a lens block.
    assert dist["type"] == tag and list(dist)[1:] == keys
    assert out["params"]["camera"]["sensor"]["type"] == "scheimpflug"
    assert math.isfinite(out["mean_reproj_error"])


def test_fixed_tilts_and_poses_stay_put(dataset):
    # Both tilts fixed: one refinement from the closed form, whose tilt comes back bit
    # for bit however long the solve; so do the fixed poses.
    fixed = dict(fix_scheimpflug={"tilt_x": True, "tilt_y": True}, fix_poses=[0, 2])
    long = run(dataset, with_config(**fixed))
    short = run(dataset, with_config(solver__max_iters=1, **fixed))
    assert long["params"]["camera"]["sensor"] == short["params"]["camera"]["sensor"]
    for v in (0, 2):
        assert long["params"]["camera_se3_target"][v] == short["params"]["camera_se3_target"][v]
    assert long["params"]["camera_se3_target"][1] != short["params"]["camera_se3_target"][1]
    assert long["mean_reproj_error"] < short["mean_reproj_error"]
    # Given as a set, the fixed views are the same.
    assert run(dataset, with_config(**{**fixed, "fix_poses": {0, 2}})) == long


# ---------------------------------------------------------------------------------
# The road's error mapping


def views_with_counts(*counts):
    target, views = make_scene(num_views=len(counts), seed=1)
    return {"views": [{"obs": {"points_3d": target[:n].tolist(), "points_2d": px[:n].tolist()}, "meta": None}
                      for n, (_, _, px) in zip(counts, views)]}


@pytest.mark.parametrize(
    "make_input, config, exc, message",
    [
        # Configuration messages, in the order the reader and the checks give them.
        (lambda: views_with_counts(54, 54, 54), {**default_config(), "tol": 1e-6}, TypeError,
         f"invalid config payload: unknown field `tol`, expected {CONFIG_KEYS}"),
        (lambda: views_with_counts(54, 54, 54),
         {k: v for k, v in default_config().items() if k not in ("fix_scheimpflug", "fix_poses")}, TypeError,
         "invalid config payload: missing field `fix_scheimpflug`"),
        (lambda: views_with_counts(54, 54, 54), {"init": default_config()["init"]}, TypeError,
         "invalid config payload: missing field `solver`"),
        (lambda: views_with_counts(54, 54, 54), with_config(fix_scheimpflug={"tilt_x": True}), TypeError,
         "invalid config payload: missing field `tilt_y`"),
        (lambda: views_with_counts(54, 54, 54), with_config(distortion_model="fisheye"), TypeError,
         "invalid config payload: "),
        (lambda: views_with_counts(54, 54, 54), with_config(solver__max_iters=0, init__init_iterations=0),
         ValueError, "invalid config: invalid input: init_iterations must be positive"),
        (lambda: views_with_counts(54, 54, 54), with_config(solver__max_iters=0), ValueError,
         "invalid config: invalid input: max_iters must be positive"),
        # Input messages.
        (lambda: views_with_counts(54, 54), None, ValueError, "invalid input: insufficient data: need 3, got 2"),
        (lambda: views_with_counts(54, 3, 2), None, ValueError,
         "invalid input: invalid input: view 1 has too few points (need >= 4, got 3)"),
        (lambda: {}, None, TypeError, "invalid input payload: missing field `views`"),
        # A malformed input is reported before a malformed configuration.
        (lambda: {"views": 3}, {"tol": 1}, TypeError, "invalid input payload: "),
        # Failures inside the steps.
        (lambda: views_with_counts(54, 54, 54), with_config(fix_poses=[7]), RuntimeError,
         "calibration failed: invalid input: fixed pose index 7 out of range (3 views)"),
    ],
)
def test_road_errors(make_input, config, exc, message):
    with pytest.raises(exc) as info:
        run(make_input(), config)
    if message.endswith(": "):
        assert str(info.value).startswith(message)
    else:
        assert str(info.value) == message


def test_non_finite_values_are_found_before_anything_is_read():
    data = views_with_counts(54, 54, 54)
    data["views"][1]["obs"]["points_2d"][5][0] = float("nan")
    with pytest.raises(ValueError) as info:
        run(data, {"tol": 1})
    assert str(info.value) == ("input.views[1].obs.points_2d[5][0]: non-finite float (NaN); "
                               "inputs must contain only finite values")
    with pytest.raises(ValueError, match=r"^config\.solver\.max_iters: non-finite float \(inf\)"):
        run({"views": 3}, with_config(solver__max_iters=float("inf")))


def test_initialiser_failure_is_a_runtime_error():
    data = views_with_counts(54, 54, 54)
    for p in data["views"][2]["obs"]["points_3d"]:
        p[1] = 0.0  # every target point of view 2 on one line
    with pytest.raises(RuntimeError) as info:
        run(data)
    assert str(info.value).startswith("calibration failed: numerical failure: "
                                      "scheimpflug intrinsics initialization failed: ")


# ---------------------------------------------------------------------------------
# Accuracy on synthetic truth (20 views, 0.3 px)

DRAWS = 8


def camera_of(export):
    cam = exported_camera(export)
    cam["cy-fy*tilt_x"] = cam["cy"] - cam["fy"] * cam["tilt_x"]
    cam["cx+fx*tilt_y"] = cam["cx"] + cam["fx"] * cam["tilt_y"]
    return cam


TRUTH_VALUES = camera_of({"params": {"camera": {
    "intrinsics": {k: TRUTH[k] for k in ("fx", "fy", "cx", "cy")} | {"skew": 0.0},
    "distortion": {"k1": TRUTH["k1"], "k2": TRUTH["k2"]}, "sensor": {k: TRUTH[k] for k in ("tilt_x", "tilt_y")}}}})


@pytest.fixture(scope="module")
def repeated():
    """Estimates from independent noise draws over one scene, with the true camera's own
    mean error on the same pixels."""
    target, views = make_scene(num_views=20, seed=100)
    rows = []
    for seed in range(DRAWS):
        pixels = noisy(views, 0.3, seed=1000 + seed)
        truth_error = np.mean(np.concatenate([np.linalg.norm(p - v[2], axis=1) for p, v in zip(pixels, views)]))
        out = run(to_payload(target, pixels))
        rows.append((camera_of(out), out["mean_reproj_error"], truth_error))
    return rows


# Spread of repeated draws (σ) measured over many more draws of this scene; the bounds
# are five of those. A tilt moves the image almost as a shifted principal point does, so
# the combinations cy − fy·tilt_x and cx + fx·tilt_y are held tighter than cx and cy.
SIGMA = {"fx": 1.8, "fy": 1.8, "cx": 3.2, "cy": 2.6, "k1": 0.0085, "k2": 0.07, "tilt_x": 0.002, "tilt_y": 0.002,
         "cy-fy*tilt_x": 1.4, "cx+fx*tilt_y": 2.0}


def test_recovers_the_tilted_camera_within_the_noise(repeated):
    for name, sigma in SIGMA.items():
        values = np.array([r[0][name] for r in repeated])
        assert np.all(np.abs(values - TRUTH_VALUES[name]) < 5 * sigma), (name, values)
        assert abs(values.mean() - TRUTH_VALUES[name]) < 5 * sigma / math.sqrt(DRAWS), (name, values)
    for _, got, truth in repeated:
        # At least as good a fit as the true camera, and not an overfit.
        assert 0.9 * truth < got <= truth


def test_recovers_a_rational_lens_with_k3_free():
    target, views = make_scene(num_views=20, seed=100, cam=RATIONAL)
    pixels = noisy(views, 0.3, seed=7)
    cfg = with_config(distortion_model="rational8", fix_camera__distortion__k3=False)
    out = run(to_payload(target, pixels), cfg)
    cam = camera_of(out)
    assert out["params"]["camera"]["distortion"]["type"] == "rational"
    for name in ("fx", "fy", "cx", "cy", "tilt_x", "tilt_y", "cy-fy*tilt_x", "cx+fx*tilt_y"):
        assert abs(cam[name] - TRUTH_VALUES[name]) < 5 * SIGMA[name], (name, cam[name])
    truth_error = np.mean(np.concatenate([np.linalg.norm(p - v[2], axis=1) for p, v in zip(pixels, views)]))
    assert 0.9 * truth_error < out["mean_reproj_error"] <= truth_error
    # Numerator and denominator trade off, so single coefficients say little; the lens
    # as a whole must bend rays as the true one does, over the field the views cover.
    xs, ys = np.meshgrid(np.linspace(-0.3, 0.3, 13), np.linspace(-0.3, 0.3, 13))
    got, want = np.array(distort(cam, xs, ys)), np.array(distort(RATIONAL, xs, ys))
    assert np.max(np.hypot(*(got - want))) * TRUTH["fx"] < 3.0


# ---------------------------------------------------------------------------------
# Views that vary little: a robot turning its wrist with the camera on the flange, a
# raster of translations with two turned views, three orientations each on a raster.
# The tilt search starts from closed forms that such views leave ill-conditioned; the
# camera must still come back exact from exact pixels, tilted or not.

def weak_views(kind, seed, cam, noise_px=0.0):
    target = grid()
    centre = target.mean(axis=0)
    rng = np.random.default_rng(seed)
    for _ in range(200):
        if kind == "wrist":
            poses = wrist_layout(20, rng, centre)
        else:
            poses = station_layout("shared" if kind == "raster" else "groups", 20, rng, centre, groups=3)
        pixels = [project(cam, r, t, target) for r, t in poses]
        if all(np.all((p > 0) & (p < (1280, 720))) for p in pixels):
            noise = np.random.default_rng(seed + 1)
            return to_payload(target, [p + noise.normal(0.0, noise_px, p.shape) for p in pixels])
    raise AssertionError("no layout keeps the target inside the image")


UNTILTED = {**TRUTH, "tilt_x": 0.0, "tilt_y": 0.0}
WEAK_CASES = [
    ("wrist turns", "wrist", TRUTH, [0, 1]),
    ("wrist turns, untilted sensor", "wrist", UNTILTED, [0, 1]),
    ("a raster of 18 and 2 turned", "raster", TRUTH, [0, 2]),
    ("three orientations", "three", TRUTH, [1, 9]),
    ("three orientations, untilted sensor", "three", UNTILTED, [1, 2]),
]


@pytest.mark.parametrize("case, kind, cam, seeds", WEAK_CASES, ids=[c[0] for c in WEAK_CASES])
def test_weak_views_give_the_camera_exactly(case, kind, cam, seeds):
    for seed in seeds:
        got = exported_camera(run(weak_views(kind, seed, cam)))
        assert abs(got["fx"] / cam["fx"] - 1) < 1e-3 and abs(got["fy"] / cam["fy"] - 1) < 1e-3, (seed, got)
        assert abs(got["cx"] - cam["cx"]) < 0.5 and abs(got["cy"] - cam["cy"]) < 0.5, (seed, got)
        assert abs(got["tilt_x"] - cam["tilt_x"]) < 1e-3 and abs(got["tilt_y"] - cam["tilt_y"]) < 1e-3, (seed, got)


def test_wrist_turns_with_noise_land_where_the_noise_allows():
    # On these pixels OpenCV's tilted model lands 0.1–0.6 % off in fx; a start in the
    # wrong basin lands 30–80 % off.
    for seed in (0, 1, 2):
        got = exported_camera(run(weak_views("wrist", seed, TRUTH, noise_px=0.3)))
        assert abs(got["fx"] / TRUTH["fx"] - 1) < 0.02, (seed, got)
