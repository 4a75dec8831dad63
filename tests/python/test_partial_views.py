"""Calibrations from views that see part of a board larger than the image: each view
holds only the corners inside the image, and the board's origin, a corner of it, lies
outside some views and behind their camera's plane (examples/partial_synth.py). The
corners a view sees still lie in front of its camera, and every calibration comes back
with the true camera and the true view of every corner set, on exact pixels."""
import numpy as np
import pytest

import _lumetra
import handeye_synth
import partial_synth
import planar_synth
import rig_synth

# A scene whose views include some that see only corners away from the board's
# origin, with the origin behind the camera's plane.
SEED = 3


def origin_behind_and_unseen(rot, t, index):
    seen = partial_synth.board()[index]
    return t[2] < 0.0 and not (seen[:, 0].min() <= 0.0 and seen[:, 1].min() <= 0.0)


def check_camera(k, cam):
    assert abs(k["fx"] / cam["fx"] - 1) < 1e-6 and abs(k["fy"] / cam["fy"] - 1) < 1e-6
    assert abs(k["cx"] - cam["cx"]) < 1e-3 and abs(k["cy"] - cam["cy"]) < 1e-3


def check_views(poses, truths):
    """Every estimated (R, t) within a micro-radian and a micrometre of its truth."""
    for pose, (rot, t) in zip(poses, truths):
        assert handeye_synth.rot_err_deg(pose, (rot, t)) < 1e-4
        assert handeye_synth.trans_err_mm(pose, (rot, t)) < 1e-3


def planar_case(cam, run):
    views = partial_synth.planar_views(10, SEED, cam)
    assert any(origin_behind_and_unseen(v.rot, v.t, v.index) for v in views)
    export = run(partial_synth.planar_payload(views))
    check_camera(export["params"]["camera"]["intrinsics"], cam)
    check_views([handeye_synth.from_iso3(p) for p in export["params"]["camera_se3_target"]],
                [(v.rot, v.t) for v in views])
    return export


def planar():
    planar_case(partial_synth.CAMERA, _lumetra.run_planar_intrinsics)


def tilted():
    export = planar_case(partial_synth.TILTED, _lumetra.run_scheimpflug_intrinsics)
    sensor = export["params"]["camera"]["sensor"]
    assert abs(sensor["tilt_x"] - partial_synth.TILTED["tilt_x"]) < 1e-7
    assert abs(sensor["tilt_y"] - partial_synth.TILTED["tilt_y"]) < 1e-7


def handeye():
    stations = partial_synth.Stations("EyeInHand", 10, SEED)
    assert any(origin_behind_and_unseen(v.rot, v.t, v.index) for v in stations.views)
    export = _lumetra.run_single_cam_handeye(stations.payload(), handeye_synth.default_config("EyeInHand"))
    check_camera(export["camera"]["k"], partial_synth.CAMERA)
    he = handeye_synth.from_iso3(export["gripper_se3_camera"])
    assert handeye_synth.rot_err_deg(he, stations.handeye) < 1e-4
    assert handeye_synth.trans_err_mm(he, stations.handeye) < 1e-3


def rig():
    truth = partial_synth.Rig()
    views = partial_synth.rig_views(truth, 10, SEED)
    assert any(origin_behind_and_unseen(*handeye_synth.compose(truth.cam_se3_rig[c], (v.rot, v.t)), v.index[c])
               for v in views for c in range(truth.num_cameras))
    export = _lumetra.run_rig_extrinsics(partial_synth.rig_payload(views), rig_synth.default_config())
    for cam, k in zip(truth.cameras, (c["k"] for c in export["cameras"])):
        check_camera(k, cam)
    check_views([handeye_synth.from_iso3(p) for p in export["cam_se3_rig"]], truth.cam_se3_rig)
    check_views([handeye_synth.from_iso3(p) for p in export["rig_se3_target"]], [(v.rot, v.t) for v in views])


CASES = [("planar camera", planar), ("hand-eye, EyeInHand", handeye), ("rig of 2", rig),
         ("tilted sensor", tilted)]


@pytest.mark.parametrize("case, run", CASES, ids=[c[0] for c in CASES])
def test_views_of_part_of_the_board_give_the_camera(case, run):
    run()


# Far from the board each view sees its corners in a corner or along an edge of the
# image, through the lens's strongest distortion: the closed form's focal lengths
# come out far off, or not at all. Seed 1's closed form looks sound (its principal point
# among the pixels) but turns a steep view's corner behind the camera, and with 0.3 px
# it leaves the focal length at a quarter of the truth; seed 4 has no closed form, and
# its refinement from poses about the board's origin settles with a view turned 140°.
@pytest.mark.parametrize("seed, noise_px", [(1, 0.0), (4, 0.0), (1, 0.3)])
def test_far_views_of_part_of_the_board_give_the_camera(seed, noise_px):
    cam = partial_synth.CAMERA
    views = partial_synth.planar_views(10, seed, layout=partial_synth.FAR)
    pixels = partial_synth.noisy([v.pixels for v in views], noise_px, seed)
    export = _lumetra.run_planar_intrinsics(partial_synth.planar_payload(views, pixels))
    k = export["params"]["camera"]["intrinsics"]
    if noise_px == 0.0:
        check_camera(k, cam)
    else:
        # 0.3 px on these views leaves fx uncertain by about 0.1 %, the principal point
        # by a few tenths of a pixel; another basin is several per cent off.
        assert abs(k["fx"] / cam["fx"] - 1) < 5e-3 and abs(k["cx"] - cam["cx"]) < 3 and abs(k["cy"] - cam["cy"]) < 3


# The fisheye-like lens in the rational model, far from the board: the closed forms have
# no solution, and the Brown–Conrady winner of the candidates, refined in the rational
# model, is the start where that refinement fits the pixels to their noise (seeds 1
# and 4). On seed 16 it settles in a false optimum a third of a pixel off its pixels,
# and the other candidates find the camera.
@pytest.mark.parametrize("seed, noise_px", [(1, 0.0), (4, 0.0), (16, 0.0), (1, 0.3)])
def test_far_views_through_a_fisheye_like_lens_give_the_camera(seed, noise_px):
    cam = partial_synth.RATIONAL
    views = partial_synth.planar_views(10, seed, cam, partial_synth.FAR)
    pixels = partial_synth.noisy([v.pixels for v in views], noise_px, seed)
    config = planar_synth.default_config()
    config["distortion_model"] = "rational8"
    export = _lumetra.run_planar_intrinsics(partial_synth.planar_payload(views, pixels), config)
    k = export["params"]["camera"]["intrinsics"]
    if noise_px == 0.0:
        check_camera(k, cam)
        check_views([handeye_synth.from_iso3(p) for p in export["params"]["camera_se3_target"]],
                    [(v.rot, v.t) for v in views])
    else:
        # 0.3 px through the lens's edge leaves fx uncertain by a few tenths of a per cent.
        assert abs(k["fx"] / cam["fx"] - 1) < 1e-2 and abs(k["cx"] - cam["cx"]) < 5 and abs(k["cy"] - cam["cy"]) < 5
