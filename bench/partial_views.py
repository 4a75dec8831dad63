"""Benchmark: every calibration beside OpenCV on views that see part of the board, run
by run.

A wide-angle camera (fx 500 on 1280 × 960, k1 −0.28, k2 0.07) and a board larger than
its view (14 × 10 corners of 40 mm): each view holds only the corners inside the image,
50–97 of the 140, as a detector of a partly visible board gives them
(examples/partial_synth.py). The board's frame has its origin at a corner, which most
views do not see and steep ones put behind the camera's plane. Every run draws its 10
views from its own seed, calibrates them with lumetra and with OpenCV, one call after
the other in this process (the order alternating from run to run), and compares both
with the truth. Per cell and side it counts:

  * wrong: a result returned as a success but beyond the cell's tolerance (below);
  * refused: the call raised (the messages are counted under the table);
  * the median and the worst error of every measured quantity over the returned runs.

The cells (--cells takes their names, shell patterns too):
  near         run_planar_intrinsics, the board 0.3–0.5 m away, views turned 0.6–1.1 rad;
               OpenCV: calibrateCamera with CALIB_FIX_K3 (the same model)
  far          the same 0.6–1.0 m away, views turned 0.8–1.3 rad
  pinhole      near, through the lens without distortion (still calibrated with
               Brown–Conrady, as OpenCV's is)
  he-in, he-to run_single_cam_handeye, EyeInHand and EyeToHand, the near views as
               stations (the robot poses of examples/handeye_synth.py's cells); OpenCV:
               calibrateCamera (CALIB_FIX_K3), then calibrateHandEye (Tsai) on the same
               recorded robot poses (inverted for EyeToHand)
  rig2         run_rig_extrinsics, two such cameras on a bar (each seeing 50–97 corners
               in every view); OpenCV: calibrateCamera per camera (CALIB_FIX_K3), then
               stereoCalibrate with CALIB_FIX_INTRINSIC on the corners both cameras see
  tilt         run_scheimpflug_intrinsics, near views through a sensor tilted 0.05 /
               −0.04 rad; OpenCV: calibrateCamera with CALIB_TILTED_MODEL (k3–k6, the
               thin-prism and the tangential terms held, as lumetra's default holds them)
  rat-near, rat-far
               run_planar_intrinsics with distortion_model rational8 through a fisheye-like
               lens (partial_synth.RATIONAL); OpenCV: CALIB_RATIONAL_MODEL | CALIB_FIX_K3
  prism-near, prism-far
               thin_prism9 through partial_synth.PRISM; OpenCV: CALIB_THIN_PRISM_MODEL |
               CALIB_FIX_K3
  div-near, div-far
               division1 through partial_synth.DIVISION; OpenCV has no division model: its
               rational one stands in (CALIB_RATIONAL_MODEL | CALIB_FIX_K3), and is judged
               against the truth all the same
  rig3         run_rig_extrinsics, three such cameras on a bar; OpenCV as rig2, every
               camera against camera 0

Errors: fx in % of the true fx (the worst camera's for rigs); c, the principal point's
larger coordinate error, px;
tilt, the larger tilt error, rad; view °, the largest rotation error of a view's pose
(camera_se3_target; rig_se3_target for the rig; for hand-eye the pose the export's
chain gives, robot corrections included); h-e, the hand-eye transform (° and mm); rig,
the worst camera's pose in the rig (° and mm); cost, lumetra's final_cost where the export
reports one; reproj, lumetra's mean reprojection error (px, not judged). Wrong on exact
pixels: fx beyond 0.1 %, c beyond 0.5 px, tilt beyond 0.001 rad, poses beyond 0.01° or
0.1 mm, a view beyond 0.01°, a cost above 1e6. With noise: fx beyond 2 %, poses and
views beyond 1° or 10 mm, a cost above 1e6; c and tilt are not judged.

Pixels are exact by default; --noise PX adds Gaussian noise of PX pixels (0.3 is the
other setting of interest), and then the hand-eye cells' recorded robot poses are off by
0.1° and 0.5 mm per axis at the flange unless --robot-noise says otherwise.

Times. Each call's wall time; under the tables one line per cell gives the median over
the runs of each side and lumetra's over OpenCV's. --threads N caps both libraries at N
threads (OMP_NUM_THREADS for lumetra, cv2.setNumThreads); by default each takes its own.
--compare DIR loads a second build of the module (DIR holds its _lumetra*.so) into the
same process and runs it as a third side, "other", in turn with the two: its rows, its
times and the runs where one build failed (wrong or refused) and the other did not.

    LUMETRA_BUILD_DIR=build .venv/bin/python bench/partial_views.py [--cells near 'he-*'] \\
        [--runs 20] [--noise 0.3] [--robot-noise 0.1 0.5] [--seed0 0] [--runs-detail] \\
        [--threads 1] [--compare /path/to/other/build]

About a minute a setting at --runs 20 on 2 cores. OpenCV is a benchmark-only
dependency: `pip install opencv-python-headless`.
"""
import argparse
import collections
import fnmatch
import math
import os
import statistics
import sys
import time
from dataclasses import dataclass

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import cv2  # noqa: E402

import _lumetra  # noqa: E402
import partial_synth as pv  # noqa: E402
from handeye_synth import compose, from_iso3, inverse, se3_exp  # noqa: E402
from handeye_synth import default_config as single_handeye_config  # noqa: E402
from planar_synth import default_config as planar_config  # noqa: E402
from rig_synth import default_config as rig_config  # noqa: E402
from timing import load_build  # noqa: E402
from weak_geometry_starts import (FX, HE_MM, HE_ROT, PP, RIG_MM, RIG_ROT, TILT, Metric,  # noqa: E402
                                  add_run_arguments, call, camera_errors, failed, in_turn, k_values, pose_error,
                                  print_header, robot_noise, run_cells, side_row)

VIEW = Metric("view_deg", "view °", 0.01, 1.0)
COST = Metric("cost", "cost", 1e6, 1e6)
REPROJ = Metric("reproj", "reproj px", None, None)

cv2.utils.logging.setLogLevel(cv2.utils.logging.LOG_LEVEL_SILENT)


# The builds whose calls the runners make: "lumetra" (LUMETRA_BUILD_DIR's) and, with
# --compare, "other".
BUILDS = {"lumetra": _lumetra}


def builds(calibrate, measure):
    """(side, thunk) of every build: call(lambda: calibrate(module), measure)."""
    return [(side, lambda module=module: call(lambda: calibrate(module), measure)) for side, module in BUILDS.items()]


@dataclass
class Cell:
    name: str
    run: object         # (cell, seed, args) → {"lumetra": Outcome, "reference": Outcome[, "other": ...]}
    metrics: tuple
    text: str
    camera: dict = None
    layout: pv.Layout = pv.NEAR
    mode: str = None
    part: str = "partial"
    reference: str = "OpenCV"
    has_reference: bool = True
    model: str = None         # lumetra's distortion model (None: the default configuration)
    flags: int = cv2.CALIB_FIX_K3  # OpenCV's calibrateCamera flags
    cameras: int = 2          # rig cells

    def describe(self):
        return self.text


# ---------------------------------------------------------------------------------
# Measures

def view_error(estimates, views):
    """The largest rotation error (degrees) of the estimated (R, t) poses of the views."""
    return max(pose_error(e, (v.rot, v.t))[0] for e, v in zip(estimates, views))


def lumetra_planar(export, camera, views):
    errors = {**camera_errors(export["params"]["camera"]["intrinsics"], camera),
              "view_deg": view_error([from_iso3(p) for p in export["params"]["camera_se3_target"]], views),
              "cost": export["report"]["final_cost"], "reproj": export["mean_reproj_error"]}
    return errors, export["report"]["num_iters"]


def opencv_points(views, pixels):
    return ([pv.board()[v.index].astype(np.float32) for v in views],
            [np.asarray(p, np.float32).reshape(-1, 1, 2) for p in pixels])


def opencv_calibrate(views, pixels, flags):
    obj, img = opencv_points(views, pixels)
    return cv2.calibrateCamera(obj, img, pv.IMAGE, None, None, flags=flags)


def opencv_poses(rvecs, tvecs):
    return [(cv2.Rodrigues(r)[0], np.ravel(t)) for r, t in zip(rvecs, tvecs)]


# ---------------------------------------------------------------------------------
# Runners

def run_planar(cell, seed, args):
    views = pv.planar_views(10, seed, cell.camera, cell.layout)
    pixels = pv.noisy([v.pixels for v in views], args.noise, seed)
    payload = pv.planar_payload(views, pixels)
    config = None
    if cell.model is not None:
        config = planar_config()
        config["distortion_model"] = cell.model

    def reference(out):
        _, k, _, rvecs, tvecs = out
        return {**camera_errors(k_values(k), cell.camera), "view_deg": view_error(opencv_poses(rvecs, tvecs), views)}, None

    return in_turn(seed, builds(lambda m: m.run_planar_intrinsics(payload, config),
                                lambda out: lumetra_planar(out, cell.camera, views))
                   + [("reference", lambda: call(lambda: opencv_calibrate(views, pixels, cell.flags), reference))])


TILTED_FLAGS = (cv2.CALIB_TILTED_MODEL | cv2.CALIB_FIX_K3 | cv2.CALIB_FIX_K4 | cv2.CALIB_FIX_K5 | cv2.CALIB_FIX_K6
                | cv2.CALIB_FIX_S1_S2_S3_S4 | cv2.CALIB_ZERO_TANGENT_DIST)


def run_tilt(cell, seed, args):
    views = pv.planar_views(10, seed, cell.camera, cell.layout)
    pixels = pv.noisy([v.pixels for v in views], args.noise, seed)
    payload = pv.planar_payload(views, pixels)

    def tilt_error(tilt_x, tilt_y):
        return max(abs(tilt_x - cell.camera["tilt_x"]), abs(tilt_y - cell.camera["tilt_y"]))

    def lumetra(out):
        errors, iters = lumetra_planar(out, cell.camera, views)
        sensor = out["params"]["camera"]["sensor"]
        return {**errors, "tilt": tilt_error(sensor["tilt_x"], sensor["tilt_y"])}, iters

    def reference(out):
        _, k, d, rvecs, tvecs = out
        d = np.ravel(d)
        return {**camera_errors(k_values(k), cell.camera), "tilt": tilt_error(d[12], d[13]),
                "view_deg": view_error(opencv_poses(rvecs, tvecs), views)}, None

    return in_turn(seed, builds(lambda m: m.run_scheimpflug_intrinsics(payload), lumetra)
                   + [("reference", lambda: call(lambda: opencv_calibrate(views, pixels, TILTED_FLAGS), reference))])


def handeye_views(stations, export, corrected):
    """camera_se3_target of every station by the export's chain (EyeInHand X⁻¹·B⁻¹·T,
    EyeToHand X·B·T), each recorded robot pose B corrected to exp(δ)·B."""
    deltas = export["robot_deltas"] or [None] * len(stations.robot)
    out = []
    for b, delta in zip(stations.robot, deltas):
        if delta is not None and corrected:
            b = compose(se3_exp(delta), b)
        if stations.mode == "EyeInHand":
            out.append(compose(compose(inverse(from_iso3(export["gripper_se3_camera"])), inverse(b)),
                               from_iso3(export["base_se3_target"])))
        else:
            out.append(compose(compose(from_iso3(export["camera_se3_base"]), b), from_iso3(export["gripper_se3_target"])))
    return out


def run_handeye(cell, seed, args):
    rot_deg, trans_mm = robot_noise(args)
    stations = pv.Stations(cell.mode, 10, seed, args.noise, rot_deg, trans_mm, cell.camera, cell.layout)
    payload = stations.payload()
    he_key = "gripper_se3_camera" if cell.mode == "EyeInHand" else "camera_se3_base"

    def lumetra(out):
        he = pose_error(from_iso3(out[he_key]), stations.handeye)
        return {**camera_errors(out["camera"]["k"], cell.camera), "he_deg": he[0], "he_mm": he[1],
                "view_deg": view_error(handeye_views(stations, out, True), stations.views),
                "reproj": out["mean_reproj_error"]}, None

    def opencv():
        _, k, _, rvecs, tvecs = opencv_calibrate(stations.views, stations.pixels, cv2.CALIB_FIX_K3)
        robot = stations.robot if cell.mode == "EyeInHand" else [inverse(b) for b in stations.robot]
        r, t = cv2.calibrateHandEye([b[0] for b in robot], [b[1].reshape(3, 1) for b in robot],
                                    [cv2.Rodrigues(r)[0] for r in rvecs], [t.reshape(3, 1) for t in tvecs],
                                    method=cv2.CALIB_HAND_EYE_TSAI)
        he = (r, t.ravel()) if cell.mode == "EyeInHand" else inverse((r, t.ravel()))
        return k, he, opencv_poses(rvecs, tvecs)

    def reference(out):
        k, he, poses = out
        finite = np.all(np.isfinite(he[0])) and np.all(np.isfinite(he[1]))
        he_deg, he_mm = pose_error(he, stations.handeye) if finite else (math.nan, math.nan)
        return {**camera_errors(k_values(k), cell.camera), "he_deg": he_deg, "he_mm": he_mm,
                "view_deg": view_error(poses, stations.views)}, None

    return in_turn(seed, builds(lambda m: m.run_single_cam_handeye(payload, single_handeye_config(cell.mode)), lumetra)
                   + [("reference", lambda: call(opencv, reference))])


def rig_errors(rig, cameras, cam_se3_rig, rig_poses, views):
    """Worst camera's intrinsics, worst camera's pose in the rig (cameras 1 on), worst view."""
    cams = [camera_errors(values, truth) for values, truth in zip(cameras, rig.cameras)]
    poses = [pose_error(pose, truth) for pose, truth in zip(cam_se3_rig[1:], rig.cam_se3_rig[1:])]
    return {"fx": max(c["fx"] for c in cams), "c": max(c["c"] for c in cams),
            "rig_deg": max(p[0] for p in poses), "rig_mm": max(p[1] for p in poses),
            "view_deg": view_error(rig_poses, views)}


def run_rig(cell, seed, args):
    rig = pv.Rig(RIG_CAMERAS[:cell.cameras])
    views = pv.rig_views(rig, 10, seed, cell.layout)
    payload = pv.rig_payload(views, args.noise, seed)

    def lumetra(out):
        errors = rig_errors(rig, [c["k"] for c in out["cameras"]], [from_iso3(p) for p in out["cam_se3_rig"]],
                            [from_iso3(p) for p in out["rig_se3_target"]], views)
        return {**errors, "reproj": out["mean_reproj_error"]}, None

    def stereo():
        cams = [slot for slot in zip(*[view["obs"]["cameras"] for view in payload["views"]])]
        singles, poses = [], []
        for c, slots in enumerate(cams):
            obj = [np.asarray(s["points_3d"], np.float32) for s in slots]
            img = [np.asarray(s["points_2d"], np.float32).reshape(-1, 1, 2) for s in slots]
            _, k, d, rvecs, tvecs = cv2.calibrateCamera(obj, img, pv.IMAGE, None, None, flags=cv2.CALIB_FIX_K3)
            singles.append((k, d))
            poses.append(opencv_poses(rvecs, tvecs))
        cam_se3_rig = [(np.eye(3), np.zeros(3))]
        for c in range(1, len(cams)):
            obj, img0, imgc = [], [], []
            for v, s0, sc in zip(views, cams[0], cams[c]):
                common = np.intersect1d(v.index[0], v.index[c])
                if len(common) < 6:
                    continue
                pick0, pickc = np.searchsorted(v.index[0], common), np.searchsorted(v.index[c], common)
                obj.append(pv.board()[common].astype(np.float32))
                img0.append(np.asarray(s0["points_2d"], np.float32)[pick0].reshape(-1, 1, 2))
                imgc.append(np.asarray(sc["points_2d"], np.float32)[pickc].reshape(-1, 1, 2))
            out = cv2.stereoCalibrate(obj, img0, imgc, *singles[0], *singles[c], pv.IMAGE,
                                      flags=cv2.CALIB_FIX_K3 | cv2.CALIB_FIX_INTRINSIC)
            cam_se3_rig.append((out[5], out[6].ravel()))
        return [k_values(k) for k, _ in singles], cam_se3_rig, poses[0]

    return in_turn(seed, builds(lambda m: m.run_rig_extrinsics(payload, rig_config()), lumetra)
                   + [("reference", lambda: call(stereo, lambda out: (rig_errors(rig, *out, views), None)))])


# A rig's cameras: partial_synth's two and a third of the same kind.
RIG_CAMERAS = (pv.CAMERA, pv.SECOND, {"fx": 510.0, "fy": 506.0, "cx": 645.0, "cy": 485.0,
                                      "k1": -0.26, "k2": 0.065, "k3": 0.0, "p1": 3e-4, "p2": -6e-4})
RATIONAL_FLAGS = cv2.CALIB_RATIONAL_MODEL | cv2.CALIB_FIX_K3
PLANAR_METRICS = (FX, PP, VIEW, COST, REPROJ)


def lens_cells():
    """run_planar_intrinsics through the lenses of the richer models, near and far."""
    lenses = (("rat", pv.RATIONAL, "rational8", RATIONAL_FLAGS, "fisheye-like lens, rational8"),
              ("prism", pv.PRISM, "thin_prism9", cv2.CALIB_THIN_PRISM_MODEL | cv2.CALIB_FIX_K3,
               "thin-prism lens, thin_prism9"),
              ("div", pv.DIVISION, "division1", RATIONAL_FLAGS, "division lens, division1; OpenCV rational"))
    return [Cell(f"{short}-{where}", run_planar, PLANAR_METRICS, f"{text}, {span}", camera, layout,
                 model=model, flags=flags)
            for short, camera, model, flags, text in lenses
            for where, layout, span in (("near", pv.NEAR, "0.3–0.5 m"), ("far", pv.FAR, "0.6–1.0 m"))]


CELLS = [
    Cell("near", run_planar, (FX, PP, VIEW, COST, REPROJ), "run_planar_intrinsics, 0.3–0.5 m", pv.CAMERA),
    Cell("far", run_planar, (FX, PP, VIEW, COST, REPROJ), "run_planar_intrinsics, 0.6–1.0 m", pv.CAMERA, pv.FAR),
    Cell("pinhole", run_planar, (FX, PP, VIEW, COST, REPROJ), "run_planar_intrinsics, no distortion, 0.3–0.5 m",
         pv.PINHOLE),
    Cell("he-in", run_handeye, (FX, PP, HE_ROT, HE_MM, VIEW, REPROJ), "run_single_cam_handeye, EyeInHand",
         pv.CAMERA, mode="EyeInHand"),
    Cell("he-to", run_handeye, (FX, PP, HE_ROT, HE_MM, VIEW, REPROJ), "run_single_cam_handeye, EyeToHand",
         pv.CAMERA, mode="EyeToHand"),
    Cell("rig2", run_rig, (FX, PP, RIG_ROT, RIG_MM, VIEW, REPROJ), "run_rig_extrinsics, 2 cameras",
         reference="stereo"),
    Cell("rig3", run_rig, (FX, PP, RIG_ROT, RIG_MM, VIEW, REPROJ), "run_rig_extrinsics, 3 cameras",
         reference="stereo", cameras=3),
    Cell("tilt", run_tilt, (FX, PP, TILT, VIEW, COST, REPROJ), "run_scheimpflug_intrinsics, tilt 0.05 / −0.04 rad",
         pv.TILTED),
] + lens_cells()


def print_table(rows, args):
    """Each cell's rows (lumetra, with --compare the other build, OpenCV), its failures
    against the others' and its refusals, as weak_geometry_starts prints them."""
    metrics = []
    for cell, _ in rows:
        metrics += [m for m in cell.metrics if m not in metrics]
    noisy = args.noise > 0
    tol = ", ".join(f"{m.label} {m.noisy if noisy else m.exact}" for m in metrics
                    if (m.noisy if noisy else m.exact) is not None)
    print(f"\n== partial views: {args.runs} runs per cell, {'%.2g px noise' % args.noise if noisy else 'exact pixels'}"
          f"; wrong beyond {tol}; errors median/worst over the returned runs")
    header = (f"{'':<10} {'wrong':>7} {'refused':>7}  " + "".join(f"{m.label:>17}" for m in metrics)
              + f" {'ms':>8} {'iters':>6}")
    for cell, results in rows:
        print(f"{cell.name} ({cell.describe()})")
        print("  " + header)
        sides = [side for side in ("lumetra", "other", "reference") if side in results[0]]
        labels = {"lumetra": "lumetra", "other": "other", "reference": cell.reference}
        for side in sides:
            print("  " + side_row(labels[side], [r[side] for r in results], metrics))
        pairs = [("lumetra", "reference"), ("lumetra", "other")]
        line = ";  ".join(f"{labels[a]} {sum(failed(r[a]) and not failed(r[b]) for r in results)}, "
                          f"{labels[b]} {sum(failed(r[b]) and not failed(r[a]) for r in results)}"
                          for a, b in pairs if b in sides)
        print(f"  failed (wrong or refused) with the other right: {line}")
        for side in sides:
            texts = collections.Counter(r[side].refused for r in results if r[side].refused is not None)
            for text, count in texts.most_common():
                print(f"  refused by {labels[side]} {count}×: {text}")


def print_times(rows):
    """Per cell the median time of each side over the runs and lumetra's (and the other
    build's) over OpenCV's."""
    print("\n== times: median over the runs, ms; ratios to OpenCV's (the cell's reference)")
    for cell, results in rows:
        median = {side: 1e3 * statistics.median(r[side].seconds for r in results) for side in results[0]}
        text = "  ".join(f"{side} {median[side]:.1f}" for side in ("lumetra", "other", "reference") if side in median)
        ratios = "  ".join(f"{side}/ref {median[side] / median['reference']:.2f}" for side in ("lumetra", "other")
                           if side in median)
        print(f"  {cell.name:<12} {text}   {ratios}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_run_arguments(ap)
    ap.add_argument("--cells", nargs="+", help="cell names or shell patterns (all cells by default)")
    ap.add_argument("--threads", type=int, help="threads of each library (default: their own)")
    ap.add_argument("--compare", metavar="DIR", help="another build's directory, run as a third side")
    args = ap.parse_args()
    if args.threads:
        # Read by lumetra's pool at its first parallel loop, which no call has run yet.
        os.environ["OMP_NUM_THREADS"] = str(args.threads)
        cv2.setNumThreads(args.threads)
    if args.compare:
        BUILDS["other"] = load_build(args.compare)

    print_header(args)
    if args.compare:
        print(f"other: {BUILDS['other'].__file__}")
    cells = [c for c in CELLS if not args.cells or any(fnmatch.fnmatch(c.name, p) for p in args.cells)]
    if not cells:
        print(f"no cell matches {' '.join(args.cells)}")
        return
    start = time.perf_counter()
    rows = run_cells(cells, args)
    print_table(rows, args)
    print_times(rows)
    print(f"({time.perf_counter() - start:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
