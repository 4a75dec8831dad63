"""`run_rig_extrinsics` end to end: the export's shape, recovery of a known 3-camera rig
with partial overlap (pinhole and Scheimpflug), and the step failures as Python sees
them."""
import numpy as np
import pytest

import _lumetra
from rig_synth import default_config, extrinsics_errors, from_iso3, make_rig, rotation_error_deg

run = _lumetra.run_rig_extrinsics

NOISE = 0.2  # px; a mean pixel distance of about 0.25 px


@pytest.fixture(scope="module")
def pinhole():
    payload, rig, _ = make_rig(num_cameras=3, num_views=15, noise_px=NOISE, seed=4)
    return payload, rig, run(payload)


def test_export_shape(pinhole):
    payload, _, ex = pinhole
    assert list(ex) == ["kind", "cameras", "sensors", "cam_se3_rig", "rig_se3_target", "mean_reproj_error",
                        "per_cam_reproj_errors", "per_feature_residuals"]
    assert ex["kind"] == "rig_extrinsics"
    assert ex["sensors"] is None
    assert isinstance(ex["cameras"], list) and len(ex["cameras"]) == 3
    cam = ex["cameras"][0]
    assert list(cam) == ["proj", "dist", "sensor", "k", "_phantom"]
    assert cam["proj"] is None and cam["sensor"] is None and cam["_phantom"] is None
    assert list(cam["k"]) == ["fx", "fy", "cx", "cy", "skew"]
    assert cam["dist"]["k3"] == 0.0 and cam["dist"]["iters"] == 8
    assert isinstance(ex["cam_se3_rig"], list) and len(ex["cam_se3_rig"]) == 3
    assert len(ex["rig_se3_target"]) == 15
    assert isinstance(ex["rig_se3_target"][0]["rotation"], tuple)
    assert ex["cam_se3_rig"][0] == {"rotation": (0.0, 0.0, 0.0, 1.0), "translation": (0.0, 0.0, 0.0)}
    assert isinstance(ex["per_cam_reproj_errors"], list) and len(ex["per_cam_reproj_errors"]) == 3

    res = ex["per_feature_residuals"]
    assert list(res) == ["target", "target_hist_per_camera"]
    n_points = sum(len(s["points_3d"]) for v in payload["views"] for s in v["obs"]["cameras"] if s is not None)
    assert len(res["target"]) == n_points
    hist = res["target_hist_per_camera"]
    assert len(hist) == 3
    assert sum(h["count"] for h in hist) == n_points
    # The last camera misses every third view: fewer residuals than camera 0.
    assert hist[2]["count"] < hist[0]["count"]
    # The mean is each camera's mean weighted by its point count.
    counts = [h["count"] for h in hist]
    weighted = sum(m * n for m, n in zip(ex["per_cam_reproj_errors"], counts)) / sum(counts)
    assert ex["mean_reproj_error"] == pytest.approx(weighted, rel=1e-12)


def test_pinhole_rig_recovers_the_truth(pinhole):
    _, rig, ex = pinhole
    # Noise-level fit: 0.2 px Gaussian noise per axis gives a mean distance near 0.25 px.
    assert ex["mean_reproj_error"] < 0.3
    for rot_deg, trans_mm in extrinsics_errors(ex, rig):
        assert rot_deg < 0.5 and trans_mm < 5.0
    for cam, truth in zip(ex["cameras"], rig.cameras):
        assert cam["k"]["fx"] == pytest.approx(truth["fx"], rel=0.01)
        assert cam["k"]["fy"] == pytest.approx(truth["fy"], rel=0.01)
        assert abs(cam["k"]["cx"] - truth["cx"]) < 8.0
        assert abs(cam["k"]["cy"] - truth["cy"]) < 8.0
        assert cam["dist"]["k1"] == pytest.approx(truth["k1"], abs=0.02)


def test_refining_intrinsics_in_the_rig_tightens_the_extrinsics(pinhole):
    payload, rig, ex = pinhole
    joint = run(payload, default_config(refine_intrinsics=True))
    assert joint["mean_reproj_error"] <= ex["mean_reproj_error"] + 1e-9
    for rot_deg, trans_mm in extrinsics_errors(joint, rig):
        assert rot_deg < 0.3 and trans_mm < 3.0


def test_rig_poses_follow_the_reference_camera(pinhole):
    payload, rig, _ = pinhole
    ex = run(payload, default_config(reference=1))
    r1, t1 = from_iso3(ex["cam_se3_rig"][1])
    assert np.allclose(r1, np.eye(3)) and np.allclose(t1, 0.0)
    # Camera 0 seen from camera 1's frame.
    r0, t0 = from_iso3(ex["cam_se3_rig"][0])
    rt1, tt1 = rig.cam_se3_rig[1]
    truth_r = rt1.T  # cam0_se3_cam1 = (cam1_se3_rig)^-1, camera 0 being the truth's rig frame
    truth_t = -rt1.T @ tt1
    assert rotation_error_deg(r0, truth_r) < 0.5
    assert np.linalg.norm(t0 - truth_t) < 0.005


@pytest.fixture(scope="module")
def scheimpflug():
    return make_rig(num_cameras=3, num_views=15, noise_px=NOISE, seed=1, scheimpflug=True, tangential=False)


def test_scheimpflug_rig_fits_to_the_noise(scheimpflug):
    payload, rig, _ = scheimpflug
    sensor = {"kind": "Scheimpflug", "refine_scheimpflug_in_rig_ba": True}
    ex = run(payload, default_config(sensor, refine_intrinsics=True))
    assert len(ex["sensors"]) == 3 and list(ex["sensors"][0]) == ["tilt_x", "tilt_y"]
    assert all(e < 0.3 for e in ex["per_cam_reproj_errors"])
    # A small tilt is nearly a turn of the camera plus a shift of the principal point
    # (K·H factors as a triangular matrix times a rotation); only the lens distortion
    # tells them apart, so a camera's rotation in the rig is determined to a few
    # degrees while its position, which the tilt does not touch, is held to millimetres.
    for rot_deg, trans_mm in extrinsics_errors(ex, rig):
        assert rot_deg < 10.0 and trans_mm < 5.0
    for cam, truth in zip(ex["cameras"], rig.cameras):
        assert cam["k"]["fx"] == pytest.approx(truth["fx"], rel=0.03)
        assert cam["dist"]["k3"] == 0.0


def test_scheimpflug_rig_with_the_default_mode(scheimpflug):
    payload, rig, _ = scheimpflug
    ex = run(payload, default_config({"kind": "Scheimpflug"}))
    # Tilts and intrinsics held in the rig stage: each camera keeps its own fit.
    assert all(e < 0.4 for e in ex["per_cam_reproj_errors"])
    for _, trans_mm in extrinsics_errors(ex, rig):
        assert trans_mm < 20.0


def test_camera_without_overlap_with_the_reference_fails():
    coverage = np.ones((12, 3), dtype=bool)
    coverage[:6, 2] = False
    coverage[6:, 0] = False
    payload, _, _ = make_rig(num_cameras=3, num_views=12, noise_px=NOISE, seed=3, coverage=coverage)
    with pytest.raises(RuntimeError) as info:
        run(payload)
    assert str(info.value) == ("calibration failed: numerical failure: rig extrinsics initialization failed: "
                               "invalid input: no overlapping views between camera 2 and reference 0")


def test_camera_with_too_few_views_is_named():
    coverage = np.ones((6, 3), dtype=bool)
    coverage[2:, 1] = False
    payload, _, _ = make_rig(num_cameras=3, num_views=6, noise_px=NOISE, seed=3, coverage=coverage)
    with pytest.raises(RuntimeError) as info:
        run(payload)
    assert str(info.value) == ("calibration failed: numerical failure: camera 1 has insufficient views: "
                               "insufficient data: need 3, got 2")


def test_divergence_guard_reaches_python():
    payload, _, _ = make_rig(num_cameras=3, num_views=8, noise_px=NOISE, seed=5)
    # Camera 1's detections are off by 60 px (rms per axis): no camera explains them,
    # and its own refinement ends above the guard's 50 px.
    rng = np.random.default_rng(2)
    for view in payload["views"]:
        slot = view["obs"]["cameras"][1]
        if slot is not None:
            slot["points_2d"] = (np.array(slot["points_2d"]) + rng.normal(0.0, 60.0, (len(slot["points_2d"]), 2))).tolist()
    with pytest.raises(RuntimeError) as info:
        run(payload)
    text = str(info.value)
    assert text.startswith("calibration failed: numerical failure: per-camera intrinsics diverged for 1 of 3 cameras "
                           "(camera 1: ")
    assert text.endswith(" px); refusing to poison the rig solve \u2014 check detections/init for these cameras")
