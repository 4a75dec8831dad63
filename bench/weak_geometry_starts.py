"""Benchmark: every calibration beside a reference on weak view geometries and unusual
lenses, run by run.

Each cell is a calibration, a layout of the views and a camera. Every run draws its
views from its own seed, so that every view sees the whole target inside the image
(a layout that does not is drawn again), calibrates them with lumetra and with the
cell's reference, one call after the other in this process (the order alternating from
run to run, so that a change of the machine's load hits both alike), and compares both
with the truth. It counts, per cell and side:

  * wrong: a result returned as a success but beyond the cell's tolerance (below);
  * refused: the call raised (the messages are counted under the table);
  * the median and the worst error of every measured quantity over the returned runs;
  * the median wall time and, where the export reports one, the median iteration count
    of the final refinement (OpenCV reports none).

Layouts (examples/station_layouts.py), every view seeing the whole target:
  wrist    the camera (or rig) turns by up to 0.25 rad per axis about a point 0.12 m
           behind it, from one pose looking at the target about 0.6 m away (0.7 m for
           rigs, 0.5 m for the laser device) tilted 0.2–0.5 rad: a robot turning its
           wrist with the camera on the flange (wrist_layout)
  raster   n − 2 views of one orientation on a raster of translations, 2 turned at
           random (station_layout "shared")
  three    three orientations, each on a raster (station_layout "groups")
  random   the examples' random views (the control)

The cells, grouped as --parts takes them (--cells takes their names, shell patterns too):
  planar       run_planar_intrinsics, the examples' camera (fx 800, 1280×720, 9×6 grid of
               30 mm): wrist-8, wrist-15, raster-15, three-15, random-20. Reference:
               cv2.calibrateCamera with CALIB_FIX_K3 (the same model).
  lens         run_planar_intrinsics on unusual lenses, 10 views unless named; reference
               calibrateCamera with the matching model flags (rational8: RATIONAL_MODEL,
               thin_prism9: THIN_PRISM_MODEL, both with FIX_K3, so that k4–k6 are free in
               the one and held at zero in the other, as lumetra's models have them):
               wide-bc5 / wide-rat8 / wide-prism9 (planar_synth.WIDE, fx 500, 1280×960,
               12×9 grid of 4 cm, views tilted only 0.05–0.15 rad, fitted with each model);
               rational-4 / -6 / -10 / -25 (the rational camera of
               bench/planar_rational_opencv.py, make_wide_scene's views) and rational-tilt
               (10 views tilted 0.05–0.15 rad); long-wrist / long-three (fx 3000, the
               target 2.25 m away, wrist turns of up to 0.067 rad); barrel-wrist (k1 −0.4,
               k2 0.15, turns of up to 0.05 rad about a point 0.05 m behind); prism-far
               (WIDE with thin-prism terms, a 9×6 target 1–2 m away, 60–120 px wide,
               spread over the image, thin_prism9).
  rig          run_rig_extrinsics, 2 and 3 cameras of examples/rig_synth.py (every camera
               sees every view), 15 views: rig2-wrist, rig2-raster, rig2-three, rig3-...
               Reference: calibrateCamera per camera (CALIB_FIX_K3), then stereoCalibrate
               of every camera against camera 0 with CALIB_FIX_INTRINSIC, as lumetra's
               default holds every camera at its own calibration in the rig solve.
  handeye      run_single_cam_handeye, EyeInHand: he-wrist-10, he-wrist-15, he-raster-15,
               he-three-15. Its configuration has no starting camera, so the reference is
               calibrateCamera (CALIB_FIX_K3) and calibrateHandEye (Tsai, its default) on
               the same recorded robot poses. run_rig_handeye, EyeInHand, 2 cameras, 15
               stations: righe-wrist, righe-raster; reference: the same call started at the
               true cameras (manual_init: per_cam_intrinsics and per_cam_distortion).
  laser        run_laserline_device (examples/laser_synth.py, fx 1250, 1280×1024, 10 views):
               laser-raster, laser-three, laser-wrist. Its configuration takes no starting
               camera (sensor_init holds tilts only): no reference. run_rig_handeye_laserline
               (examples/rig_laser_synth.py, 2 cameras, 15 stations): riglaser-wrist;
               reference: the same call with the hand-eye stage started at the true cameras.
  scheimpflug  run_scheimpflug_intrinsics (examples/scheimpflug_synth.py: tilt 0.1, −0.05
               rad; and the same camera untilted), 20 views: tilt-wrist, tilt-raster (18 + 2),
               tilt-three, tilt-random (the control), and flat-... the same. Reference:
               calibrateCamera with CALIB_TILTED_MODEL as bench/scheimpflug_intrinsics_opencv.py
               runs it.

Errors: fx in % of the true fx; c, the principal point's larger coordinate error, px;
tilt, the larger tilt error, rad; for rigs the worst camera (intrinsics; pose in the rig,
° and mm); h-e, the hand-eye transform (° and mm); plane, the laser plane's normal (°)
and distance (mm), the worst camera's for rigs. Wrong on exact pixels (--noise 0): fx
beyond 0.1 %, c beyond 0.5 px, tilt beyond 0.001 rad, poses and planes beyond 0.01° or
0.1 mm. With noise: fx beyond 2 %, poses and planes beyond 1° or 10 mm; c and tilt are
not judged. Under each cell's rows: the runs that failed (wrong or refused) on one side
while the other was right, and in the planar and lens tables the runs where lumetra's
fx is more than 5 % off while the reference's is within 5 %, and where lumetra's fx error
is more than 5× the reference's (counted only above 0.01 %, so that rounding on exact
pixels does not count); then the refusal messages, counted.

Pixels are exact by default; --noise PX adds Gaussian noise of PX pixels (0.3 is the
other setting of interest), and then the hand-eye cells' recorded robot poses are off
by 0.1° and 0.5 mm per axis at the flange unless --robot-noise says otherwise (exact
robot poses with exact pixels).

--runs-detail prints one line per run besides the tables: each side's errors, iterations,
time, and ok, WRONG or REFUSED with the message.

Each group of cells takes well under a minute at --runs 20 on 2 cores (lens and
scheimpflug, the longest, about 25 s; planar, rig, handeye and laser 5–10 s). Times are
the wall time of one call each, lumetra with its default thread count, OpenCV with its
own.

    LUMETRA_BUILD_DIR=build .venv/bin/python bench/weak_geometry_starts.py \\
        [--parts planar lens rig handeye laser scheimpflug] [--cells 'wrist-*' rig2-three] \\
        [--runs 20] [--noise 0.3] [--robot-noise 0.1 0.5] [--seed0 0] [--runs-detail]

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.
"""
import argparse
import collections
import fnmatch
import math
import os
import statistics
import sys
import time
from dataclasses import dataclass, field

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import cv2  # noqa: E402

import _lumetra  # noqa: E402
import laser_synth  # noqa: E402
import planar_synth as ps  # noqa: E402
import scheimpflug_synth  # noqa: E402
from handeye_synth import Stations, from_iso3, rot_err_deg, trans_err_mm  # noqa: E402
from handeye_synth import default_config as single_handeye_config  # noqa: E402
from rig_extrinsics_opencv import opencv_points, single_camera  # noqa: E402
from rig_handeye_synth import RigCell, truth_seeds  # noqa: E402
from rig_handeye_synth import default_config as rig_handeye_config  # noqa: E402
from rig_laser_synth import RigLaserCell, joint_config  # noqa: E402
from rig_synth import Rig  # noqa: E402
from rig_synth import default_config as rig_config  # noqa: E402
from rig_synth import make_rig  # noqa: E402
from rig_synth import project as rig_project  # noqa: E402
from scheimpflug_intrinsics_opencv import run_opencv as opencv_tilted  # noqa: E402
from station_layouts import station_layout, wrist_layout  # noqa: E402

PARTS = ("planar", "lens", "rig", "handeye", "laser", "scheimpflug")
HD = (1280, 720)
WIDE_IMAGE = (1280, 960)
LASER_IMAGE = (1280, 1024)
GRID_96 = (9, 6, 0.03)
GRID_129 = (12, 9, 0.04)

RATIONAL = {**ps.WIDE, "k1": 0.1, "k2": -0.02, "k4": 0.4, "k5": 0.05, "k6": 0.0}
LONG = {**ps.TRUTH, "fx": 3000.0, "fy": 2962.5}
BARREL = {**ps.TRUTH, "k1": -0.4, "k2": 0.15}
PRISM = {**ps.WIDE, "s1": 0.003, "s2": -0.001, "s3": -0.002, "s4": 0.0008}
FLAT = {**scheimpflug_synth.TRUTH, "tilt_x": 0.0, "tilt_y": 0.0}

# OpenCV logs some failures (a closed-form hand-eye without informative motions) and
# still returns a result: the tables judge that result, and the log lines would only
# break the output apart.
cv2.utils.logging.setLogLevel(cv2.utils.logging.LOG_LEVEL_SILENT)

OPENCV_MODEL = {"brown_conrady5": cv2.CALIB_FIX_K3,
                "rational8": cv2.CALIB_RATIONAL_MODEL | cv2.CALIB_FIX_K3,
                "thin_prism9": cv2.CALIB_THIN_PRISM_MODEL | cv2.CALIB_FIX_K3}


# ---------------------------------------------------------------------------------
# What is measured, and when it counts as wrong

@dataclass(frozen=True)
class Metric:
    key: str
    label: str
    exact: float       # tolerance on exact pixels
    noisy: float       # tolerance with noise; None: not judged


FX = Metric("fx", "fx %", 0.1, 2.0)
PP = Metric("c", "c px", 0.5, None)
TILT = Metric("tilt", "tilt rad", 0.001, None)
RIG_ROT = Metric("rig_deg", "rig °", 0.01, 1.0)
RIG_MM = Metric("rig_mm", "rig mm", 0.1, 10.0)
HE_ROT = Metric("he_deg", "h-e °", 0.01, 1.0)
HE_MM = Metric("he_mm", "h-e mm", 0.1, 10.0)
PLANE_DEG = Metric("plane_deg", "plane °", 0.01, 1.0)
PLANE_MM = Metric("plane_mm", "plane mm", 0.1, 10.0)


@dataclass
class Outcome:
    """One side of one run."""
    errors: dict = field(default_factory=dict)  # metric key → error (empty when refused)
    seconds: float = 0.0
    iters: int = None
    refused: str = None
    wrong: bool = False


def judge(outcome, metrics, noisy):
    if outcome.refused is None:
        for m in metrics:
            tol = m.noisy if noisy else m.exact
            value = outcome.errors.get(m.key)
            if tol is not None and value is not None and not (value <= tol):  # a NaN is wrong too
                outcome.wrong = True
    return outcome


def call(fn, measure):
    """Times fn(); an exception is a refusal, else measure(result) gives (errors, iters)."""
    start = time.perf_counter()
    try:
        out = fn()
    except (RuntimeError, ValueError, TypeError, cv2.error) as e:
        return Outcome(seconds=time.perf_counter() - start, refused=short_message(str(e)))
    seconds = time.perf_counter() - start
    errors, iters = measure(out)
    return Outcome(errors=errors, seconds=seconds, iters=iters)


def short_message(text):
    text = text.strip().replace("calibration failed: ", "")
    if "error: (" in text:  # OpenCV's "OpenCV(x) file:line: error: (-215:...) ..."
        text = "cv2: " + text.split("error: ", 1)[1]
    text = " ".join(text.split())
    return text if len(text) <= 150 else text[:147] + "..."


def camera_errors(values, truth):
    """fx error in %, the principal point's larger coordinate error in px."""
    return {"fx": 100.0 * abs(values["fx"] / truth["fx"] - 1.0),
            "c": max(abs(values["cx"] - truth["cx"]), abs(values["cy"] - truth["cy"]))}


def k_values(k):
    """fx, fy, cx, cy of an OpenCV camera matrix."""
    return {"fx": k[0, 0], "fy": k[1, 1], "cx": k[0, 2], "cy": k[1, 2]}


# ---------------------------------------------------------------------------------
# Geometries: observer_se3_target poses, one function per layout

def wrist(n, rng, centre, distance, max_turn=0.25, pivot=0.12):
    return wrist_layout(n, rng, centre, distance, max_turn, pivot)


def raster(n, rng, centre, distance):
    return station_layout("shared", n, rng, centre, distance)


def three(n, rng, centre, distance):
    return station_layout("groups", n, rng, centre, distance, groups=3)


def random_views(n, rng, centre, distance):
    return [ps.random_pose(rng, centre, distance) for _ in range(n)]


def tilted_rotation(rng, tilt):
    """planar_synth.random_pose's rotation with the tilt drawn from `tilt` (radians)."""
    a = rng.uniform(-np.pi, np.pi)
    axis = np.array([np.cos(a), np.sin(a), 0.0])
    return ps.rodrigues(axis * rng.uniform(*tilt)) @ ps.rodrigues(np.array([0.0, 0.0, 0.5 * rng.uniform(-1, 1)]))


def wide_views(n, rng, centre, distance=None, tilt=None):
    """Views as make_wide_scene draws them (0.3–0.45 m away, moved off the axis to reach
    the image's corners); `tilt`, a range in radians, replaces random_pose's 0.2–0.5."""
    poses = []
    for _ in range(n):
        rot = ps.random_pose(rng, centre)[0] if tilt is None else tilted_rotation(rng, tilt)
        z = rng.uniform(0.3, 0.45)
        poses.append((rot, np.array([z * rng.uniform(-0.8, 0.8), z * rng.uniform(-0.6, 0.6), z]) - rot @ centre))
    return poses


def frontal_wide_views(n, rng, centre, distance=None):
    """Wide views tilted only 0.05–0.15 rad: the target nearly faces the camera."""
    return wide_views(n, rng, centre, tilt=(0.05, 0.15))


def far_views(n, rng, centre, distance=None):
    """A small target 1–2 m away anywhere in a wide image."""
    poses = []
    for _ in range(n):
        rot = ps.random_pose(rng, centre)[0]
        z = rng.uniform(1.0, 2.0)
        poses.append((rot, np.array([z * rng.uniform(-1.0, 1.0), z * rng.uniform(-0.8, 0.8), z]) - rot @ centre))
    return poses


@dataclass
class Geometry:
    name: str
    draw: object             # (n, rng, centre, distance) → poses
    per_view: bool = False   # views independent: a view that misses is drawn again alone
    kwargs: dict = field(default_factory=dict)


def fitted_poses(geometry, n, rng, centre, distance, fits, attempts=5000):
    """n poses of the geometry whose every view `fits` (sees the whole target)."""
    if geometry.per_view:
        poses = []
        for _ in range(attempts * n):
            (pose,) = geometry.draw(1, rng, centre, distance, **geometry.kwargs)
            if fits(pose):
                poses.append(pose)
                if len(poses) == n:
                    return poses
    else:
        for _ in range(attempts):
            poses = geometry.draw(n, rng, centre, distance, **geometry.kwargs)
            if all(fits(p) for p in poses):
                return poses
    raise RuntimeError(f"no {geometry.name} layout of {n} views inside the image in {attempts} draws")


def inside(px, size, margin=0.0):
    w, h = size
    return bool(np.all(np.isfinite(px)) and np.all((px[:, 0] > margin) & (px[:, 0] < w - margin)
                                                    & (px[:, 1] > margin) & (px[:, 1] < h - margin)))


def in_front(rot, t, points):
    return bool(((points @ rot.T + t)[:, 2] > 0.05).all())


def rig_fits(rig, target):
    """Whether every camera of the rig sees the whole target at rig_se3_target."""
    def fits(pose):
        rot, t = pose
        for c in range(rig.num_cameras):
            rc, tc = rig.cam_se3_rig[c]
            cr, ct = rc @ rot, rc @ t + tc
            if not in_front(cr, ct, target) or not inside(rig_project(rig.cameras[c], cr, ct, target, rig.tilts[c]), HD):
                return False
        return True
    return fits


# ---------------------------------------------------------------------------------
# Cells

@dataclass
class Cell:
    name: str
    part: str
    geometry: Geometry
    n: int
    run: object              # (cell, seed, args) → {side: Outcome}
    metrics: tuple
    reference: str           # the reference's label, or why there is none
    camera: dict = None
    model: str = "brown_conrady5"
    size: tuple = HD
    grid: tuple = GRID_96
    distance: float = 0.6
    cameras: int = 1
    has_reference: bool = True

    def describe(self):
        turns = "".join(f", {k} {v}" for k, v in self.geometry.kwargs.items())
        model = "" if self.model == "brown_conrady5" else f", {self.model}"
        at = "" if self.geometry.per_view and self.geometry.name != "random" else f" at {self.distance} m"
        return f"{self.geometry.name}{turns}, {self.n} views{at}{model}"


def geometry(name, **kwargs):
    draw = {"wrist": wrist, "raster": raster, "three": three, "random": random_views, "wide": wide_views,
            "wide-frontal": frontal_wide_views, "far": far_views}[name]
    return Geometry(name, draw, per_view=name in ("random", "wide", "wide-frontal", "far"), kwargs=kwargs)


def planar_cells():
    run = run_planar
    m = (FX, PP)
    cells = [Cell(f"wrist-{n}", "planar", geometry("wrist"), n, run, m, "OpenCV", ps.TRUTH) for n in (8, 15)]
    cells += [Cell("raster-15", "planar", geometry("raster"), 15, run, m, "OpenCV", ps.TRUTH),
              Cell("three-15", "planar", geometry("three"), 15, run, m, "OpenCV", ps.TRUTH),
              Cell("random-20", "planar", geometry("random"), 20, run, m, "OpenCV", ps.TRUTH)]
    return cells


def lens_cells():
    run, m = run_planar, (FX, PP)
    wide = dict(size=WIDE_IMAGE, grid=GRID_129)
    cells = [Cell(f"wide-{short}", "lens", geometry("wide-frontal"), 10, run, m, "OpenCV", ps.WIDE, model, **wide)
             for short, model in (("bc5", "brown_conrady5"), ("rat8", "rational8"), ("prism9", "thin_prism9"))]
    cells += [Cell(f"rational-{n}", "lens", geometry("wide"), n, run, m, "OpenCV", RATIONAL, "rational8", **wide)
              for n in (4, 6, 10, 25)]
    cells += [Cell("rational-tilt", "lens", geometry("wide-frontal"), 10, run, m, "OpenCV", RATIONAL, "rational8",
                   **wide),
              Cell("long-wrist", "lens", geometry("wrist", max_turn=0.067), 10, run, m, "OpenCV", LONG, distance=2.25),
              Cell("long-three", "lens", geometry("three"), 10, run, m, "OpenCV", LONG, distance=2.25),
              Cell("barrel-wrist", "lens", geometry("wrist", max_turn=0.05, pivot=0.05), 10, run, m, "OpenCV",
                   BARREL),
              Cell("prism-far", "lens", geometry("far"), 10, run, m, "OpenCV", PRISM, "thin_prism9",
                   size=WIDE_IMAGE)]
    return cells


def rig_cells():
    return [Cell(f"rig{k}-{g}", "rig", geometry(g), 15, run_rig, (FX, PP, RIG_ROT, RIG_MM), "stereo×" + str(k - 1),
                 distance=0.7, cameras=k)
            for k in (2, 3) for g in ("wrist", "raster", "three")]


def handeye_cells():
    m = (FX, PP, HE_ROT, HE_MM)
    cells = [Cell(f"he-wrist-{n}", "handeye", geometry("wrist"), n, run_single_handeye, m, "OpenCV") for n in (10, 15)]
    cells += [Cell(f"he-{g}-15", "handeye", geometry(g), 15, run_single_handeye, m, "OpenCV")
              for g in ("raster", "three")]
    cells += [Cell(f"righe-{g}", "handeye", geometry(g), 15, run_rig_handeye, m + (RIG_ROT, RIG_MM), "at truth",
                   distance=0.7, cameras=2) for g in ("wrist", "raster")]
    return cells


def laser_cells():
    m = (FX, PP, PLANE_DEG, PLANE_MM)
    cells = [Cell(f"laser-{g}", "laser", geometry(g), 10, run_laserline, m,
                  "none: the configuration takes no starting camera", laser_synth.CAMERA, size=LASER_IMAGE,
                  distance=0.5, has_reference=False) for g in ("raster", "three", "wrist")]
    cells.append(Cell("riglaser-wrist", "laser", geometry("wrist"), 15, run_rig_laserline, m + (HE_ROT, HE_MM),
                      "at truth", distance=0.7, cameras=2))
    return cells


def scheimpflug_cells():
    return [Cell(f"{label}-{g}", "scheimpflug", geometry(g), 20, run_scheimpflug, (FX, PP, TILT), "OpenCV", cam)
            for label, cam in (("tilt", scheimpflug_synth.TRUTH), ("flat", FLAT))
            for g in ("wrist", "raster", "three", "random")]


CELLS = {"planar": planar_cells, "lens": lens_cells, "rig": rig_cells, "handeye": handeye_cells,
         "laser": laser_cells, "scheimpflug": scheimpflug_cells}


# ---------------------------------------------------------------------------------
# Runners, one per calibration: each returns {"lumetra": Outcome, "reference": Outcome}

def in_turn(seed, calls):
    """Runs the (name, thunk) calls one after the other, the order reversed on odd seeds."""
    order = calls if seed % 2 == 0 else calls[::-1]
    return {name: thunk() for name, thunk in order}


def noisy_pixels(pixels, noise, seed):
    if noise <= 0:
        return pixels
    rng = np.random.default_rng(seed + 1000)
    return [px + rng.normal(0.0, noise, px.shape) for px in pixels]


def single_view_scene(cell, seed, project):
    """Target, poses and exact pixels of a one-camera cell."""
    target = ps.grid(*cell.grid)
    centre = target.mean(axis=0)

    def fits(pose):
        return in_front(*pose, target) and inside(project(cell.camera, *pose, target), cell.size)

    poses = fitted_poses(cell.geometry, cell.n, np.random.default_rng(seed), centre, cell.distance, fits)
    return target, poses, [project(cell.camera, r, t, target) for r, t in poses]


def opencv_calibrate(target, pixels, size, flags):
    obj = [target.astype(np.float32)] * len(pixels)
    img = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]
    return cv2.calibrateCamera(obj, img, size, None, None, flags=flags)


def run_planar(cell, seed, args):
    target, _, pixels = single_view_scene(cell, seed, ps.project)
    pixels = noisy_pixels(pixels, args.noise, seed)
    payload = ps.to_payload(target, pixels)
    config = ps.default_config()
    config["distortion_model"] = cell.model

    def lumetra():
        return call(lambda: _lumetra.run_planar_intrinsics(payload, config),
                    lambda out: (camera_errors(out["params"]["camera"]["intrinsics"], cell.camera),
                                 out["report"]["num_iters"]))

    def reference():
        return call(lambda: opencv_calibrate(target, pixels, cell.size, OPENCV_MODEL[cell.model]),
                    lambda out: (camera_errors(k_values(out[1]), cell.camera), None))

    return in_turn(seed, [("lumetra", lumetra), ("reference", reference)])


def run_scheimpflug(cell, seed, args):
    target, _, pixels = single_view_scene(cell, seed, scheimpflug_synth.project)
    pixels = noisy_pixels(pixels, args.noise, seed)
    payload = ps.to_payload(target, pixels)

    def errors(values):
        return {**camera_errors(values, cell.camera),
                "tilt": max(abs(values["tilt_x"] - cell.camera["tilt_x"]),
                            abs(values["tilt_y"] - cell.camera["tilt_y"]))}

    def lumetra_values(out):
        cam = out["params"]["camera"]
        return errors({**cam["intrinsics"], **cam["sensor"]}), out["report"]["num_iters"]

    def lumetra():
        return call(lambda: _lumetra.run_scheimpflug_intrinsics(payload), lumetra_values)

    def reference():
        return call(lambda: opencv_tilted(target, pixels), lambda out: (errors(out[0]), None))

    return in_turn(seed, [("lumetra", lumetra), ("reference", reference)])


def full_coverage(cell):
    return np.ones((cell.n, cell.cameras), dtype=bool)


def rig_poses(cell, seed):
    """rig_se3_target poses of the cell's layout in which every camera sees the whole
    target."""
    target = ps.grid()
    return fitted_poses(cell.geometry, cell.n, np.random.default_rng(seed), target.mean(axis=0), cell.distance,
                        rig_fits(Rig(cell.cameras), target))


def rig_scene(cell, seed, noise):
    """make_rig's payload, truth and pixels on the cell's layout, every camera seeing
    every view."""
    return make_rig(cell.cameras, cell.n, noise, seed, coverage=full_coverage(cell), poses=rig_poses(cell, seed))


def pose_error(estimate, truth):
    """(degrees, mm) between two (R, t) poses."""
    return rot_err_deg(estimate, truth), trans_err_mm(estimate, truth)


def rig_errors(rig, cameras, poses):
    """Worst camera: intrinsics errors (`cameras`: per camera fx, fy, cx, cy) and the
    error of its pose in the rig (`poses`: per camera cam_se3_rig as (R, t))."""
    cams = [camera_errors(values, truth) for values, truth in zip(cameras, rig.cameras)]
    pose = [pose_error(p, rig.cam_se3_rig[c]) for c, p in enumerate(poses)]
    return {"fx": max(c["fx"] for c in cams), "c": max(c["c"] for c in cams),
            "rig_deg": max(p[0] for p in pose), "rig_mm": max(p[1] for p in pose)}


def run_rig(cell, seed, args):
    payload, rig, _ = rig_scene(cell, seed, args.noise)

    def lumetra_errors(out):
        return rig_errors(rig, [c["k"] for c in out["cameras"]], [from_iso3(p) for p in out["cam_se3_rig"]]), None

    def stereo():
        target, images, mask = opencv_points(payload)
        singles = [single_camera(target, images, mask, c) for c in range(cell.cameras)]
        poses = [(np.eye(3), np.zeros(3))]
        views = range(mask.shape[1])
        for c in range(1, cell.cameras):
            out = cv2.stereoCalibrate([target] * len(views), [images[0][v].reshape(-1, 1, 2) for v in views],
                                      [images[c][v].reshape(-1, 1, 2) for v in views], *singles[0], *singles[c], HD,
                                      flags=cv2.CALIB_FIX_K3 | cv2.CALIB_FIX_INTRINSIC)
            poses.append((out[5], out[6].ravel()))
        return [k_values(k) for k, _ in singles], poses

    def lumetra():
        return call(lambda: _lumetra.run_rig_extrinsics(payload, rig_config()), lumetra_errors)

    def reference():
        return call(stereo, lambda out: (rig_errors(rig, *out), None))

    return in_turn(seed, [("lumetra", lumetra), ("reference", reference)])


def robot_noise(args):
    if args.robot_noise is not None:
        return tuple(args.robot_noise)
    return (0.0, 0.0) if args.noise <= 0 else (0.1, 0.5)


def run_single_handeye(cell, seed, args):
    target = ps.grid()

    def fits(pose):
        return in_front(*pose, target) and inside(ps.project(ps.TRUTH, *pose, target), HD)

    poses = fitted_poses(cell.geometry, cell.n, np.random.default_rng(seed), target.mean(axis=0), cell.distance,
                         fits)
    rot_deg, trans_mm = robot_noise(args)
    stations = Stations("EyeInHand", cell.n, args.noise, rot_deg, trans_mm, seed=seed, poses=poses)
    payload = stations.payload()

    def lumetra_errors(out):
        he = pose_error(from_iso3(out["gripper_se3_camera"]), stations.handeye)
        return {**camera_errors(out["camera"]["k"], ps.TRUTH), "he_deg": he[0], "he_mm": he[1]}, None

    def opencv():
        _, k, _, rvecs, tvecs = opencv_calibrate(stations.target_points, stations.pixels, HD, cv2.CALIB_FIX_K3)
        r, t = cv2.calibrateHandEye([b[0] for b in stations.robot], [b[1].reshape(3, 1) for b in stations.robot],
                                    [cv2.Rodrigues(r)[0] for r in rvecs], [t.reshape(3, 1) for t in tvecs],
                                    method=cv2.CALIB_HAND_EYE_TSAI)
        return k, (r, t.ravel())

    def opencv_errors(out):
        k, he = out
        finite = np.all(np.isfinite(he[0])) and np.all(np.isfinite(he[1]))
        he_deg, he_mm = pose_error(he, stations.handeye) if finite else (math.nan, math.nan)
        return {**camera_errors(k_values(k), ps.TRUTH), "he_deg": he_deg, "he_mm": he_mm}, None

    def lumetra():
        return call(lambda: _lumetra.run_single_cam_handeye(payload, single_handeye_config("EyeInHand")),
                    lumetra_errors)

    def reference():
        return call(opencv, opencv_errors)

    return in_turn(seed, [("lumetra", lumetra), ("reference", reference)])


def rig_handeye_errors(rig_cell, out):
    e = rig_cell.errors(out)
    return {**rig_errors(rig_cell.rig, [c["k"] for c in out["cameras"]], [from_iso3(p) for p in out["cam_se3_rig"]]),
            "he_deg": e["handeye_rot_deg"], "he_mm": e["handeye_trans_mm"]}


def run_rig_handeye(cell, seed, args):
    rot_deg, trans_mm = robot_noise(args)
    rc = RigCell("EyeInHand", cell.cameras, cell.n, args.noise, rot_deg, trans_mm, seed=seed,
                 coverage=full_coverage(cell), poses=rig_poses(cell, seed))
    config = rig_handeye_config("EyeInHand")
    started = {**config, "manual_init": {k: v for k, v in truth_seeds(rc.rig).items() if k != "per_cam_sensors"}}

    def side(cfg):
        return lambda: call(lambda: _lumetra.run_rig_handeye(rc.payload, cfg),
                            lambda out: (rig_handeye_errors(rc, out), None))

    return in_turn(seed, [("lumetra", side(config)), ("reference", side(started))])


def laser_fits(cam, target, plane):
    """Whether the view sees the whole target and its laser line inside the image."""
    n, d = plane

    def fits(pose):
        rot, t = pose
        if not in_front(rot, t, target) or not inside(laser_synth.project(cam, target @ rot.T + t), LASER_IMAGE):
            return False
        line = laser_synth.laser_points(rot, t, n, d) @ rot.T + t
        return bool((line[:, 2] > 0.05).all()) and inside(laser_synth.project(cam, line), LASER_IMAGE)
    return fits


def run_laserline(cell, seed, args):
    target = laser_synth.grid()
    poses = fitted_poses(cell.geometry, cell.n, np.random.default_rng(seed), target.mean(axis=0), cell.distance,
                         laser_fits(cell.camera, target, laser_synth.laser_plane()))
    views, truth = laser_synth.make_device(cell.n, args.noise, seed, cell.camera, poses=poses)

    def errors(out):
        p = out["estimate"]["params"]
        deg, metres = laser_synth.plane_errors(p["plane"], truth)
        return ({**camera_errors(p["intrinsics"], cell.camera), "plane_deg": deg, "plane_mm": 1000.0 * metres},
                out["estimate"]["report"]["num_iters"])

    return {"lumetra": call(lambda: _lumetra.run_laserline_device(views), errors)}


def laser_views(laser_cell):
    """The fewest views in which a camera of the cell sees its laser line on the target."""
    return min(sum(1 for v in laser_cell.payload["views"] if v["obs"]["laser_pixels"][c] is not None)
               for c in range(laser_cell.rig.num_cameras))


def run_rig_laserline(cell, seed, args):
    rot_deg, trans_mm = robot_noise(args)
    for attempt in range(200):
        poses = rig_poses(cell, seed + 100000 * attempt)
        lc = RigLaserCell("EyeInHand", cell.cameras, cell.n, args.noise, None, rot_deg, trans_mm, seed=seed,
                          coverage=full_coverage(cell), poses=poses)
        if laser_views(lc) >= 3:
            break
    else:
        raise RuntimeError(f"no {cell.geometry.name} layout shows every camera its laser line in 3 views")
    config = joint_config("EyeInHand")
    started = {**config, "handeye": {**config["handeye"], "manual_init": {
        k: v for k, v in truth_seeds(lc.rig).items() if k != "per_cam_sensors"}}}

    def errors(out):
        e = lc.cell.errors(out)
        planes = [laser_synth.plane_errors(p, truth) for p, truth in zip(out["laser_planes_rig"], lc.truth.planes_rig)]
        cams = [camera_errors(c["k"], truth) for c, truth in zip(out["cameras"], lc.rig.cameras)]
        return {"fx": max(c["fx"] for c in cams), "c": max(c["c"] for c in cams),
                "he_deg": e["handeye_rot_deg"], "he_mm": e["handeye_trans_mm"],
                "plane_deg": max(p[0] for p in planes), "plane_mm": 1000.0 * max(p[1] for p in planes)}, None

    def side(cfg):
        return lambda: call(lambda: _lumetra.run_rig_handeye_laserline(lc.payload, cfg), errors)

    return in_turn(seed, [("lumetra", side(config)), ("reference", side(started))])


# ---------------------------------------------------------------------------------
# Output

def fmt(value):
    if value is None:
        return "—"
    if not math.isfinite(value):
        return "nan"
    if value == 0.0:
        return "0"
    if value < 1e-3 or value >= 1e4:
        return f"{value:.0e}"
    return f"{value:.3g}"


def detail_line(cell, seed, outcomes):
    parts = []
    for side in ("lumetra", "reference"):
        if side not in outcomes:
            continue
        o = outcomes[side]
        who = "lumetra" if side == "lumetra" else cell.reference
        if o.refused is not None:
            parts.append(f"{who}: REFUSED {o.refused[:90]}")
            continue
        errs = " ".join(f"{m.label.replace(' ', '')}={fmt(o.errors.get(m.key))}" for m in cell.metrics
                        if m.key in o.errors)
        it = f" it {o.iters}" if o.iters is not None else ""
        parts.append(f"{who}: {'WRONG' if o.wrong else 'ok'} {errs}{it} {1e3 * o.seconds:.0f} ms")
    print(f"  {cell.name:<15} seed {seed:<4} " + " | ".join(parts), flush=True)


def side_row(label, outcomes, metrics):
    done = [o for o in outcomes if o.refused is None]
    cols = []
    for m in metrics:
        values = [o.errors[m.key] for o in done if m.key in o.errors]
        if values:
            finite = [v for v in values if math.isfinite(v)]
            worst = max(values, key=lambda v: math.inf if not math.isfinite(v) else v)
            cols.append(f"{fmt(statistics.median(finite)) if finite else 'nan'}/{fmt(worst)}")
        else:
            cols.append("—")
    iters = [o.iters for o in done if o.iters is not None]
    wrong = sum(o.wrong for o in outcomes)
    refused = sum(o.refused is not None for o in outcomes)
    return (f"{label:<10} {wrong:>3}/{len(outcomes):<3} {refused:>7}  "
            + "".join(f"{c:>17}" for c in cols)
            + f" {1e3 * statistics.median(o.seconds for o in outcomes):>8.1f}"
            + f" {format(statistics.median(iters), 'g') if iters else '—':>6}")


def failed(outcome):
    return outcome.wrong or outcome.refused is not None


def planar_comparisons(results):
    """Runs where lumetra's fx is > 5 % off with the reference within 5 %, and where its
    fx error is more than 5× the reference's (and above 0.01 %)."""
    off = ratio = 0
    for r in results:
        lu, ref = r["lumetra"], r.get("reference")
        if ref is None or ref.refused is not None:
            continue
        l_fx = math.inf if lu.refused is not None else lu.errors["fx"]
        r_fx = ref.errors["fx"]
        off += l_fx > 5.0 and r_fx <= 5.0
        ratio += l_fx > 5.0 * r_fx and l_fx > 0.01
    return off, ratio


def print_table(part, rows, args):
    """rows: [(cell, [outcomes per run as {side: Outcome}])]"""
    metrics = []
    for cell, _ in rows:
        metrics += [m for m in cell.metrics if m not in metrics]
    noisy = args.noise > 0
    tol = ", ".join(f"{m.label} {m.noisy if noisy else m.exact}" for m in metrics
                    if (m.noisy if noisy else m.exact) is not None)
    print(f"\n== {part}: {args.runs} runs per cell, {'%.2g px noise' % args.noise if noisy else 'exact pixels'}"
          f"; wrong beyond {tol}; errors median/worst over the returned runs")
    header = (f"{'':<10} {'wrong':>7} {'refused':>7}  " + "".join(f"{m.label:>17}" for m in metrics)
              + f" {'ms':>8} {'iters':>6}")
    for cell, results in rows:
        print(f"{cell.name} ({cell.describe()})" + ("" if cell.has_reference else f"; reference {cell.reference}"))
        print("  " + header)
        sides = ["lumetra"] + (["reference"] if cell.has_reference else [])
        for side in sides:
            label = "lumetra" if side == "lumetra" else cell.reference
            outs = [r[side] for r in results]
            row = side_row(label, outs, metrics)
            print("  " + row)
        if cell.has_reference:
            alone = sum(failed(r["lumetra"]) and not failed(r["reference"]) for r in results)
            ref_alone = sum(failed(r["reference"]) and not failed(r["lumetra"]) for r in results)
            line = f"  failed (wrong or refused) with the other right: lumetra {alone}, {cell.reference} {ref_alone}"
            if cell.part in ("planar", "lens"):
                off, ratio = planar_comparisons(results)
                line += (f";  lumetra fx > 5 % off where {cell.reference} ≤ 5 %: {off};  "
                         f"lumetra fx error > 5× {cell.reference}'s: {ratio}")
            print(line)
        for side in sides:
            texts = collections.Counter(r[side].refused for r in results if r[side].refused is not None)
            label = "lumetra" if side == "lumetra" else cell.reference
            for text, count in texts.most_common():
                print(f"  refused by {label} {count}×: {text}")


def add_run_arguments(ap):
    """The arguments of a run over cells: runs, noise, robot noise, first seed, detail."""
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--noise", type=float, default=0.0, help="pixel noise, px (0: exact pixels)")
    ap.add_argument("--robot-noise", type=float, nargs=2, metavar=("DEG", "MM"),
                    help="robot pose noise per axis (default: none with exact pixels, else 0.1° and 0.5 mm)")
    ap.add_argument("--seed0", type=int, default=0)
    ap.add_argument("--runs-detail", action="store_true", help="one line per run")


def print_header(args):
    built = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.path.getmtime(_lumetra.__file__)))
    print(f"lumetra {_lumetra.library_version()} (module {built}), OpenCV {cv2.__version__}, {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}; seeds {args.seed0}…{args.seed0 + args.runs - 1}, "
          f"pixel noise {args.noise} px, robot noise {robot_noise(args)[0]}° / {robot_noise(args)[1]} mm (hand-eye)")


def run_cells(cells, args):
    """[(cell, [outcomes per run as {side: Outcome}])], every outcome judged."""
    rows = []
    for cell in cells:
        results = []
        for seed in range(args.seed0, args.seed0 + args.runs):
            outcomes = cell.run(cell, seed, args)
            for o in outcomes.values():
                judge(o, cell.metrics, args.noise > 0)
            results.append(outcomes)
            if args.runs_detail:
                detail_line(cell, seed, outcomes)
        rows.append((cell, results))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_run_arguments(ap)
    ap.add_argument("--parts", nargs="+", choices=PARTS, default=list(PARTS))
    ap.add_argument("--cells", nargs="+", help="cell names or shell patterns (all cells of the parts by default)")
    args = ap.parse_args()

    print_header(args)
    matched = False
    for part in args.parts:
        cells = [c for c in CELLS[part]() if not args.cells or any(fnmatch.fnmatch(c.name, p) for p in args.cells)]
        if not cells:
            continue
        matched = True
        start = time.perf_counter()
        print_table(part, run_cells(cells, args), args)
        print(f"({part}: {time.perf_counter() - start:.0f} s)", flush=True)
    if not matched:
        print(f"no cell of the parts {', '.join(args.parts)} matches {' '.join(args.cells)}")


if __name__ == "__main__":
    main()
