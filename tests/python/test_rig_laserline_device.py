"""run_rig_laserline_device: the laser plane of every camera of a calibrated rig, with
the rig's calibration held; the export and its error texts."""
import copy

import numpy as np
import pytest

import _lumetra
from laser_synth import plane_errors
from rig_laser_synth import device_config, make_rig_laser

R = _lumetra.run_rig_laserline_device

KEYS = ["kind", "laser_planes_rig", "laser_planes_cam", "per_camera_stats", "cameras", "sensors", "cam_se3_rig",
        "rig_se3_target", "mean_reproj_error", "per_feature_residuals"]


@pytest.fixture(scope="module")
def rig3():
    return make_rig_laser(num_cameras=3, num_views=12, noise_px=0.2, seed=1)


@pytest.mark.parametrize("scheimpflug", [False, True])
@pytest.mark.parametrize("residual", ["LineDistNormalized", "PointToPlane"])
def test_every_plane_is_recovered_in_camera_and_rig_frames(scheimpflug, residual):
    data, truth = make_rig_laser(num_cameras=3, num_views=12, noise_px=0.2, seed=2, scheimpflug=scheimpflug)
    out = R(data, device_config(residual))
    for c in range(3):
        # 0.2 px on a few hundred laser pixels at f ≈ 800 px and 0.7 m: a few hundredths
        # of a degree and a few tenths of a millimetre.
        angle, dist = plane_errors(out["laser_planes_cam"][c], truth.planes_cam[c])
        assert angle < 0.15 and dist < 1e-3, (c, angle, dist)
        angle, dist = plane_errors(out["laser_planes_rig"][c], truth.planes_rig[c])
        assert angle < 0.15 and dist < 1e-3, (c, angle, dist)


def test_noise_free_planes_are_exact():
    data, truth = make_rig_laser(num_cameras=2, num_views=6, noise_px=0.0, seed=3, scheimpflug=True)
    out = R(data)
    for c in range(2):
        for got, want in ((out["laser_planes_cam"][c], truth.planes_cam[c]),
                          (out["laser_planes_rig"][c], truth.planes_rig[c])):
            angle, dist = plane_errors(got, want)
            assert angle < 1e-6 and dist < 1e-8
        assert out["per_camera_stats"][c]["mean_laser_error"] < 1e-6
    assert out["mean_reproj_error"] < 1e-4


def test_export_shape(rig3):
    data, truth = rig3
    out = R(data)
    assert list(out) == KEYS
    assert out["kind"] == "rig_laserline_device"
    assert out["sensors"] == [{"tilt_x": 0.0, "tilt_y": 0.0}] * 3  # a list, also for untilted cameras
    assert all(cam["sensor"] is None and cam["proj"] is None for cam in out["cameras"])
    assert [cam["k"]["fx"] for cam in out["cameras"]] == [c["fx"] for c in truth.rig.cameras]
    assert out["cam_se3_rig"] == [dict(p, rotation=tuple(p["rotation"]), translation=tuple(p["translation"]))
                                  for p in data["upstream"]["cam_se3_rig"]]
    assert len(out["rig_se3_target"]) == 12
    plane = out["laser_planes_rig"][0]
    assert list(plane) == ["normal", "distance"] and isinstance(plane["normal"], tuple)
    stats = out["per_camera_stats"][2]
    assert list(stats) == ["mean_reproj_error", "mean_laser_error", "per_view_reproj_errors", "per_view_laser_errors"]
    # Camera 2 misses the target (and so its laser) in every third view.
    seen = [v for v in data["dataset"]["views"] if v["laser_pixels"][2] is not None]
    assert len(stats["per_view_laser_errors"]) == len(seen) < 12

    res = out["per_feature_residuals"]
    assert list(res) == ["target", "laser", "target_hist_per_camera", "laser_hist_per_camera"]
    assert len(res["target_hist_per_camera"]) == len(res["laser_hist_per_camera"]) == 3
    pixels = sum(len(p) for v in data["dataset"]["views"] for p in v["laser_pixels"] if p)
    assert len(res["laser"]) == pixels == sum(h["count"] for h in res["laser_hist_per_camera"])
    first = res["laser"][0]
    assert list(first) == ["pose", "camera", "feature", "observed_px", "residual_m", "residual_px",
                           "projected_line_px"]
    assert (first["pose"], first["camera"], first["feature"]) == (0, 0, 0)
    assert abs(first["residual_m"]) < 1e-3 and first["residual_px"] < 1.5
    errors = [r["error_px"] for r in res["target"] if r["error_px"] is not None]
    assert out["mean_reproj_error"] == pytest.approx(np.mean(errors), rel=1e-12)
    assert 0.15 < out["mean_reproj_error"] < 0.35  # the pixel noise, under the true upstream


def test_starting_planes_from_the_input(rig3):
    data, truth = rig3
    given = copy.deepcopy(data)
    given["initial_planes_cam"] = [{"normal": list(p["normal"]), "distance": p["distance"]} for p in truth.planes_cam]
    given["unused"] = "extra input keys are ignored"
    out = R(given)
    assert plane_errors(out["laser_planes_cam"][1], truth.planes_cam[1])[0] < 0.15
    given["initial_planes_cam"] = given["initial_planes_cam"][:1]
    with pytest.raises(ValueError, match=r"^invalid input: invalid input: initial_planes_cam has 1 entries, "
                                         r"expected 3$"):
        R(given)


def test_input_errors(rig3):
    data, _ = rig3

    def changed(edit):
        d = copy.deepcopy(data)
        edit(d)
        return d

    cases = [
        (lambda d: d["upstream"]["sensors"].pop(), "upstream per-camera lengths must equal num_cameras (3)"),
        (lambda d: d["upstream"]["rig_se3_target"].pop(), "upstream rig_se3_target has 11 entries, expected 12"),
        (lambda d: d["dataset"]["views"][4]["laser_pixels"].pop(), "view 4 has 3/2 camera slots, expected 3"),
        (lambda d: d["dataset"]["views"][0]["cameras"].append(None), "view 0 has 4/3 camera slots, expected 3"),
    ]
    for edit, text in cases:
        with pytest.raises(ValueError) as info:
            R(changed(edit))
        assert str(info.value) == "invalid input: invalid input: " + text

    with pytest.raises(TypeError, match="^invalid input payload: missing field `upstream`$"):
        R({"dataset": data["dataset"]})
    with pytest.raises(TypeError, match="^invalid input payload: "):
        R(changed(lambda d: d["dataset"]["views"][0]["laser_pixels"].__setitem__(0, [[1.0, 2.0, 3.0]])))


def test_config_errors(rig3):
    data, _ = rig3
    with pytest.raises(TypeError) as info:
        R(data, dict(device_config(), fix_plane=True))
    assert str(info.value) == ("invalid config payload: unknown field `fix_plane`, expected `solver` or "
                               "`laser_residual_type`")
    with pytest.raises(TypeError, match="^invalid config payload: missing field `laser_residual_type`$"):
        R(data, {"solver": device_config()["solver"]})
    with pytest.raises(ValueError, match="^invalid config: invalid input: max_iters must be positive$"):
        R(data, device_config(max_iters=0))
    # The solver's robust loss is read but has no effect.
    huber = device_config()
    huber["solver"]["robust_loss"] = {"Huber": {"scale": 1.0}}
    assert R(data, huber)["laser_planes_rig"] == R(data, device_config())["laser_planes_rig"]
    assert R(data, None)["laser_planes_rig"] == R(data)["laser_planes_rig"]


def test_calibration_failures_name_the_camera(rig3):
    data, _ = rig3
    # Camera 1 sees its laser in one view only: its plane cannot be fitted.
    d = copy.deepcopy(data)
    kept = False
    for view in d["dataset"]["views"]:
        if view["laser_pixels"][1] is not None and not kept:
            kept = True
            continue
        view["laser_pixels"][1] = None
    with pytest.raises(RuntimeError) as info:
        R(d)
    assert str(info.value) == ("calibration failed: invalid input: laser plane of camera 1 cannot be fitted: "
                               "insufficient data: need 2, got 1")
    # Camera 2's laser pixels without any target observation: fitted, but nothing to solve.
    d = copy.deepcopy(data)
    for view in d["dataset"]["views"]:
        view["cameras"][2] = None
    with pytest.raises(RuntimeError) as info:
        R(d)
    assert str(info.value) == ("calibration failed: invalid input: camera 2 has no views with both target "
                               "correspondences and laser pixels")


def _plane_payload(plane, scale=1.0):
    return {"normal": [scale * x for x in plane["normal"]], "distance": scale * plane["distance"]}


@pytest.mark.parametrize("normal", [[0.0, 0.0, 0.0], [1e-300] * 3, [1e200] * 3, [0.0, -1e-170, 0.0]])
def test_a_plane_normal_without_a_length_is_refused_with_its_path(rig3, normal):
    # A normal of zero length (also one too short to square) or of infinite length has
    # no direction: every use of the plane would be NaN.
    data, truth = rig3
    given = copy.deepcopy(data)
    given["initial_planes_cam"] = [_plane_payload(p) for p in truth.planes_cam]
    given["initial_planes_cam"][1]["normal"] = normal
    with pytest.raises(TypeError) as info:
        R(given)
    assert str(info.value) == ("invalid input payload: input.initial_planes_cam[1].normal: plane normal must have "
                               "non-zero finite length")


def test_a_start_plane_written_with_a_longer_normal_gives_the_same_planes():
    # The same starting planes, 2° off the truth, with normal and distance both scaled:
    # the same planes, refined to the truth (not returned as started).
    data, truth = make_rig_laser(num_cameras=2, num_views=8, noise_px=0.2, seed=1)
    start = []
    for p in truth.planes_cam:
        n = np.asarray(p["normal"]) + np.array([0.0, 0.035, 0.0])
        start.append({"normal": (n / np.linalg.norm(n)).tolist(), "distance": p["distance"]})
    outs = {}
    for scale in (1.0, 5.0, 0.5):
        given = dict(data, initial_planes_cam=[_plane_payload(p, scale) for p in start])
        outs[scale] = R(given)
    for c in range(2):
        assert plane_errors(outs[1.0]["laser_planes_cam"][c], truth.planes_cam[c])[0] < 0.1
        for scale in (5.0, 0.5):
            angle, dist = plane_errors(outs[scale]["laser_planes_cam"][c], outs[1.0]["laser_planes_cam"][c])
            assert angle < 1e-7 and dist < 1e-10, (scale, c, angle, dist)


def _laser_in_views(data, camera, keep):
    """The input with camera `camera`'s laser pixels kept in the first `keep` views that
    have them, and the true planes as starting planes (no fit needed)."""
    d = copy.deepcopy(data)
    kept = 0
    for view in d["dataset"]["views"]:
        if view["laser_pixels"][camera] is None:
            continue
        if kept < keep and view["cameras"][camera] is not None:
            kept += 1
        else:
            view["laser_pixels"][camera] = None
    return d


@pytest.mark.parametrize("noise", [0.0, 0.1])
def test_the_laser_line_of_one_view_never_determines_a_plane(noise):
    # With noise-free pixels or a little noise alike: a plane made of noise is no plane.
    data, truth = make_rig_laser(num_cameras=2, num_views=8, noise_px=noise, seed=1)
    one = _laser_in_views(data, 0, 1)
    one["initial_planes_cam"] = [_plane_payload(p) for p in truth.planes_cam]
    with pytest.raises(RuntimeError) as info:
        R(one)
    assert str(info.value) == ("calibration failed: numerical failure: laser plane is not determined: only one view "
                               "has a laser line")
    # Two views whose lines differ: a plane.
    two = _laser_in_views(data, 0, 2)
    out = R(two)
    angle, dist = plane_errors(out["laser_planes_cam"][0], truth.planes_cam[0])
    assert angle < 0.5 and dist < 2e-3, (angle, dist)


def test_a_plane_through_the_camera_centre_is_refused_naming_the_camera(rig3):
    # Laser pixels 10⁴ px off the image fit a plane that passes within a millimetre of
    # the camera centre with a tiny laser error: it cannot triangulate anything.
    data, _ = rig3
    d = copy.deepcopy(data)
    for view in d["dataset"]["views"]:
        for c, pixels in enumerate(view["laser_pixels"]):
            if pixels is not None:
                view["laser_pixels"][c] = [[u + 1e4, v + 1e4] for u, v in pixels]
    with pytest.raises(RuntimeError, match=r"^calibration failed: numerical failure: laser plane of camera 0 passes "
                                           r"\d\.\d{3}e-\d+ m from the camera centre at a scene depth of \d+\.\d{3} m: "
                                           r"it cannot triangulate$"):
        R(d)


def test_a_view_whose_laser_pixels_cannot_be_measured_fails(rig3):
    # The target of view 1 moved behind the rig: every laser pixel's ray meets its plane
    # behind the camera, so the view has no laser error to report (0 would read as
    # perfect). The starting planes are given, as no plane can be fitted to such a view.
    data, truth = rig3
    d = copy.deepcopy(data)
    d["initial_planes_cam"] = [_plane_payload(p) for p in truth.planes_cam]
    pose = d["upstream"]["rig_se3_target"][1]
    pose["translation"] = [-x for x in pose["translation"]]
    assert d["dataset"]["views"][1]["laser_pixels"][0] is not None
    with pytest.raises(RuntimeError) as info:
        R(d, device_config("PointToPlane"))
    assert str(info.value) == ("calibration failed: invalid input: camera 0 view 1 has no valid laser residuals for "
                               "error computation")


@pytest.mark.parametrize("edit", [
    lambda up: up["distortion"][0].__setitem__("k1", up["distortion"][0]["k1"] * 1e200),
    lambda up: up["rig_se3_target"][1]["translation"].__setitem__(2, up["rig_se3_target"][1]["translation"][2] * 1e-150),
], ids=["k1_x_1e200", "target_at_the_rig"])
def test_an_export_never_holds_a_non_finite_number(edit):
    # An upstream calibration far out of range leaves the statistics infinite or NaN:
    # the calibration refuses its cameras' errors instead of handing them out.
    data, _ = make_rig_laser(num_cameras=2, num_views=6, noise_px=0.2, seed=1)
    edit(data["upstream"])
    with pytest.raises(RuntimeError, match=r"^calibration failed: numerical failure: rig laser-line device refinement "
                                           r"diverged for 1 of 2 cameras \(camera 0: (inf|NaN) px\), beyond the 50 px "
                                           r"a calibration may leave"):
        R(data)
