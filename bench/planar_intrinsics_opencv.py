"""Benchmark: run_planar_intrinsics against OpenCV's calibrateCamera.

Both calibrate the same synthetic views (9×6 target, fx ≈ 800, Brown–Conrady with
k3 = 0, 0.3 px noise) from scratch with the same model (k3 fixed, as the default
configuration fixes it). For 20, 100 and 500 views it reports the wall time of each
(median of the repeats), the time ratio, each parameter's error against the truth and
each final RMS reprojection error.

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.

    LUMETRA_BUILD_DIR=build python3 bench/planar_vs_opencv.py [--sizes 20 100 500]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import cv2  # noqa: E402

import _lumetra  # noqa: E402
from planar_synth import DISTORTION, INTRINSICS, TRUTH, camera_values, make_scene  # noqa: E402

PARAMS = INTRINSICS + DISTORTION


def scene(num_views, noise_px, seed):
    target, views = make_scene(num_views=num_views, seed=seed)
    rng = np.random.default_rng(seed + 1)
    pixels = [px + rng.normal(0.0, noise_px, px.shape) for _, _, px in views]
    return target, pixels


def timed(fn, repeats):
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def run_lumetra(target, pixels, repeats):
    payload = {"views": [{"obs": {"points_3d": target.tolist(), "points_2d": p.tolist()}, "meta": None}
                         for p in pixels]}
    seconds, out = timed(lambda: _lumetra.run_planar_intrinsics(payload), repeats)
    errors = np.array([r["error_px"] for r in out["per_feature_residuals"]["target"]])
    return seconds, camera_values(out), float(np.sqrt(np.mean(errors ** 2))), out["report"]["num_iters"]


def run_opencv(target, pixels, repeats, image_size=(1280, 720)):
    obj = [target.astype(np.float32)] * len(pixels)
    img = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]

    def calibrate():
        return cv2.calibrateCamera(obj, img, image_size, None, None, flags=cv2.CALIB_FIX_K3)

    seconds, (rms, k, d, _, _) = timed(calibrate, repeats)
    d = d.ravel()
    values = {"fx": k[0, 0], "fy": k[1, 1], "cx": k[0, 2], "cy": k[1, 2],
              "k1": d[0], "k2": d[1], "p1": d[2], "p2": d[3]}
    return seconds, values, float(rms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[20, 100, 500])
    ap.add_argument("--noise", type=float, default=0.3)
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()

    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")
    for n in args.sizes:
        target, pixels = scene(n, args.noise, args.seed)
        repeats = 5 if n <= 100 else 2
        t_l, v_l, rms_l, iters = run_lumetra(target, pixels, repeats)
        t_o, v_o, rms_o = run_opencv(target, pixels, repeats)
        print(f"\n{n} views ({n * len(target)} points), median of {repeats}:")
        print(f"  time     lumetra {t_l * 1e3:9.1f} ms ({iters} iterations)   OpenCV {t_o * 1e3:9.1f} ms   "
              f"OpenCV / lumetra = {t_o / t_l:.2f}")
        print(f"  RMS      lumetra {rms_l:.5f} px   OpenCV {rms_o:.5f} px")
        print(f"  {'error vs truth':16}{'lumetra':>14}{'OpenCV':>14}")
        for p in PARAMS:
            print(f"  {p:16}{v_l[p] - TRUTH[p]:14.3e}{v_o[p] - TRUTH[p]:14.3e}")


if __name__ == "__main__":
    main()
