"""Benchmark: run_planar_intrinsics with the rational model against OpenCV's
calibrateCamera with CALIB_RATIONAL_MODEL | CALIB_FIX_K3.

Both calibrate the same synthetic views of a wide-angle lens (fx ≈ 500 on a 1280 × 960
image, rational distortion with k3 = 0 and k4..k6 set, 0.2 px noise) from scratch with
the same model: lumetra's default configuration, which holds k3, with distortion_model
"rational8". Both minimise the same sum of squared pixel residuals, so they should end
at the same RMS. For each scene size it reports the wall time of each (median of the
repeats), the final RMS reprojection errors and their difference, and each
coefficient's error against the truth.

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.

    LUMETRA_BUILD_DIR=build python3 bench/planar_rational_opencv.py [--sizes 24 60 120]
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import cv2  # noqa: E402

import _lumetra  # noqa: E402
from planar_synth import WIDE, default_config, make_wide_scene, to_payload  # noqa: E402
from timing import timed  # noqa: E402

TRUTH = {**WIDE, "k1": 0.1, "k2": -0.02, "k4": 0.4, "k5": 0.05, "k6": 0.0}
PARAMS = ("fx", "fy", "cx", "cy", "k1", "k2", "p1", "p2", "k4", "k5", "k6")


def scene(num_views, noise_px, seed):
    target, views = make_wide_scene(num_views, seed, TRUTH)
    rng = np.random.default_rng(seed + 1)
    return target, [px + rng.normal(0.0, noise_px, px.shape) for _, _, px in views]


def run_lumetra(target, pixels, repeats):
    payload = to_payload(target, pixels)
    config = default_config()
    config["distortion_model"] = "rational8"
    seconds, out = timed(lambda: _lumetra.run_planar_intrinsics(payload, config), repeats)
    errors = np.array([r["error_px"] for r in out["per_feature_residuals"]["target"]])
    cam = out["params"]["camera"]
    values = {**cam["intrinsics"], **cam["distortion"]}
    return seconds, values, float(np.sqrt(np.mean(errors ** 2))), out["report"]["num_iters"]


def run_opencv(target, pixels, repeats, image_size=(1280, 960)):
    obj = [target.astype(np.float32)] * len(pixels)
    img = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]

    def calibrate():
        return cv2.calibrateCamera(obj, img, image_size, None, None,
                                   flags=cv2.CALIB_RATIONAL_MODEL | cv2.CALIB_FIX_K3)

    seconds, (rms, k, d, _, _) = timed(calibrate, repeats)
    d = d.ravel()
    values = {"fx": k[0, 0], "fy": k[1, 1], "cx": k[0, 2], "cy": k[1, 2], "k1": d[0], "k2": d[1],
              "p1": d[2], "p2": d[3], "k4": d[5], "k5": d[6], "k6": d[7]}
    return seconds, values, float(rms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[24, 60, 120])
    ap.add_argument("--noise", type=float, default=0.2)
    ap.add_argument("--seed", type=int, default=5)
    args = ap.parse_args()

    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")
    for n in args.sizes:
        target, pixels = scene(n, args.noise, args.seed)
        repeats = 5 if n <= 60 else 3
        t_l, v_l, rms_l, iters = run_lumetra(target, pixels, repeats)
        t_o, v_o, rms_o = run_opencv(target, pixels, repeats)
        print(f"\n{n} views ({n * len(target)} points), median of {repeats}:")
        print(f"  time     lumetra {t_l * 1e3:9.1f} ms ({iters} iterations)   OpenCV {t_o * 1e3:9.1f} ms   "
              f"OpenCV / lumetra = {t_o / t_l:.2f}")
        print(f"  RMS      lumetra {rms_l:.6f} px   OpenCV {rms_o:.6f} px   difference {rms_l - rms_o:+.1e} px")
        print(f"  {'error vs truth':16}{'lumetra':>14}{'OpenCV':>14}")
        for p in PARAMS:
            print(f"  {p:16}{v_l[p] - TRUTH.get(p, 0.0):14.3e}{v_o[p] - TRUTH.get(p, 0.0):14.3e}")


if __name__ == "__main__":
    main()
