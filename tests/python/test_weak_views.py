"""Calibrations from views that vary little: a robot turning its wrist with the camera on
the flange, rasters of translations that share one orientation, a few orientations
each on a raster, and a wide-angle lens seen from nearly fronto-parallel views. The
views still determine the cameras: on exact pixels every calibration comes back exact,
and on noisy pixels within what the noise explains. Each case's seeds include views
whose closed-form start is far off (its principal point well outside the pixels, or no
solution at all)."""
import numpy as np
import pytest

import _lumetra
import handeye_synth
import planar_synth
import rig_synth
from station_layouts import first_in_view, station_layout, wrist_layout

IMAGE = (1280, 720)


def inside(pixels, size=IMAGE):
    return all(np.all((p[:, 0] > 0) & (p[:, 0] < size[0]) & (p[:, 1] > 0) & (p[:, 1] < size[1])) for p in pixels)


def layout(kind, num_views, rng, distance=0.6):
    centre = planar_synth.grid().mean(axis=0)
    if kind == "wrist":
        return wrist_layout(num_views, rng, centre, distance)
    if kind == "raster":
        return station_layout("shared", num_views, rng, centre, distance)
    return station_layout("groups", num_views, rng, centre, distance, groups=3)


def planar_views(kind, num_views, seed, cam=planar_synth.TRUTH):
    target = planar_synth.grid()

    def draw(rng):
        poses = layout(kind, num_views, rng)
        return poses, [planar_synth.project(cam, r, t, target) for r, t in poses]

    _, pixels = first_in_view(draw, seed)
    return target, pixels


def check_planar_camera(export, cam, fx_rel, pp_px):
    k = export["params"]["camera"]["intrinsics"]
    assert abs(k["fx"] / cam["fx"] - 1) < fx_rel and abs(k["fy"] / cam["fy"] - 1) < fx_rel
    assert abs(k["cx"] - cam["cx"]) < pp_px and abs(k["cy"] - cam["cy"]) < pp_px


def planar_case(kind, num_views, seed, noise_px=0.0):
    target, pixels = planar_views(kind, num_views, seed)
    rng = np.random.default_rng(seed + 1)
    noisy = [p + rng.normal(0.0, noise_px, p.shape) for p in pixels]
    export = _lumetra.run_planar_intrinsics(planar_synth.to_payload(target, noisy))
    if noise_px == 0.0:
        check_planar_camera(export, planar_synth.TRUTH, 1e-3, 0.5)
    else:
        # 0.3 px on 15 such views leaves the focal length uncertain by a few tenths of a
        # per cent; a start in the wrong basin lands tens of per cent off.
        check_planar_camera(export, planar_synth.TRUTH, 0.02, 40.0)


def wide_rational_case(seed):
    """The wide-angle camera with rational distortion, ten views tilted only 0.05–0.15
    rad: its homographies, bent by the lens, admit no closed-form camera at all."""
    cam = {**planar_synth.WIDE, "k1": 0.1, "k2": -0.02, "k4": 0.4, "k5": 0.05, "k6": 0.0}
    rng = np.random.default_rng(seed)
    target = planar_synth.grid(12, 9, 0.04)
    centre = target.mean(axis=0)
    pixels = []
    while len(pixels) < 10:
        a, tilt = rng.uniform(-np.pi, np.pi), rng.uniform(0.05, 0.15)
        rot = planar_synth.rodrigues(np.array([np.cos(a), np.sin(a), 0.0]) * tilt) @ planar_synth.rodrigues(
            np.array([0.0, 0.0, 0.5 * rng.uniform(-1, 1)]))
        z = rng.uniform(0.3, 0.45)
        t = np.array([z * rng.uniform(-0.8, 0.8), z * rng.uniform(-0.6, 0.6), z]) - rot @ centre
        px = planar_synth.project(cam, rot, t, target)
        if inside([px], (1280, 960)):
            pixels.append(px)
    config = planar_synth.default_config()
    config["distortion_model"] = "rational8"
    export = _lumetra.run_planar_intrinsics(planar_synth.to_payload(target, pixels), config)
    check_planar_camera(export, cam, 1e-3, 0.5)


def rig_case(kind, num_cameras, seed, tilted=False):
    """A rig on a layout; `tilted`: Scheimpflug sensors (without decentring distortion,
    which a tilt would stand in for), whose tilt search has its closed forms from the
    same weak views."""
    def draw(rng):
        poses = layout(kind, 15, rng, distance=0.7)
        payload, rig, pixels = rig_synth.make_rig(num_cameras, 15, 0.0, seed, tilted, np.ones((15, num_cameras), bool),
                                                  not tilted, poses=poses)
        return payload, rig, [p for row in pixels for p in row]

    payload, rig, _ = first_in_view(draw, seed)
    export = _lumetra.run_rig_extrinsics(payload, rig_synth.default_config(sensor={"kind": "Scheimpflug"} if tilted
                                                                           else None))
    for rot_deg, trans_mm in rig_synth.extrinsics_errors(export, rig):
        assert rot_deg < 0.01 and trans_mm < 0.1
    for cam, truth in zip(export["cameras"], rig.cameras):
        assert abs(cam["k"]["fx"] / truth["fx"] - 1) < 1e-3
        assert abs(cam["k"]["cx"] - truth["cx"]) < 0.5 and abs(cam["k"]["cy"] - truth["cy"]) < 0.5
    if tilted:
        for sensor, (tilt_x, tilt_y) in zip(export["sensors"], rig.tilts):
            assert abs(sensor["tilt_x"] - tilt_x) < 1e-4 and abs(sensor["tilt_y"] - tilt_y) < 1e-4


def handeye_case(seed):
    def draw(rng):
        stations = handeye_synth.Stations("EyeInHand", 10, 0.0, 0.0, 0.0, seed,
                                          poses=layout("wrist", 10, rng))
        return stations, stations.pixels

    stations, _ = first_in_view(draw, seed)
    export = _lumetra.run_single_cam_handeye(stations.payload(), handeye_synth.default_config(refine=False))
    errors = stations.errors(export)
    assert errors["handeye_rot_deg"] < 0.01 and errors["handeye_trans_mm"] < 0.1


CASES = [
    ("planar, wrist turns, 8 views", lambda s: planar_case("wrist", 8, s), [4, 7, 8]),
    ("planar, wrist turns, 15 views", lambda s: planar_case("wrist", 15, s), [0, 3, 5]),
    ("planar, a raster of 13 and 2 turned", lambda s: planar_case("raster", 15, s), [0, 4, 11]),
    ("planar, three orientations", lambda s: planar_case("three", 15, s), [1, 2, 6]),
    ("planar, wrist turns, 0.3 px", lambda s: planar_case("wrist", 15, s, noise_px=0.3), [0, 4, 7]),
    ("wide-angle rational lens, nearly fronto-parallel views", wide_rational_case, [0, 1, 2]),
    ("rig of 2, wrist turns", lambda s: rig_case("wrist", 2, s), [0, 2, 5]),
    ("rig of 3, a raster", lambda s: rig_case("raster", 3, s), [0, 1, 3]),
    ("tilted rig of 2, wrist turns", lambda s: rig_case("wrist", 2, s, tilted=True), [0, 1, 2]),
    ("hand-eye, wrist stations", handeye_case, [0, 1, 2]),
]


@pytest.mark.parametrize("case, run, seeds", CASES, ids=[c[0] for c in CASES])
def test_weak_views_give_the_cameras(case, run, seeds):
    for seed in seeds:
        run(seed)
