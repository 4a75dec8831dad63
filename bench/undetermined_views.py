"""Benchmark: where run_planar_intrinsics stops refusing views at one orientation, beside
OpenCV's calibrateCamera on the same pixels.

Views that show the target at one orientation leave a family of cameras that fit them
alike, and the calibration refuses them ("the {n} views show the target at one
orientation: turn it between views"). How far apart must the views' orientations be
before the pixels tell them apart? Each cell draws views of the examples' camera
(planar_synth.TRUTH: fx 800, 1280×720, Brown–Conrady, 9×6 grid of 30 mm) 0.5–0.75 m
away, moved across the image, all at one base orientation (facing the camera, or
turned by 0.36 rad) and each then turned by `spread` radians about its own random axis
in the image plane; the pixels carry `noise` px of Gaussian noise. Both libraries
calibrate the same pixels (OpenCV with CALIB_FIX_K3, the same model), and each result
is judged against the truth with the tolerance of a useful camera: fx within 2 %, the
principal point within 10 px. Per cell, over the runs:

  refused  lumetra's runs that were refused as views at one orientation
  wrong    returned runs beyond the tolerance (lumetra, OpenCV)
  fx %     median fx error of the returned runs (lumetra, OpenCV)

Rows are spreads, columns noise levels; one table per base orientation and view count.
The whole run takes a few minutes on a busy 8-core machine.

    LUMETRA_BUILD_DIR=build .venv/bin/python bench/undetermined_views.py [--runs 10]
        [--views 3 6 12 24] [--noise 0 0.1 0.3 1] [--spreads 0 0.002 0.005 0.01 0.02 0.05 0.1 0.2]

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.
"""
import argparse
import os
import statistics
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import cv2  # noqa: E402

import _lumetra  # noqa: E402
import planar_synth as ps  # noqa: E402

IMAGE = (1280, 720)
TARGET = ps.grid()
CENTRE = TARGET.mean(axis=0)
BASES = {"facing": np.eye(3), "turned 0.36 rad": ps.rodrigues(np.array([0.3, 0.2, 0.0]))}


def views(base, spread, num_views, noise, rng):
    pixels = []
    while len(pixels) < num_views:
        a = rng.uniform(-np.pi, np.pi)
        rot = ps.rodrigues(np.array([np.cos(a), np.sin(a), 0.0]) * spread) @ base
        z = rng.uniform(0.5, 0.75)
        t = np.array([rng.uniform(-0.2, 0.2) * z, rng.uniform(-0.12, 0.12) * z, z]) - rot @ CENTRE
        px = ps.project(ps.TRUTH, rot, t, TARGET)
        if np.all((px > 0) & (px < IMAGE)):
            pixels.append(px + rng.normal(0.0, noise, px.shape))
    return pixels


def judge(k):
    fx = 100.0 * abs(k["fx"] / ps.TRUTH["fx"] - 1.0)
    right = fx <= 2.0 and abs(k["cx"] - ps.TRUTH["cx"]) <= 10.0 and abs(k["cy"] - ps.TRUTH["cy"]) <= 10.0
    return fx, right


def lumetra(pixels):
    """('refused', None), ('failed', None) or ('ok', (fx %, right))."""
    try:
        out = _lumetra.run_planar_intrinsics(ps.to_payload(TARGET, pixels))
    except RuntimeError as e:
        return ("refused" if "one orientation" in str(e) or "one pose" in str(e) else "failed"), None
    return "ok", judge(out["params"]["camera"]["intrinsics"])


def opencv(pixels):
    objects = [TARGET.astype(np.float32)] * len(pixels)
    images = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]
    try:
        _, k, _, _, _ = cv2.calibrateCamera(objects, images, IMAGE, None, None, flags=cv2.CALIB_FIX_K3)
    except cv2.error:
        return "failed", None
    if not np.all(np.isfinite(k)):
        return "failed", None
    return "ok", judge({"fx": k[0, 0], "cx": k[0, 2], "cy": k[1, 2]})


def cell(base, spread, num_views, noise, runs, seed0):
    counts = {"refused": 0, "lu_wrong": 0, "cv_wrong": 0, "lu_fx": [], "cv_fx": []}
    for run in range(runs):
        pixels = views(base, spread, num_views, noise, np.random.default_rng(seed0 + run))
        state, result = lumetra(pixels)
        if state == "refused":
            counts["refused"] += 1
        elif state == "failed":
            counts["lu_wrong"] += 1
        else:
            counts["lu_fx"].append(result[0])
            counts["lu_wrong"] += not result[1]
        state, result = opencv(pixels)
        if state == "failed":
            counts["cv_wrong"] += 1
        else:
            counts["cv_fx"].append(result[0])
            counts["cv_wrong"] += not result[1]
    return counts


def fmt(values):
    if not values:
        return "—"
    v = statistics.median(values)
    return f"{v:.2g}" if v < 100 else f"{v:.0f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--views", type=int, nargs="+", default=[3, 6, 12, 24])
    ap.add_argument("--noise", type=float, nargs="+", default=[0.0, 0.1, 0.3, 1.0])
    ap.add_argument("--spreads", type=float, nargs="+", default=[0.0, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2])
    ap.add_argument("--seed0", type=int, default=0)
    args = ap.parse_args()
    cv2.utils.logging.setLogLevel(cv2.utils.logging.LOG_LEVEL_SILENT)
    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}; {args.runs} runs a cell; "
          "each entry: lumetra refused / lumetra wrong / OpenCV wrong (of the runs), then the median fx error "
          "in % of lumetra's and OpenCV's returned runs")
    for base_name, base in BASES.items():
        for num_views in args.views:
            print(f"\n{base_name}, {num_views} views")
            print(f"  {'spread rad':>10}" + "".join(f"{f'{n:g} px':>26}" for n in args.noise))
            for spread in args.spreads:
                row = f"  {spread:>10g}"
                for noise in args.noise:
                    c = cell(base, spread, num_views, noise, args.runs, args.seed0)
                    row += f"{c['refused']:>4}/{c['lu_wrong']}/{c['cv_wrong']} {fmt(c['lu_fx']):>8} {fmt(c['cv_fx']):>8}"
                print(row, flush=True)


if __name__ == "__main__":
    main()
