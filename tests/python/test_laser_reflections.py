"""The laser-line calls on the laser pixels of a real line extractor: reflections far
off the line, heavy laser weights, weak views, laser lines along one line and a plane
that cannot fit its line, on exact pixels against the truth."""
import copy

import numpy as np
import pytest

import _lumetra
import laser_synth as ls
import rig_laser_synth as rls
import rig_synth


def off_the_line(pixels, rng, count, distance=(40.0, 150.0)):
    """`count` of the pixels moved across the line by `distance` px, either way: the
    reflections a line extractor passes on."""
    px = np.array(pixels, dtype=float)
    along = px[-1] - px[0]
    across = np.array([-along[1], along[0]]) / np.linalg.norm(along)
    for k in rng.choice(len(px), count, replace=False):
        px[k] += rng.choice([-1.0, 1.0]) * rng.uniform(*distance) * across
    return px.tolist()


def truth_of(plane):
    return {"normal": np.asarray(plane["normal"], dtype=float), "distance": plane["distance"]}


def rodrigues(axis, angle):
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]]) / np.linalg.norm(axis)
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


# Each case gives the call to make and the truth of the plane it should return (or the
# text of its refusal).

def device_lines_close_together():
    # Three boards at nearly one depth: their laser lines run a few millimetres apart,
    # and 3 of every 40 pixels 40–150 px off the line turned the first plane so far
    # that the call returned a plane 25° off.
    rng = np.random.default_rng(60)
    poses = [(ls.rot(0, rng.uniform(-0.4, 0.4)) @ ls.rot(1, rng.uniform(-0.4, 0.4)) @ ls.rot(2, rng.uniform(-0.3, 0.3)),
              np.array([rng.uniform(-0.02, 0.02), rng.uniform(-0.02, 0.02), 0.5 + 0.005 * k])) for k in range(3)]
    views, truth = ls.make_device(seed=5, poses=poses)
    rng = np.random.default_rng(5)
    for view in views:
        view["meta"]["laser_pixels"] = off_the_line(view["meta"]["laser_pixels"], rng, 3)
    return lambda: _lumetra.run_laserline_device(views)["estimate"]["params"]["plane"], truth


def rig_laser_in_two_views(residual):
    # Camera 1 sees its laser in two views only, 2 of ~30 pixels of each far off the
    # line: the call returned a plane 64° off (82° with the point-to-plane residual).
    def make():
        data, truth = rls.make_rig_laser(num_cameras=2, num_views=8, noise_px=0.0, seed=2)
        rng = np.random.default_rng(2)
        kept = 0
        for view in data["dataset"]["views"]:
            if view["laser_pixels"][1] is None:
                continue
            if kept < 2 and view["cameras"][1] is not None:
                kept += 1
                view["laser_pixels"][1] = off_the_line(view["laser_pixels"][1], rng, 2)
            else:
                view["laser_pixels"][1] = None
        config = rls.device_config(residual)
        return lambda: _lumetra.run_rig_laserline_device(data, config)["laser_planes_cam"][1], truth_of(
            truth.planes_cam[1])
    return make


def joint_with_reflections():
    # Two of every camera's laser pixels in every station far off the line bent the
    # planes by 1.3–4.3° under the joint call's former default (no loss).
    cell = rls.RigLaserCell("EyeInHand", num_cameras=2, num_views=10, noise_px=0.0, seed=0)
    rng = np.random.default_rng(0)
    for view in cell.payload["views"]:
        pixels = view["obs"]["laser_pixels"]
        for c, px in enumerate(pixels):
            if px is not None:
                pixels[c] = off_the_line(px, rng, 2)
    return lambda: _lumetra.run_rig_handeye_laserline(cell.payload)["laser_planes_cam"][0], truth_of(
        cell.truth.planes_cam[0])


def device_heavy_line_distance_weight():
    # laser_weight 1e6 with the line-distance residual: the refinement crawled along the
    # laser lines' valley and stopped 0.14° off on exact pixels.
    views, truth = ls.make_device(num_views=6, seed=0)
    config = ls.device_config(ls.optimize_config(laser_weight=1e6))
    return lambda: _lumetra.run_laserline_device(views, config)["estimate"]["params"]["plane"], truth


def device_views_turned_about_the_laser_line():
    # Six boards turned only about the laser line's direction, 200 laser pixels a view:
    # the refinement from the closed form used its 50 iterations and stopped 0.45° off.
    n, _ = ls.laser_plane()
    axis = np.cross(n, [0.0, 0.0, 1.0])
    rng = np.random.default_rng(2)
    poses = [(rodrigues(axis, np.radians(rng.uniform(-35, 35))) @ ls.rot(0, np.radians(rng.uniform(-2, 2)))
              @ ls.rot(1, np.radians(rng.uniform(-2, 2))),
              np.array([rng.uniform(-0.06, 0.06), rng.uniform(-0.06, 0.06), rng.uniform(0.45, 0.6)]))
             for _ in range(6)]
    views, truth = ls.make_device(seed=2, poses=poses, samples=200)
    return lambda: _lumetra.run_laserline_device(views)["estimate"]["params"]["plane"], truth


def device_one_pixel_far_off_its_line():
    # One of 320 exact laser pixels 2000 px off its line: the refinement stopped after
    # 5 iterations on a step that gained next to nothing, the plane 0.11° and 0.11 mm off.
    views, truth = ls.make_device(num_views=8, seed=4)
    pixels = views[3]["meta"]["laser_pixels"]
    pixels[10] = [pixels[10][0] + 1200.0, pixels[10][1] + 1600.0]
    return lambda: _lumetra.run_laserline_device(views)["estimate"]["params"]["plane"], truth


def rig_lines_along_one_line():
    # Every board contains the same line of the laser plane, so each view sees that one
    # line: the rig's first fit said "invalid input: … invalid input: collinear points".
    poses = ls.poses_about_one_laser_line(4)
    views, truth = ls.make_device(seed=3, poses=poses)
    cam = truth["camera"]
    data = {"dataset": {"num_cameras": 1,
                        "views": [{"cameras": [v["obs"]], "laser_pixels": [v["meta"]["laser_pixels"]]} for v in views]},
            "upstream": {"intrinsics": [{k: cam[k] for k in ("fx", "fy", "cx", "cy")} | {"skew": 0.0}],
                         "distortion": [{k: cam[k] for k in ("k1", "k2", "k3", "p1", "p2")} | {"iters": 8}],
                         "sensors": [{"tilt_x": 0.0, "tilt_y": 0.0}],
                         "cam_se3_rig": [rig_synth.iso3(np.eye(3), np.zeros(3))],
                         "rig_se3_target": [rig_synth.iso3(r, t) for r, t in poses]}}
    return lambda: _lumetra.run_rig_laserline_device(data), (
        "calibration failed: numerical failure: laser plane is not determined: the laser lines of all views lie "
        "along one line")


def rig_lines_no_plane_fits():
    # Camera 1's lines moved 60 px across themselves, one view up, the next down: no
    # plane meets them all, and the call returned one 36° off with its laser error at
    # 37 px.
    data, _ = rls.make_rig_laser(num_cameras=2, num_views=8, noise_px=0.0, seed=0)
    k = 0
    for view in data["dataset"]["views"]:
        px = view["laser_pixels"][1]
        if px is None:
            continue
        px = np.array(px)
        along = px[-1] - px[0]
        view["laser_pixels"][1] = (px + (k % 3 - 1) * 60.0 * np.array([-along[1], along[0]]) /
                                   np.linalg.norm(along)).tolist()
        k += 1
    return lambda: _lumetra.run_rig_laserline_device(data), (
        r"^calibration failed: numerical failure: laser plane of camera 1 does not fit its laser line: the median "
        r"laser pixel lies \d+\.\d{3} px from it, more than 5 px$")


CASES = [
    pytest.param(device_lines_close_together, id="device-reflections"),
    pytest.param(rig_laser_in_two_views("LineDistNormalized"), id="rig-reflections-line-distance"),
    pytest.param(rig_laser_in_two_views("PointToPlane"), id="rig-reflections-point-to-plane"),
    pytest.param(joint_with_reflections, id="joint-reflections"),
    pytest.param(device_heavy_line_distance_weight, id="device-laser-weight-1e6"),
    pytest.param(device_views_turned_about_the_laser_line, id="device-views-about-the-laser-line"),
    pytest.param(device_one_pixel_far_off_its_line, id="device-one-pixel-2000px-off"),
    pytest.param(rig_lines_along_one_line, id="rig-lines-along-one-line"),
    pytest.param(rig_lines_no_plane_fits, id="rig-plane-misses-its-line"),
]


@pytest.mark.parametrize("make", CASES)
def test_laser_calls_on_extractor_pixels(make):
    # On exact pixels the plane comes back as the pixels fix it (the losses that absorb
    # the reflections leave it within 0.01° and 0.1 mm), or the call refuses with the
    # text of the condition.
    run, expected = make()
    if isinstance(expected, str):
        with pytest.raises(RuntimeError, match=expected if expected.startswith("^") else None) as info:
            run()
        if not expected.startswith("^"):
            assert str(info.value) == expected
        return
    angle, distance = ls.plane_errors(run(), expected)
    assert angle < 0.01 and distance < 1e-4, (angle, distance)
