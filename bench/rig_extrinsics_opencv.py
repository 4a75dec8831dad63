"""Benchmark: run_rig_extrinsics against OpenCV's stereoCalibrate (2 cameras) and
calibrateMultiview (3 and 4 cameras).

Both calibrate the same synthetic rigs (cameras on a bar, each with its own fx ≈ 800
and Brown–Conrady distortion with k3 = 0, 9×6 target, 0.2 px noise) from scratch with
k3 fixed. "fixed" holds every camera's intrinsics and distortion at its own
single-camera calibration during the rig solve (lumetra's default,
refine_intrinsics_in_rig_ba false); "free" refines them jointly with the rig
(refine_intrinsics_in_rig_ba true). The OpenCV peers:
  2 cameras    calibrateCamera per camera, then stereoCalibrate with
               CALIB_FIX_INTRINSIC (fixed) or CALIB_USE_INTRINSIC_GUESS (free);
  3, 4 cameras free: calibrateMultiview (its own per-camera start, then one joint
               solve). Its Python binding takes no initial intrinsics, so it cannot
               hold them; fixed: calibrateCamera per camera, then stereoCalibrate of
               every camera against camera 0 with CALIB_FIX_INTRINSIC ("stereo×N").
OpenCV's time includes its per-camera calibrateCamera runs, as lumetra's includes its
per-camera stage. Every camera sees every view (stereoCalibrate needs shared views);
--partial drops views for the multi-camera runs.

Reported per case: the largest rotation (degrees) and translation (millimetres) error
of cam_se3_rig against the truth over the cameras, the final RMS reprojection error
(pixels) and the wall time (median of the repeats).

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.

    LUMETRA_BUILD_DIR=build python3 bench/rig_extrinsics_opencv.py [--views 20] [--repeats 3]
    OMP_NUM_THREADS=1 LUMETRA_BUILD_DIR=build python3 bench/rig_extrinsics_opencv.py --single-thread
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
from rig_synth import (default_config, default_coverage, extrinsics_errors, grid, make_rig,  # noqa: E402
                       rotation_error_deg)
from timing import timed  # noqa: E402

IMAGE = (1280, 720)


def worst(errors):
    return max(e[0] for e in errors), max(e[1] for e in errors)


def run_lumetra(payload, rig, free, repeats):
    config = default_config(refine_intrinsics=free)
    seconds, out = timed(lambda: _lumetra.run_rig_extrinsics(payload, config), repeats)
    errors = np.array([r["error_px"] for r in out["per_feature_residuals"]["target"]])
    rms = float(np.sqrt(np.mean(errors ** 2)))
    return seconds, worst(extrinsics_errors(out, rig)), rms


def opencv_points(payload):
    """Per camera: the views' pixel arrays (zeros where unseen) and the visibility mask."""
    n = payload["num_cameras"]
    target = grid().astype(np.float32)
    images, mask = [], np.zeros((n, len(payload["views"])), dtype=np.uint8)
    for c in range(n):
        row = []
        for v, view in enumerate(payload["views"]):
            slot = view["obs"]["cameras"][c]
            if slot is None:
                row.append(np.zeros((len(target), 2), np.float32))
            else:
                row.append(np.asarray(slot["points_2d"], np.float32))
                mask[c, v] = 1
        images.append(row)
    return target, images, mask


def single_camera(target, images, mask, c):
    seen = [i for i in range(mask.shape[1]) if mask[c, i]]
    _, k, d, _, _ = cv2.calibrateCamera([target] * len(seen), [images[c][i].reshape(-1, 1, 2) for i in seen], IMAGE,
                                        None, None, flags=cv2.CALIB_FIX_K3)
    return k, d


def opencv_errors(rig, rotations, translations):
    out = []
    for c, (r, t) in enumerate(zip(rotations, translations)):
        rt, tt = rig.cam_se3_rig[c]
        out.append((rotation_error_deg(r, rt), float(np.linalg.norm(np.ravel(t) - tt) * 1000.0)))
    return out


def run_stereo(payload, rig, free, repeats):
    target, images, mask = opencv_points(payload)

    def calibrate():
        k0, d0 = single_camera(target, images, mask, 0)
        k1, d1 = single_camera(target, images, mask, 1)
        flags = cv2.CALIB_FIX_K3 | (cv2.CALIB_USE_INTRINSIC_GUESS if free else cv2.CALIB_FIX_INTRINSIC)
        n = mask.shape[1]
        return cv2.stereoCalibrate([target] * n, [p.reshape(-1, 1, 2) for p in images[0]],
                                   [p.reshape(-1, 1, 2) for p in images[1]], k0, d0, k1, d1, IMAGE, flags=flags)

    seconds, out = timed(calibrate, repeats)
    rms, r, t = out[0], out[5], out[6]
    errors = opencv_errors(rig, [np.eye(3), r], [np.zeros(3), t])
    return seconds, worst(errors), float(rms)


def run_multiview(payload, rig, free, repeats):
    target, images, mask = opencv_points(payload)
    n = mask.shape[0]
    intrinsics = np.array([cv2.CALIB_FIX_K3] * n, dtype=int)

    def joint():
        return cv2.calibrateMultiview([target] * mask.shape[1], images, [IMAGE] * n, mask, np.zeros(n, np.uint8),
                                      None, None, None, None, flagsForIntrinsics=intrinsics)

    def chained():
        ks, ds = zip(*[single_camera(target, images, mask, c) for c in range(n)])
        rotations, translations, sq, count = [np.eye(3)], [np.zeros(3)], 0.0, 0
        for c in range(1, n):
            shared = [v for v in range(mask.shape[1]) if mask[0, v] and mask[c, v]]
            out = cv2.stereoCalibrate([target] * len(shared), [images[0][v].reshape(-1, 1, 2) for v in shared],
                                      [images[c][v].reshape(-1, 1, 2) for v in shared], ks[0], ds[0], ks[c], ds[c],
                                      IMAGE, flags=cv2.CALIB_FIX_K3 | cv2.CALIB_FIX_INTRINSIC)
            rotations.append(out[5])
            translations.append(out[6])
            points = 2 * len(shared) * len(target)
            sq += out[0] ** 2 * points
            count += points
        return np.sqrt(sq / count), rotations, translations

    if free:
        seconds, out = timed(joint, repeats)
        rms, rotations, translations = out[0], [cv2.Rodrigues(np.asarray(r))[0] for r in out[3]], out[4]
    else:
        seconds, (rms, rotations, translations) = timed(chained, repeats)
    return seconds, worst(opencv_errors(rig, rotations, translations)), float(rms)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--views", type=int, default=20)
    ap.add_argument("--noise", type=float, default=0.2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--partial", action="store_true", help="partial coverage for 3 and 4 cameras")
    ap.add_argument("--single-thread", action="store_true",
                    help="OpenCV on one thread (run with OMP_NUM_THREADS=1 for lumetra too)")
    args = ap.parse_args()
    if args.single_thread:
        cv2.setNumThreads(1)

    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; {args.views} views, {args.noise} px noise")
    print(f"{'case':<22} {'who':<8} {'rot err deg':>11} {'trans err mm':>12} {'RMS px':>8} {'time s':>8} {'ratio':>6}")
    for cams in (2, 3, 4):
        coverage = np.ones((args.views, cams), dtype=bool)
        if cams > 2 and args.partial:
            coverage = default_coverage(cams, args.views)
        payload, rig, _ = make_rig(cams, args.views, args.noise, args.seed + cams, coverage=coverage)
        peer = run_stereo if cams == 2 else run_multiview
        for free in (False, True):
            peer_name = "stereo" if cams == 2 else ("multiview" if free else f"stereo×{cams - 1}")
            case = f"{cams} cams, intr {'free' if free else 'fixed'}"
            ls, (lr, lt), lrms = run_lumetra(payload, rig, free, args.repeats)
            os_, (orr, ot), orms = peer(payload, rig, free, args.repeats)
            print(f"{case:<22} {'lumetra':<8} {lr:>11.4f} {lt:>12.3f} {lrms:>8.4f} {ls:>8.3f} {os_ / ls:>6.2f}")
            print(f"{'':<22} {peer_name:<8} {orr:>11.4f} {ot:>12.3f} {orms:>8.4f} {os_:>8.3f}")


if __name__ == "__main__":
    main()
