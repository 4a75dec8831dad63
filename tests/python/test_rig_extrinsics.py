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


# Tilted rigs: 3 cameras at tilts of 0.02–0.05 rad, partial overlap, 0.2 px, no
# tangential terms (the Scheimpflug mode holds them at zero). A small tilt is nearly a
# turn of the camera plus a shift of its principal point, which only the lens
# distortion tells apart, so even the best fit of these data leaves a camera's turn in
# the rig off by up to a degree. The bounds are that best fit, measured once by an
# independent least-squares fit started at the truth and run to convergence: for the
# default configuration each camera alone to its own optimum, then the rig poses with
# the cameras held. A correct calibration lands on it: RMS within 3 %, each camera's
# rotation and translation within 10 % (plus 0.05° and 0.2 mm). (Holding a target pose
# at its closed-form value, tangential terms at a closed form's values, or a principal
# point where a closed form put it ends 15–40 % above the noise, or degrees and
# centimetres off.)
TILTED = {
    # (seed, views): (RMS px, rotation deg per camera, translation mm per camera)
    (1, 15): (0.2806, (0.0, 0.942, 0.092), (0.0, 0.61, 3.01)),
    (4, 15): (0.2798, (0.0, 0.43, 1.017), (0.0, 3.06, 0.68)),
    (1, 60): (0.2779, (0.0, 0.464, 0.497), (0.0, 0.49, 1.08)),
}


def rms_px(export):
    errors = np.array([r["error_px"] for r in export["per_feature_residuals"]["target"]])
    return float(np.sqrt(np.mean(errors ** 2)))


def assert_reaches(export, rig, best):
    rms, rotations, translations = best
    assert rms_px(export) < 1.03 * rms
    for (rot_deg, trans_mm), best_rot, best_trans in zip(extrinsics_errors(export, rig), rotations, translations):
        assert rot_deg < 1.1 * best_rot + 0.05 and trans_mm < 1.1 * best_trans + 0.2


def tilted_rig(seed, views, tilted=True):
    return make_rig(num_cameras=3, num_views=views, noise_px=NOISE, seed=seed, scheimpflug=tilted, tangential=False)


@pytest.fixture(scope="module")
def scheimpflug():
    payload, rig, _ = tilted_rig(1, 15)
    return payload, rig, run(payload, default_config({"kind": "Scheimpflug"}))


@pytest.mark.parametrize("seed, views", list(TILTED), ids=[f"seed{s}-{v}views" for s, v in TILTED])
def test_scheimpflug_rig_with_the_default_mode_reaches_the_best_fit(seed, views, scheimpflug):
    if (seed, views) == (1, 15):
        _, rig, ex = scheimpflug
    else:
        payload, rig, _ = tilted_rig(seed, views)
        ex = run(payload, default_config({"kind": "Scheimpflug"}))
    assert_reaches(ex, rig, TILTED[(seed, views)])
    for cam in ex["cameras"]:
        # The tangential terms and k3 are held by the mode's default mask, and the
        # closed form does not fit them either.
        assert (cam["dist"]["p1"], cam["dist"]["p2"], cam["dist"]["k3"]) == (0.0, 0.0, 0.0)


def test_scheimpflug_rig_refined_whole_reaches_the_best_fit_of_that_model(scheimpflug):
    payload, rig, held = scheimpflug
    sensor = {"kind": "Scheimpflug", "refine_scheimpflug_in_rig_ba": True}
    ex = run(payload, default_config(sensor, refine_intrinsics=True))
    assert len(ex["sensors"]) == 3 and list(ex["sensors"][0]) == ["tilt_x", "tilt_y"]
    # The best fit of this freer model, from the truth: the cameras' intrinsics, k1, k2
    # and tilts refined with the rig. Freeing p1 and p2 as well would let them, the
    # tilts and the cameras' turns trade off: turns off by degrees at the same RMS.
    assert_reaches(ex, rig, (0.2793, (0.0, 0.908, 0.247), (0.0, 0.98, 0.72)))
    assert rms_px(ex) <= rms_px(held) + 1e-9
    for cam, before, truth in zip(ex["cameras"], held["cameras"], rig.cameras):
        # Both flags free what they name and nothing more.
        assert cam["k"] != before["k"] and cam["dist"]["k1"] != before["dist"]["k1"]
        assert (cam["dist"]["p1"], cam["dist"]["p2"], cam["dist"]["k3"]) == (0.0, 0.0, 0.0)
        assert cam["k"]["fx"] == pytest.approx(truth["fx"], rel=0.01)
    assert ex["sensors"] != held["sensors"]


def test_untilted_sensors_in_the_scheimpflug_mode_come_out_untilted():
    payload, rig, _ = tilted_rig(1, 15, tilted=False)
    ex = run(payload, default_config({"kind": "Scheimpflug"}))
    # The best fit from the truth finds tilts of at most 0.0076 rad.
    assert all(abs(s["tilt_x"]) < 0.012 and abs(s["tilt_y"]) < 0.012 for s in ex["sensors"])
    assert_reaches(ex, rig, (0.2807, (0.0, 1.074, 0.299), (0.0, 1.07, 3.46)))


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
