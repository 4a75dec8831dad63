"""run_rig_handeye_laserline end to end: a rig on a robot calibrated with every camera's
laser plane in both mounting modes, the export's keys and None placement, the error
paths as Python sees them, and the export mapping laser pixels of a new station to
gripper points within the noise."""
import copy
import math

import numpy as np
import pytest

import _lumetra
from handeye_synth import from_iso3, rot_err_deg, trans_err_mm
from laser_synth import plane_errors
from rig_handeye_synth import FIELDS
from rig_laser_synth import RigLaserCell, joint_config, rig_cal

run = _lumetra.run_rig_handeye_laserline
MODES = ["EyeInHand", "EyeToHand"]
KEYS = ["kind", "laser_planes_rig", "laser_planes_cam", "per_camera_stats", "cameras", "sensors", "cam_se3_rig",
        "rig_se3_target", "handeye_mode", "gripper_se3_rig", "rig_se3_base", "base_se3_target", "gripper_se3_target",
        "robot_deltas", "mean_reproj_error", "per_cam_reproj_errors", "per_feature_residuals"]
STATS = ["mean_reproj_error_px", "reproj_count", "max_reproj_error_px", "reproj_histogram_px", "mean_laser_err_m",
         "max_laser_err_m", "laser_histogram_m", "mean_laser_err_px", "max_laser_err_px", "laser_count"]


@pytest.fixture(scope="module", params=MODES)
def noisy(request):
    """2 cameras, 15 stations, 0.2 px on target and laser pixels, robot poses off by
    0.05° and 0.2 mm per axis."""
    cell = RigLaserCell(request.param, num_cameras=2, num_views=15, noise_px=0.2, robot_rot_deg=0.05,
                        robot_trans_mm=0.2, seed=3)
    return cell, run(cell.payload, joint_config(request.param))


def gripper_errors(cell, cal, planes, seed=99):
    """Distances (m) between mapped laser pixels of a new station and their true points."""
    robot, cameras = cell.new_station(seed)
    return np.concatenate([err for _, err in cell.map_station(cal, planes, robot, cameras)])


def test_export_keys_and_none_placement(noisy):
    cell, ex = noisy
    assert list(ex) == KEYS
    assert ex["kind"] == "rig_handeye_laserline"
    assert ex["handeye_mode"] == cell.mode
    present = FIELDS[cell.mode]
    for key in ("gripper_se3_rig", "rig_se3_base", "base_se3_target", "gripper_se3_target"):
        assert (ex[key] is not None) == (key in present), key
    assert ex["sensors"] == [{"tilt_x": 0.0, "tilt_y": 0.0}] * 2  # a list, also for a pinhole rig
    assert all(c["sensor"] is None for c in ex["cameras"])
    assert len(ex["cam_se3_rig"]) == 2 and len(ex["rig_se3_target"]) == 15
    assert ex["cam_se3_rig"][0] == {"rotation": (0.0, 0.0, 0.0, 1.0), "translation": (0.0, 0.0, 0.0)}
    assert len(ex["robot_deltas"]) == 15 and all(isinstance(d, tuple) and len(d) == 6 for d in ex["robot_deltas"])
    # None held, the first station's neither; each inside its prior (0.5°, 1 mm).
    for d in ex["robot_deltas"]:
        assert any(x != 0.0 for x in d) and np.linalg.norm(d[:3]) < math.radians(0.5) and np.linalg.norm(d[3:]) < 1e-3

    stats = ex["per_camera_stats"]
    assert [list(s) for s in stats] == [STATS, STATS]
    assert all(isinstance(s["reproj_histogram_px"], tuple) and len(s["laser_histogram_m"]) == 5 for s in stats)
    assert ex["per_cam_reproj_errors"] == [s["mean_reproj_error_px"] for s in stats]
    counts = [s["reproj_count"] for s in stats]
    assert ex["mean_reproj_error"] == pytest.approx(
        sum(s["mean_reproj_error_px"] * n for s, n in zip(stats, counts)) / sum(counts), rel=1e-12)
    res = ex["per_feature_residuals"]
    assert list(res) == ["target", "laser", "target_hist_per_camera", "laser_hist_per_camera"]
    pixels = sum(len(p) for v in cell.payload["views"] for p in v["obs"]["laser_pixels"] if p)
    assert len(res["laser"]) == pixels
    assert sum(h["count"] for h in res["target_hist_per_camera"]) == sum(counts)
    assert isinstance(ex["laser_planes_rig"][1]["normal"], tuple)


def test_noisy_rig_is_recovered(noisy):
    cell, ex = noisy
    e = cell.cell.errors(ex)
    # 0.2 px and a robot off by 0.05° and 0.2 mm per axis leave the hand-eye turn a few
    # tenths of a degree off (about what the rig hand-eye calibration alone gets; the
    # joint solve lands a little closer), its translation millimetres (a 1 m lever when
    # the rig stands still).
    assert e["handeye_rot_deg"] < 0.5 and e["handeye_trans_mm"] < 6.0, e
    assert e["cam_rot_deg"][1] < 0.5 and e["cam_trans_mm"][1] < 2.0, e
    for c in range(2):
        for got, want in ((ex["laser_planes_cam"][c], cell.truth.planes_cam[c]),
                          (ex["laser_planes_rig"][c], cell.truth.planes_rig[c])):
            angle, dist = plane_errors(got, want)
            assert angle < 0.4 and dist < 1e-3, (c, angle, dist)
        s = ex["per_camera_stats"][c]
        assert 0.2 < s["mean_reproj_error_px"] < 0.3
        assert s["mean_laser_err_m"] < 5e-4 and 0.15 < s["mean_laser_err_px"] < 0.3
        # Every laser pixel of the camera is measurable: none is counted apart.
        assert s["laser_count"] == sum(len(v["obs"]["laser_pixels"][c] or []) for v in cell.payload["views"])


def test_export_maps_new_laser_pixels_to_gripper_points_within_the_noise(noisy):
    cell, ex = noisy
    got = gripper_errors(cell, ex, ex["laser_planes_rig"])
    # The same pixels through the true calibration: what the pixel noise alone costs.
    floor = gripper_errors(cell, rig_cal(cell.rig, cell.mode), cell.truth.planes_rig_payload())
    rms, floor_rms = np.sqrt(np.mean(got ** 2)), np.sqrt(np.mean(floor ** 2))
    assert rms < 1.5 * floor_rms and rms < 1.5e-3, (rms, floor_rms)


@pytest.mark.parametrize("mode", MODES)
def test_noise_free_stations_are_exact(mode):
    cell = RigLaserCell(mode, num_cameras=3, num_views=10, noise_px=0.0, seed=5)
    ex = run(cell.payload, joint_config(mode, refine_robot=False))
    assert ex["robot_deltas"] is None
    e = cell.cell.errors(ex)
    # The solve stops once the cost is down to 1e-10.
    assert e["handeye_rot_deg"] < 1e-4 and e["handeye_trans_mm"] < 1e-2, e
    assert e["target_rot_deg"] < 1e-4 and e["target_trans_mm"] < 1e-2, e
    assert max(e["cam_rot_deg"]) < 1e-4 and max(e["cam_trans_mm"]) < 1e-3, e
    for c in range(3):
        angle, dist = plane_errors(ex["laser_planes_rig"][c], cell.truth.planes_rig[c])
        assert angle < 1e-4 and dist < 1e-6
    assert ex["mean_reproj_error"] < 1e-4
    assert max(gripper_errors(cell, ex, ex["laser_planes_rig"])) < 1e-5


def test_reference_camera_and_config_none():
    cell = RigLaserCell("EyeInHand", num_cameras=2, num_views=12, noise_px=0.0, seed=6)
    # Without a configuration the defaults apply: EyeInHand, reference camera 0.
    ex = run(cell.payload, None)
    assert ex["handeye_mode"] == "EyeInHand" and ex["cam_se3_rig"][0]["translation"] == (0.0, 0.0, 0.0)
    assert max(cell.cell.errors(ex)["cam_trans_mm"]) < 1e-3
    # With camera 1 as the reference, its frame is the rig frame.
    ex = run(cell.payload, joint_config("EyeInHand", reference=1))
    assert ex["cam_se3_rig"][1] == {"rotation": (0.0, 0.0, 0.0, 1.0), "translation": (0.0, 0.0, 0.0)}


def test_input_errors():
    cell = RigLaserCell("EyeInHand", num_cameras=2, num_views=4, noise_px=0.0, seed=7)
    base = cell.payload

    def fails(exc, text, payload, config=None):
        with pytest.raises(exc) as info:
            run(payload, config)
        assert str(info.value) == text

    fails(ValueError, "invalid input: insufficient data: need 1, got 0", {"views": [], "num_cameras": 2})
    one = copy.deepcopy(base)
    one["num_cameras"] = 1
    fails(ValueError, "invalid input: insufficient data: need 2, got 1", one)
    slots = copy.deepcopy(base)
    slots["views"][0]["obs"]["laser_pixels"].pop()
    fails(ValueError, "invalid input: invalid input: view 0 has 2/1 target/laser slots, expected 2", slots)
    fails(TypeError, "invalid input payload: missing field `num_cameras`", {"views": base["views"]})
    meta = copy.deepcopy(base)
    del meta["views"][1]["meta"]
    fails(TypeError, "invalid input payload: missing field `meta`", meta)

    # Failures of the warm starts come through unchanged.
    fails(RuntimeError, "calibration failed: insufficient data: need 3, got 2", dict(base, views=base["views"][:2]))
    blind = copy.deepcopy(base)
    blind["views"][2]["obs"]["cameras"] = [None, None]
    fails(RuntimeError, "calibration failed: invalid input: view 2 has no observations from any camera", blind)
    fails(RuntimeError, "calibration failed: invalid input: reference_camera_idx 2 is out of range (num_cameras = 2)",
          base, joint_config(reference=2))


def test_a_plane_through_the_camera_centre_is_refused_naming_the_camera():
    # Laser pixels 10⁴ px off the image fit, for camera 0, a plane that passes within a
    # millimetre of its centre: it cannot triangulate anything.
    cell = RigLaserCell("EyeInHand", num_cameras=2, num_views=10, noise_px=0.2, seed=2)
    shifted = copy.deepcopy(cell.payload)
    for view in shifted["views"]:
        for c, pixels in enumerate(view["obs"]["laser_pixels"]):
            if pixels is not None:
                view["obs"]["laser_pixels"][c] = [[u + 1e4, v + 1e4] for u, v in pixels]
    with pytest.raises(RuntimeError, match=r"^calibration failed: numerical failure: laser plane of camera 0 passes "
                                           r"\d\.\d{3}e-\d+ m from the camera centre at a scene depth of \d+\.\d{3} m: "
                                           r"it cannot triangulate$"):
        run(shifted, joint_config())


def test_config_errors():
    cell = RigLaserCell("EyeInHand", num_cameras=2, num_views=4, noise_px=0.0, seed=7)

    def fails(exc, text, config):
        with pytest.raises(exc) as info:
            run(cell.payload, config)
        assert str(info.value) == text

    config = joint_config()
    fails(TypeError, "invalid config payload: unknown field `extra`, expected one of `handeye`, `laserline_init`, "
                     "`joint_ba`", dict(config, extra=1))
    fails(TypeError, "invalid config payload: missing field `handeye`", {"joint_ba": config["joint_ba"]})
    bad = copy.deepcopy(config)
    bad["joint_ba"]["fix_plane"] = True
    fails(TypeError, "invalid config payload: unknown field `fix_plane`, expected one of `solver`, "
                     "`laser_residual_type`, `calib_loss`, `laser_loss`, `calib_weight`, `laser_weight`, "
                     "`default_camera_fix`, `fix_scheimpflug`, `fix_handeye`, `fix_target_ref`, `robot_poses`", bad)
    bad = copy.deepcopy(config)
    del bad["joint_ba"]["calib_loss"], bad["joint_ba"]["robot_poses"]
    fails(TypeError, "invalid config payload: missing field `calib_loss`", bad)

    cases = [
        (("handeye", "solver", "max_iters"), 0, "max_iters must be positive"),
        (("laserline_init", "solver", "max_iters"), 0, "max_iters must be positive"),
        (("joint_ba", "solver", "max_iters"), 0, "joint_ba.solver.max_iters must be positive"),
        (("joint_ba", "robot_poses", "rot_sigma"), 0.0, "robot_rot_sigma must be positive"),
        (("joint_ba", "robot_poses", "trans_sigma"), -1.0, "robot_trans_sigma must be positive"),
    ]
    for (a, b, c), value, text in cases:
        bad = joint_config(refine_robot=False)  # the sigmas are checked all the same
        bad[a][b][c] = value
        fails(ValueError, "invalid config: invalid input: " + text, bad)


def test_tilted_rig_keeps_the_warm_start_tilts():
    mode = "EyeToHand"
    cell = RigLaserCell(mode, num_cameras=2, num_views=15, noise_px=0.2, robot_rot_deg=0.05, robot_trans_mm=0.2,
                        seed=12, scheimpflug=True, tangential=False)
    config = joint_config(mode, sensor={"kind": "Scheimpflug"})
    ex = run(cell.payload, config)
    warm = _lumetra.run_rig_handeye(
        {"views": [{"obs": {"cameras": v["obs"]["cameras"]}, "meta": v["meta"]} for v in cell.payload["views"]],
         "num_cameras": 2}, config["handeye"])
    assert ex["sensors"] == warm["sensors"]  # held by the default fix_scheimpflug
    for c in range(2):
        assert plane_errors(ex["laser_planes_rig"][c], cell.truth.planes_rig[c])[0] < 0.5
    got = gripper_errors(cell, ex, ex["laser_planes_rig"])
    assert np.sqrt(np.mean(got ** 2)) < 1.5e-3
