"""run_laserline_device: a synthetic laser-line device recovered from Python payloads,
the export as the library writes it, the configuration and input errors, and
degenerate laser data."""
import copy

import numpy as np
import pytest

import _lumetra
import _lumetra_testing as t
import laser_synth as ls

EXPORT_KEYS = ["kind", "estimate", "stats", "mean_reproj_error", "per_cam_reproj_errors", "per_feature_residuals"]
CONFIG_KEYS = "`init`, `sensor_init`, `solver`, `optimize`"
OPTIMIZE_KEYS = ("`calib_loss`, `laser_loss`, `calib_weight`, `laser_weight`, `fix_camera`, `fix_sensor`, "
                 "`fix_poses`, `fix_plane`, `laser_residual_type`")

# Metres to pixels for the point-to-plane residual: (f / z)² at about 1250 px and 0.5 m.
METRIC_WEIGHT = 6.25e6


def run(views, config=None):
    return _lumetra.run_laserline_device(views, config)


def full_config(residual_type, tilt=(0.0, 0.0), **changes):
    metric = residual_type == "PointToPlane"
    settings = dict(fix_poses=[], laser_residual_type=residual_type, laser_weight=METRIC_WEIGHT if metric else 1.0,
                    laser_loss={"Huber": {"scale": 1.0}})
    settings.update(changes)
    opt = ls.optimize_config(**settings)
    return ls.device_config(opt, sensor_init=tilt, max_iters=100)


@pytest.fixture(scope="module")
def device():
    return ls.make_device(num_views=10, noise_px=0.1, seed=1)


def test_defaults_recover_the_device_and_export_it_as_specified(device):
    views, truth = device
    out = run(views)
    assert list(out) == EXPORT_KEYS
    assert out["kind"] == "laserline_device"
    est = out["estimate"]
    assert list(est) == ["params", "report"]
    params = est["params"]
    assert list(params) == ["intrinsics", "distortion", "sensor", "poses", "plane"]
    assert list(params["intrinsics"]) == ["fx", "fy", "cx", "cy", "skew"]
    assert list(params["distortion"]) == ["k1", "k2", "k3", "p1", "p2", "iters"]
    assert params["distortion"]["k3"] == 0.0 and params["distortion"]["iters"] == 8
    assert params["sensor"] == {"tilt_x": 0.0, "tilt_y": 0.0}  # fixed by default
    assert len(params["poses"]) == len(views)
    assert isinstance(params["plane"]["normal"], tuple) and len(params["plane"]["normal"]) == 3
    assert list(est["report"]) == ["final_cost", "num_iters"]

    stats = out["stats"]
    assert list(stats) == ["mean_reproj_error", "mean_laser_error", "per_view_reproj_errors",
                           "per_view_laser_errors"]
    assert len(stats["per_view_reproj_errors"]) == len(views) == len(stats["per_view_laser_errors"])
    assert out["mean_reproj_error"] == stats["mean_reproj_error"]
    assert out["per_cam_reproj_errors"] == [stats["mean_reproj_error"]]
    assert stats["mean_reproj_error"] < 0.3 and stats["mean_laser_error"] < 0.3  # px at 0.1 px noise

    feats = out["per_feature_residuals"]
    assert list(feats) == ["target", "laser", "target_hist_per_camera", "laser_hist_per_camera"]
    assert len(feats["target"]) == sum(len(v["obs"]["points_3d"]) for v in views)
    assert len(feats["laser"]) == sum(len(v["meta"]["laser_pixels"]) for v in views)
    assert len(feats["target_hist_per_camera"]) == 1 and len(feats["laser_hist_per_camera"]) == 1
    first = feats["laser"][0]
    assert (first["pose"], first["camera"], first["feature"]) == (0, 0, 0)
    assert abs(first["residual_m"]) < 1e-3 and first["residual_px"] < 2.0
    assert len(first["projected_line_px"]) == 2
    assert feats["laser"][40]["pose"] == 1 and feats["laser"][40]["feature"] == 0
    assert feats["laser_hist_per_camera"][0]["count"] == len(feats["laser"])

    # No pose is held by default, so the camera and the plane end where the noise puts
    # them (a pose held at its closed-form start put fx 8 px and the plane 0.5 mm off).
    angle, dist = ls.plane_errors(params["plane"], truth)
    assert angle < 0.15 and dist < 1e-4
    assert abs(params["intrinsics"]["fx"] - truth["camera"]["fx"]) < 1


@pytest.mark.parametrize("residual_type", ["LineDistNormalized", "PointToPlane"])
def test_full_config_with_both_residual_types(device, residual_type):
    views, truth = device
    out = run(views, full_config(residual_type))
    angle, dist = ls.plane_errors(out["estimate"]["params"]["plane"], truth)
    assert angle < 0.15 and dist < 2e-4
    stats = out["stats"]
    # Statistics in the residual's own unit: metres or pixels.
    assert stats["mean_laser_error"] < (1e-4 if residual_type == "PointToPlane" else 0.3)
    assert abs(out["estimate"]["params"]["intrinsics"]["fx"] - truth["camera"]["fx"]) < 3


def test_tilted_sensor_init():
    views, truth = ls.make_device(num_views=10, noise_px=0.1, seed=2, cam=ls.TILTED)
    tilt = (ls.TILTED["tilt_x"], ls.TILTED["tilt_y"])
    out = run(views, full_config("LineDistNormalized", tilt=tilt))
    assert out["estimate"]["params"]["sensor"] == {"tilt_x": tilt[0], "tilt_y": tilt[1]}
    angle, dist = ls.plane_errors(out["estimate"]["params"]["plane"], truth)
    assert angle < 0.15 and dist < 2e-4
    assert out["stats"]["mean_reproj_error"] < 0.2
    # Started untilted with the tilt free, the refinement moves the tilt off zero.
    free = run(views, full_config("LineDistNormalized", fix_sensor=False))
    assert free["estimate"]["params"]["sensor"] != {"tilt_x": 0.0, "tilt_y": 0.0}


@pytest.mark.parametrize("residual_type", ["LineDistNormalized", "PointToPlane"])
@pytest.mark.parametrize("noise", [0.1, 0.3, 1.0])
def test_noise_explains_the_plane_error(residual_type, noise):
    # Over two seeds the plane normal stays within 1.5° per pixel of noise and the
    # distance within 2 mm per pixel (measured: about 0.35° and 0.5 mm per pixel).
    for seed in range(2):
        views, truth = ls.make_device(num_views=10, noise_px=noise, seed=10 + seed, cam=ls.TILTED)
        out = run(views, full_config(residual_type, tilt=(ls.TILTED["tilt_x"], ls.TILTED["tilt_y"])))
        angle, dist = ls.plane_errors(out["estimate"]["params"]["plane"], truth)
        assert angle < 1.5 * noise and dist < 2e-3 * noise, (seed, angle, dist)


# A laser triangulation device: a 1200 px camera (k1 −0.08), a laser plane that crosses
# the optical axis at 0.45 m and 25°, ten poses of a 9×7 grid of 3 cm squares 0.4–0.5 m
# away, 0.1 px of noise on the corners and 0.3 px on the laser pixels.
TRIANGULATION_CAMERA = {**ls.CAMERA, "fx": 1200.0, "fy": 1200.0}
TRIANGULATION = dict(num_views=10, noise_px=0.1, laser_noise_px=0.3, plane=ls.plane_at(25.0, 0.45), square=0.03,
                     turn=0.5, depth=(0.4, 0.5), offset=0.05)
# A plane this close is as good as the device's data make it: over ten seeds the
# free fit lands 0.004–0.062° and up to 0.15 mm off.
PLANE_DEG, PLANE_M = 0.06, 2.5e-4


def default_call(tilt, residual_type):
    """What a new user passes: nothing, or the default configuration with only the
    sensor's known tilt and the residual type changed."""
    if tilt == (0.0, 0.0) and residual_type == "LineDistNormalized":
        return None
    config = t.default_config("run_laserline_device")
    config["sensor_init"] = {"tilt_x": tilt[0], "tilt_y": tilt[1]}
    config["optimize"]["laser_residual_type"] = residual_type
    return config


def free_fit(tilt, residual_type):
    """The same data and residual with no pose held and no robust loss."""
    config = default_call(tilt, residual_type) or t.default_config("run_laserline_device")
    config["optimize"].update(fix_poses=[], calib_loss="None", laser_loss="None")
    return config


@pytest.mark.parametrize("residual_type", ["LineDistNormalized", "PointToPlane"])
@pytest.mark.parametrize("tilt", [(0.0, 0.0), (0.02, -0.015), (0.05, 0.03)], ids=["untilted", "tilted", "tilted_more"])
def test_the_default_reaches_the_plane_its_data_allow(tilt, residual_type):
    # The default refinement holds no pose at its closed-form start (which ignores the
    # distortion and the tilt: held there, a pose bent the plane 0.2–2.3° and up to 2 mm
    # here). It reaches the free fit within half again, or the bounds below which the
    # noise alone decides between the two.
    camera = {**TRIANGULATION_CAMERA, "tilt_x": tilt[0], "tilt_y": tilt[1]}
    for seed in range(3):
        views, truth = ls.make_device(seed=seed, cam=camera, **TRIANGULATION)
        out = run(views, default_call(tilt, residual_type))
        angle, dist = ls.plane_errors(out["estimate"]["params"]["plane"], truth)
        free_angle, free_dist = ls.plane_errors(run(views, free_fit(tilt, residual_type))["estimate"]["params"]["plane"],
                                                truth)
        assert angle <= max(1.5 * free_angle, PLANE_DEG), (seed, angle, free_angle)
        assert dist <= max(1.5 * free_dist, PLANE_M), (seed, dist, free_dist)
        assert out["estimate"]["params"]["sensor"] == {"tilt_x": tilt[0], "tilt_y": tilt[1]}


def test_the_example_spells_out_the_default_configuration():
    # examples/laserline_device.py shows what a user gets: the default with the tilt and
    # the residual type set.
    import laserline_device as example
    assert example.DEFAULT_CONFIG == t.default_config("run_laserline_device")


def test_configuration_is_read_whole(device):
    views, _ = device
    # "None" or a Cauchy robust loss in the solver settings changes nothing here.
    a = run(views, full_config("LineDistNormalized"))
    cfg = full_config("LineDistNormalized")
    cfg["solver"]["robust_loss"] = {"Cauchy": {"scale": 2.0}}
    assert run(views, cfg)["estimate"] == a["estimate"]
    # fix_poses may be a set; a pose index past the last view is ignored.
    cfg = full_config("LineDistNormalized", fix_poses={0, 99})
    assert run(views, cfg)["estimate"]["params"]["poses"][0] == run(
        views, full_config("LineDistNormalized", fix_poses=[0]))["estimate"]["params"]["poses"][0]


def _views_with(mutate, seed=4):
    views, _ = ls.make_device(num_views=4, seed=seed, samples=5)
    views = copy.deepcopy(views)
    mutate(views)
    return views


def _config_with(mutate):
    cfg = full_config("LineDistNormalized")
    mutate(cfg)
    return cfg


def _drop(d, key):
    del d[key]


@pytest.mark.parametrize(
    "views, config, exc, message",
    [
        (_views_with(lambda v: v.__delitem__(slice(2, None))), None, ValueError,
         "invalid input: insufficient data: need 3, got 2"),
        (_views_with(lambda v: [v[1]["obs"][k].__delitem__(slice(3, None)) for k in ("points_3d", "points_2d")]),
         None, ValueError, "invalid input: invalid input: view 1 has too few points (need >= 4 for homography, got 3)"),
        (_views_with(lambda v: v[2]["meta"].__setitem__("laser_pixels", [])), None, ValueError,
         "invalid input: invalid input: view 2: insufficient data: need 1, got 0"),
        (_views_with(lambda v: v[0]["meta"].__setitem__("laser_weights", [1.0, 2.0])), None, ValueError,
         "invalid input: invalid input: view 0: invalid input: laser weight count 2 must match pixel count 5"),
        (_views_with(lambda v: v[0]["meta"].__setitem__("laser_weights", [1.0, -1.0, 1.0, 1.0, 1.0])), None,
         ValueError, "invalid input: invalid input: view 0: invalid input: laser weights must be non-negative"),
        (_views_with(lambda v: v[0]["meta"].pop("laser_pixels")), None, TypeError,
         "invalid input payload: missing field `laser_pixels`"),
        (_views_with(lambda v: None), _config_with(lambda c: (c["solver"].__setitem__("max_iters", 0),
                                                             c["init"].__setitem__("init_iterations", 0))),
         ValueError, "invalid config: invalid input: max_iters must be positive"),
        (_views_with(lambda v: None), _config_with(lambda c: c["init"].__setitem__("init_iterations", 0)),
         ValueError, "invalid config: invalid input: init_iterations must be positive"),
        (_views_with(lambda v: None), _config_with(lambda c: (c["optimize"].__setitem__("calib_weight", 0.0),
                                                             c["optimize"].__setitem__("laser_weight", 0.0))),
         ValueError, "invalid config: invalid input: calib_weight must be positive"),
        (_views_with(lambda v: None), _config_with(lambda c: c["optimize"].__setitem__("laser_weight", -1.0)),
         ValueError, "invalid config: invalid input: laser_weight must be positive"),
        (_views_with(lambda v: None), _config_with(lambda c: _drop(c["optimize"], "fix_plane")), TypeError,
         "invalid config payload: missing field `fix_plane`"),
        (_views_with(lambda v: None), _config_with(lambda c: _drop(c, "sensor_init")), TypeError,
         "invalid config payload: missing field `sensor_init`"),
        (_views_with(lambda v: None), _config_with(lambda c: c.__setitem__("extra", 1)), TypeError,
         f"invalid config payload: unknown field `extra`, expected one of {CONFIG_KEYS}"),
        (_views_with(lambda v: None), _config_with(lambda c: c["optimize"].__setitem__("extra", 1)), TypeError,
         f"invalid config payload: unknown field `extra`, expected one of {OPTIMIZE_KEYS}"),
        (_views_with(lambda v: None),
         _config_with(lambda c: c["optimize"].__setitem__("laser_residual_type", "PointToLine")), TypeError,
         "invalid config payload: unknown variant `PointToLine`, expected `PointToPlane` or `LineDistNormalized`"),
    ],
)
def test_errors(views, config, exc, message):
    with pytest.raises(exc) as info:
        run(views, config)
    assert str(info.value) == message


def test_residual_type_may_be_a_one_key_dict(device):
    views, _ = device
    cfg = full_config("LineDistNormalized")
    cfg["optimize"]["laser_residual_type"] = {"PointToPlane": None}
    by_name = full_config("LineDistNormalized")
    by_name["optimize"]["laser_residual_type"] = "PointToPlane"
    assert run(views, cfg)["estimate"] == run(views, by_name)["estimate"]


def test_laser_pixels_of_one_pose_only_are_refused():
    # Only the first view carries laser pixels: no plane can come of it.
    views, _ = ls.make_device(num_views=5, noise_px=0.1, seed=6)
    for v in views[1:]:
        v["meta"]["laser_pixels"] = []
    with pytest.raises(ValueError) as info:
        run(views)
    assert str(info.value) == "invalid input: invalid input: view 1: insufficient data: need 1, got 0"


def test_laser_lines_along_one_line_fail_instead_of_giving_a_plane():
    # Every target plane contains the same line of the laser plane, so every view sees
    # the same laser line: any plane through it fits the data equally well.
    views, _ = ls.make_device(noise_px=0.1, seed=3, poses=ls.poses_about_one_laser_line(8))
    with pytest.raises(RuntimeError) as info:
        run(views)
    assert str(info.value) == ("calibration failed: numerical failure: laser plane is not determined: "
                               "the laser lines of all views lie along one line")


@pytest.mark.parametrize("outlier", [80.0, 160.0, 2000.0, (100.0, 100.0)], ids=["80px", "160px", "2000px", "at_100_100"])
def test_one_gross_outlier_neither_breaks_the_plane_nor_reads_as_one_line(outlier):
    # 320 laser pixels, one of them off its line: the lines still span the plane, and the
    # default robust loss keeps the fit near where the clean data put it (0.08° and
    # 0.06 mm at 0.1 px of noise; with the outlier up to 0.15° and 0.3 mm).
    views, truth = ls.make_device(num_views=8, noise_px=0.1, seed=3)
    pixels = views[3]["meta"]["laser_pixels"]
    if isinstance(outlier, tuple):
        pixels[10] = list(outlier)
    else:
        pixels[10] = [pixels[10][0] + 0.6 * outlier, pixels[10][1] + 0.8 * outlier]
    angle, dist = ls.plane_errors(run(views)["estimate"]["params"]["plane"], truth)
    assert angle < 0.3 and dist < 6e-4, (angle, dist)


def test_a_plane_through_the_camera_centre_is_refused(device):
    # Laser pixels 10⁴ px off the image fit, with a tiny laser error, a plane that passes
    # within a millimetre of the camera centre: it cannot triangulate anything.
    views, _ = device
    shifted = copy.deepcopy(views)
    for view in shifted:
        view["meta"]["laser_pixels"] = [[u + 1e4, v + 1e4] for u, v in view["meta"]["laser_pixels"]]
    with pytest.raises(RuntimeError, match=r"^calibration failed: numerical failure: laser plane of camera 0 passes "
                                           r"\d\.\d{3}e-\d+ m from the camera centre at a scene depth of \d+\.\d{3} m: "
                                           r"it cannot triangulate$"):
        run(shifted)
