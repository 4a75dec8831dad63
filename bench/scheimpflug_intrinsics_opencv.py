"""Benchmark: run_scheimpflug_intrinsics against run_planar_intrinsics and OpenCV's
tilted camera model on the same views.

A camera with a tilted sensor (tilt_x 0.1, tilt_y -0.05 rad; fx ≈ 800; Brown–Conrady
lens with k1 and k2) sees a 9×6 target; its pixels get 0.3 px of noise. Three
calibrations from scratch, each with its default or equivalent settings:
  * run_scheimpflug_intrinsics (default configuration: k3, p1, p2 fixed);
  * run_planar_intrinsics (default configuration; it has no tilt, so the tilt ends up
    in the principal point, the poses and the lens);
  * OpenCV's calibrateCamera with CALIB_TILTED_MODEL, k3–k6, p1, p2 and s1–s4 fixed, so
    that its model is the one run_scheimpflug_intrinsics refines.
For 20 and 100 views, over several scenes, it reports the wall time with the ratio to
OpenCV, the RMS reprojection error, each parameter's error against the truth, and the
two combinations cy − fy·tilt_x and cx + fx·tilt_y that a small tilt leaves almost
unchanged.

The three calibrations of a scene run in turn, repeat after repeat, and each time is
the fastest of its repeats: on a machine shared with other work the load drifts, and
the fastest run of each, taken in the same stretch of time, is what the ratio should
compare. `--threads one` runs both libraries on one thread; `all` (the default) leaves
both at their default thread counts.

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.

    LUMETRA_BUILD_DIR=build python3 bench/scheimpflug_intrinsics_opencv.py \
        [--sizes 20 100] [--scenes 5] [--repeats 5] [--threads one|all]
"""
import argparse
import math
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
from planar_synth import to_payload  # noqa: E402
from scheimpflug_synth import TRUTH, make_scene, noisy  # noqa: E402
from timing import timed_in_turn  # noqa: E402

PARAMS = ("fx", "fy", "cx", "cy", "k1", "k2", "tilt_x", "tilt_y", "cy-fy*tilt_x", "cx+fx*tilt_y")
IMAGE_SIZE = (1280, 720)


def with_combinations(v):
    v = dict(v)
    v.setdefault("tilt_x", 0.0)
    v.setdefault("tilt_y", 0.0)
    v["cy-fy*tilt_x"] = v["cy"] - v["fy"] * v["tilt_x"]
    v["cx+fx*tilt_y"] = v["cx"] + v["fx"] * v["tilt_y"]
    return v


TRUTH_VALUES = with_combinations(TRUTH)


def lumetra_values(out):
    cam = out["params"]["camera"]
    k, d, s = cam["intrinsics"], cam["distortion"], cam["sensor"]
    v = {n: k[n] for n in ("fx", "fy", "cx", "cy")}
    v.update(k1=d["k1"], k2=d["k2"])
    if s["type"] == "scheimpflug":
        v.update(tilt_x=s["tilt_x"], tilt_y=s["tilt_y"])
    errors = np.array([r["error_px"] for r in out["per_feature_residuals"]["target"]])
    return with_combinations(v), float(np.sqrt(np.mean(errors ** 2)))


def run_opencv(target, pixels):
    obj = [target.astype(np.float32)] * len(pixels)
    img = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]
    flags = (cv2.CALIB_TILTED_MODEL | cv2.CALIB_FIX_K3 | cv2.CALIB_FIX_K4 | cv2.CALIB_FIX_K5 | cv2.CALIB_FIX_K6
             | cv2.CALIB_FIX_S1_S2_S3_S4 | cv2.CALIB_ZERO_TANGENT_DIST)
    rms, k, d, _, _ = cv2.calibrateCamera(obj, img, IMAGE_SIZE, None, None, flags=flags)
    d = d.ravel()
    v = {"fx": k[0, 0], "fy": k[1, 1], "cx": k[0, 2], "cy": k[1, 2], "k1": d[0], "k2": d[1],
         "tilt_x": d[12], "tilt_y": d[13]}
    return with_combinations(v), float(rms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[20, 100])
    ap.add_argument("--scenes", type=int, default=5)
    ap.add_argument("--noise", type=float, default=0.3)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--threads", choices=("one", "all"), default="all")
    args = ap.parse_args()
    if args.threads == "one":
        # The worker pool reads its cap from the environment at its first loop, which
        # has not run yet.
        os.environ["OMP_NUM_THREADS"] = "1"
        cv2.setNumThreads(1)

    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}, {args.threads} thread(s), "
          f"fastest of {args.repeats} repeats")
    for n in args.sizes:
        rows = {"scheimpflug": [], "planar": [], "opencv": []}
        for scene_seed in range(args.scenes):
            target, views = make_scene(num_views=n, seed=500 + scene_seed)
            pixels = noisy(views, args.noise, seed=900 + scene_seed)
            truth_rms = math.sqrt(np.mean(np.concatenate([np.sum((p - v[2]) ** 2, axis=1)
                                                          for p, v in zip(pixels, views)])))
            payload = to_payload(target, pixels)
            timed = timed_in_turn({"scheimpflug": lambda: _lumetra.run_scheimpflug_intrinsics(payload),
                                   "planar": lambda: _lumetra.run_planar_intrinsics(payload),
                                   "opencv": lambda: run_opencv(target, pixels)}, args.repeats)
            t_s, out_s = timed["scheimpflug"]
            t_p, out_p = timed["planar"]
            t_o, (v_o, rms_o) = timed["opencv"]
            v_s, rms_s = lumetra_values(out_s)
            v_p, rms_p = lumetra_values(out_p)
            rows["scheimpflug"].append((t_s, rms_s, v_s))
            rows["planar"].append((t_p, rms_p, v_p))
            rows["opencv"].append((t_o, rms_o, v_o))
            print(f"\n{n} views, scene {scene_seed} (truth RMS {truth_rms:.4f} px):")
            print(f"  {'':14}{'time ms':>10}{'/ OpenCV':>10}{'RMS px':>10}"
                  + "".join(f"{p:>14}" for p in PARAMS))
            for name, (t, rms, v) in (("scheimpflug", (t_s, rms_s, v_s)), ("planar", (t_p, rms_p, v_p)),
                                      ("opencv", (t_o, rms_o, v_o))):
                print(f"  {name:14}{t * 1e3:10.1f}{t / t_o:10.2f}{rms:10.4f}"
                      + "".join(f"{v[p] - TRUTH_VALUES[p]:14.3e}" for p in PARAMS))
        print(f"\n{n} views, over {args.scenes} scenes: median of the fastest times, median RMS, "
              f"median |error| against the truth")
        print(f"  {'':14}{'time ms':>10}{'/ OpenCV':>10}{'RMS px':>10}" + "".join(f"{p:>14}" for p in PARAMS))
        t_cv = statistics.median(r[0] for r in rows["opencv"])
        for name, rs in rows.items():
            t = statistics.median(r[0] for r in rs)
            print(f"  {name:14}{t * 1e3:10.1f}{t / t_cv:10.2f}{statistics.median(r[1] for r in rs):10.4f}"
                  + "".join(f"{statistics.median(abs(r[2][p] - TRUTH_VALUES[p]) for r in rs):14.3e}"
                            for p in PARAMS))


if __name__ == "__main__":
    main()
