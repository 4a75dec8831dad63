"""Benchmark: where run_planar_intrinsics refuses views that do not fix the camera, beside
OpenCV's calibrateCamera on the same pixels.

Views that turn the target little fix the focal length only as well as their
perspective shows above the pixels' noise; a board facing the camera, however it is
rolled and moved, does not fix it at all. lumetra refuses such views twice over: before
anything is estimated, copies of fewer than three poses ("… one pose …", "insufficient
data: need 3, got 2"; views at one orientation only where an intrinsic is held at an
estimate, or where their calibration fails on the way); after the fit, a camera whose
focal length the fit's own information matrix fixes only loosely ("the {n} views do not
fix the focal length (±{} %) …"). A lens's distortion can fix the camera from views at
one orientation; the fit then returns it.

Each cell draws views of the examples' camera (planar_synth.TRUTH: fx 800, 1280×720,
Brown–Conrady) of an 11 × 8 board of 30 mm 0.5–0.8 m away, rolled up to 0.3 rad about
its normal and placed anywhere in the image, its normal within a disc `spread` degrees
across about a base orientation (facing the camera, or turned by 0.36 rad); the pixels
carry `noise` px of Gaussian noise. Both libraries calibrate the same pixels (OpenCV
with CALIB_FIX_K3, the same model). Per cell, over the runs:

  before   lumetra's refusals before the fit (one orientation, one pose, need 3)
  fit      lumetra's refusals by the fit ("do not fix the focal length")
  absurd   lumetra's returned runs with fx more than 25 % off
  >2 %     lumetra's returned runs with fx more than 2 % off
  OpenCV   its runs with fx within 2 %, and its median and largest fx error (%)

Rows are spreads, columns noise levels; one table per base orientation and view count.
The whole run takes about a minute on a busy 8-core machine.

    LUMETRA_BUILD_DIR=build .venv/bin/python bench/undetermined_views.py [--runs 20]
        [--views 12] [--noise 0 0.3 1] [--spreads 0 0.1 0.25 0.5 1 2 3 5 10] [--bases facing turned]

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
TARGET = ps.grid(11, 8, 0.03)
CENTRE = TARGET.mean(axis=0)
BASES = {"facing": np.eye(3), "turned": ps.rodrigues(np.array([0.3, 0.2, 0.0]))}
BEFORE = ("one orientation", "one pose", "need 3")


def views(base, spread_deg, num_views, noise, rng):
    pixels = []
    while len(pixels) < num_views:
        a = rng.uniform(-np.pi, np.pi)
        tilt = np.radians(spread_deg) / 2 * np.sqrt(rng.uniform())
        rot = (ps.rodrigues(np.array([np.cos(a), np.sin(a), 0.0]) * tilt) @ base
               @ ps.rodrigues(np.array([0.0, 0.0, rng.uniform(-0.3, 0.3)])))
        z = rng.uniform(0.5, 0.8)
        at = np.array([rng.uniform(-1, 1) * z * IMAGE[0] / 2, rng.uniform(-1, 1) * z * IMAGE[1] / 2, 0.0])
        t = at / ps.TRUTH["fx"] + np.array([0.0, 0.0, z]) - rot @ CENTRE
        px = ps.project(ps.TRUTH, rot, t, TARGET)
        if np.all((px > 0) & (px < IMAGE)):
            pixels.append(px + rng.normal(0.0, noise, px.shape))
    return pixels


def lumetra(pixels):
    """('before' | 'fit' | 'failed', None) or ('ok', fx error %)."""
    try:
        out = _lumetra.run_planar_intrinsics(ps.to_payload(TARGET, pixels))
    except RuntimeError as e:
        text = str(e)
        if any(b in text for b in BEFORE):
            return "before", None
        return ("fit" if "do not fix the focal length" in text else "failed"), None
    return "ok", 100.0 * abs(out["params"]["camera"]["intrinsics"]["fx"] / ps.TRUTH["fx"] - 1.0)


def opencv(pixels):
    objects = [TARGET.astype(np.float32)] * len(pixels)
    images = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]
    try:
        _, k, _, _, _ = cv2.calibrateCamera(objects, images, IMAGE, None, None, flags=cv2.CALIB_FIX_K3)
    except cv2.error:
        return None
    return 100.0 * abs(k[0, 0] / ps.TRUTH["fx"] - 1.0) if np.all(np.isfinite(k)) else None


def cell(base, spread, num_views, noise, runs, seed0):
    c = {"before": 0, "fit": 0, "failed": 0, "absurd": 0, "wrong": 0, "cv_ok": 0, "cv": []}
    for run in range(runs):
        pixels = views(base, spread, num_views, noise, np.random.default_rng(seed0 + run))
        state, error = lumetra(pixels)
        if state != "ok":
            c[state] += 1
        else:
            c["absurd"] += error > 25.0
            c["wrong"] += error > 2.0
        cv_error = opencv(pixels)
        if cv_error is not None:
            c["cv"].append(cv_error)
            c["cv_ok"] += cv_error <= 2.0
    return c


def fmt(value):
    return "—" if value is None else (f"{value:.2g}" if value < 100 else f"{value:.0f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--views", type=int, nargs="+", default=[12])
    ap.add_argument("--noise", type=float, nargs="+", default=[0.0, 0.3, 1.0])
    ap.add_argument("--spreads", type=float, nargs="+", default=[0, 0.1, 0.25, 0.5, 1, 2, 3, 5, 10])
    ap.add_argument("--bases", nargs="+", choices=list(BASES), default=list(BASES))
    ap.add_argument("--seed0", type=int, default=0)
    args = ap.parse_args()
    cv2.utils.logging.setLogLevel(cv2.utils.logging.LOG_LEVEL_SILENT)
    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}; {args.runs} runs a cell; each entry: "
          "lumetra refused before the fit / by the fit, returned with fx > 25 % / > 2 % off | OpenCV within "
          "2 %, its median / largest fx error in %")
    for base in args.bases:
        for num_views in args.views:
            print(f"\n{base}, {num_views} views")
            print(f"  {'spread °':>8}" + "".join(f"{f'{n:g} px':>36}" for n in args.noise))
            for spread in args.spreads:
                row = f"  {spread:>8g}"
                for noise in args.noise:
                    c = cell(BASES[base], spread, num_views, noise, args.runs, args.seed0)
                    cv = f"{fmt(statistics.median(c['cv']))}/{fmt(max(c['cv']))}" if c["cv"] else "—"
                    lu = f"{c['before']}/{c['fit']} {c['absurd']}/{c['wrong']}"
                    row += f"{lu:>14} | {c['cv_ok']:>2} {cv:>13}"
                print(row, flush=True)


if __name__ == "__main__":
    main()
