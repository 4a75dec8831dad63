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

--scheimpflug: tilted sensors instead (tilts 0.02–0.05 rad, no tangential terms, partial
overlap; 2 and 3 cameras at 15 views, 3 cameras at 60), several seeds per case, with the
default configuration ("fixed": each camera at its own calibration) and with
refine_intrinsics_in_rig_ba and refine_scheimpflug_in_rig_ba on ("free", lumetra only).
The OpenCV peer: calibrateCamera with CALIB_TILTED_MODEL per camera (k3, k4–k6, the
thin-prism and the tangential terms held, as lumetra's Scheimpflug mode holds them),
then stereoCalibrate of every camera against camera 0 on their shared views with
CALIB_FIX_INTRINSIC. Besides the pose errors and the RMS it reports the mean error of a
camera's rays at 0.5 m depth in the rig frame (millimetres; the pixels the camera saw,
through its estimated intrinsics, distortion, tilt and pose against the true ones),
medians over the seeds and the worst ratio lumetra/OpenCV of any seed; and, for
untilted sensors calibrated in the Scheimpflug mode, the largest tilt found.

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.

    LUMETRA_BUILD_DIR=build python3 bench/rig_extrinsics_opencv.py [--views 20] [--repeats 3]
    LUMETRA_BUILD_DIR=build python3 bench/rig_extrinsics_opencv.py --scheimpflug [--seeds 5]
    OMP_NUM_THREADS=1 LUMETRA_BUILD_DIR=build python3 bench/rig_extrinsics_opencv.py --single-thread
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
from rig_synth import (default_config, default_coverage, extrinsics_errors, from_iso3, grid, make_rig,  # noqa: E402
                       rotation_error_deg, tilt_homography)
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


def single_camera(target, images, mask, c, flags=cv2.CALIB_FIX_K3):
    seen = [i for i in range(mask.shape[1]) if mask[c, i]]
    _, k, d, _, _ = cv2.calibrateCamera([target] * len(seen), [images[c][i].reshape(-1, 1, 2) for i in seen], IMAGE,
                                        None, None, flags=flags)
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


# ---------------------------------------------------------------------------------
# Tilted sensors

# OpenCV's tilted model with what lumetra's Scheimpflug mode holds held too: k3, the
# rational and thin-prism terms and the tangential terms.
TILTED = (cv2.CALIB_TILTED_MODEL | cv2.CALIB_FIX_K3 | cv2.CALIB_FIX_K4 | cv2.CALIB_FIX_K5 | cv2.CALIB_FIX_K6
          | cv2.CALIB_FIX_S1_S2_S3_S4 | cv2.CALIB_ZERO_TANGENT_DIST)
RAY_DEPTH_M = 0.5


def camera_rays(cam, tilt, cam_se3_rig, pixels):
    """Points at RAY_DEPTH_M depth along the rays of `pixels`, in the rig frame. `cam`
    holds fx, fy, cx, cy, k1, k2, k3, p1, p2; `cam_se3_rig` is (R, t)."""
    xs, ys = (pixels[:, 0] - cam["cx"]) / cam["fx"], (pixels[:, 1] - cam["cy"]) / cam["fy"]
    q = np.stack([xs, ys, np.ones_like(xs)], axis=1) @ np.linalg.inv(tilt_homography(*tilt)).T
    xd, yd = q[:, 0] / q[:, 2], q[:, 1] / q[:, 2]
    x, y = xd.copy(), yd.copy()
    for _ in range(30):  # fixed-point undistortion
        r2 = x * x + y * y
        radial = 1 + cam["k1"] * r2 + cam["k2"] * r2 * r2 + cam["k3"] * r2 ** 3
        x = (xd - 2 * cam["p1"] * x * y - cam["p2"] * (r2 + 2 * x * x)) / radial
        y = (yd - cam["p1"] * (r2 + 2 * y * y) - 2 * cam["p2"] * x * y) / radial
    r, t = cam_se3_rig
    return (RAY_DEPTH_M * np.stack([x, y, np.ones_like(x)], axis=1) - t) @ r


def tilted_errors(payload, rig, cameras, tilts, cam_se3_rig):
    """Worst rotation (deg), translation (mm) and mean ray error at RAY_DEPTH_M (mm) over
    the cameras."""
    rot, trans, ray = [], [], []
    for c, (r, t) in enumerate(cam_se3_rig):
        rt, tt = rig.cam_se3_rig[c]
        rot.append(rotation_error_deg(r, rt))
        trans.append(float(np.linalg.norm(np.ravel(t) - tt) * 1000.0))
        seen = np.concatenate([np.asarray(v["obs"]["cameras"][c]["points_2d"]) for v in payload["views"]
                               if v["obs"]["cameras"][c] is not None])
        a = camera_rays(cameras[c], tilts[c], (r, np.ravel(t)), seen)
        b = camera_rays(rig.cameras[c], rig.tilts[c], (rt, tt), seen)
        ray.append(float(np.mean(np.linalg.norm(a - b, axis=1)) * 1000.0))
    return max(rot), max(trans), max(ray)


def lumetra_tilted(payload, rig, free, repeats):
    sensor = {"kind": "Scheimpflug", "refine_scheimpflug_in_rig_ba": free}
    seconds, out = timed(lambda: _lumetra.run_rig_extrinsics(payload, default_config(sensor, refine_intrinsics=free)),
                         repeats)
    cameras = [dict(c["k"], **{k: c["dist"][k] for k in ("k1", "k2", "k3", "p1", "p2")}) for c in out["cameras"]]
    tilts = [(s["tilt_x"], s["tilt_y"]) for s in out["sensors"]]
    errors = np.array([r["error_px"] for r in out["per_feature_residuals"]["target"]])
    poses = [from_iso3(p) for p in out["cam_se3_rig"]]
    return (*tilted_errors(payload, rig, cameras, tilts, poses), float(np.sqrt(np.mean(errors ** 2))), seconds), out


def opencv_tilted(payload, rig, repeats):
    target, images, mask = opencv_points(payload)
    n = mask.shape[0]

    def calibrate():
        singles = [single_camera(target, images, mask, c, TILTED) for c in range(n)]
        poses, sq, count = [(np.eye(3), np.zeros(3))], 0.0, 0
        for c in range(1, n):
            shared = [v for v in range(mask.shape[1]) if mask[0, v] and mask[c, v]]
            out = cv2.stereoCalibrate([target] * len(shared), [images[0][v].reshape(-1, 1, 2) for v in shared],
                                      [images[c][v].reshape(-1, 1, 2) for v in shared], *singles[0], *singles[c],
                                      IMAGE, flags=TILTED | cv2.CALIB_FIX_INTRINSIC)
            poses.append((out[5], out[6].ravel()))
            points = 2 * len(shared) * len(target)
            sq += out[0] ** 2 * points
            count += points
        return singles, poses, float(np.sqrt(sq / count))

    seconds, (singles, poses, rms) = timed(calibrate, repeats)
    cameras, tilts = [], []
    for k, d in singles:
        d = d.ravel()
        cameras.append({"fx": k[0, 0], "fy": k[1, 1], "cx": k[0, 2], "cy": k[1, 2], "k1": d[0], "k2": d[1],
                        "p1": d[2], "p2": d[3], "k3": d[4]})
        tilts.append((d[12], d[13]))
    return (*tilted_errors(payload, rig, cameras, tilts, poses), rms, seconds)


def tilted_main(args):
    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}, {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}; tilted sensors, partial overlap, {args.noise} px noise, "
          f"seeds {args.seed}…{args.seed + args.seeds - 1}; medians over the seeds, and the worst ratio of any seed")
    print(f"{'case':<24} {'who':<9} {'rot deg':>8} {'trans mm':>9} {'ray mm':>7} {'RMS px':>7} {'time s':>7}"
          f"   worst ratio rot / trans / ray")
    for cams, views in ((2, 15), (3, 15), (3, 60)):
        rows = {"fixed": [], "free": [], "opencv": []}
        for seed in range(args.seed, args.seed + args.seeds):
            payload, rig, _ = make_rig(cams, views, args.noise, seed, scheimpflug=True, tangential=False)
            rows["fixed"].append(lumetra_tilted(payload, rig, False, args.repeats)[0])
            rows["free"].append(lumetra_tilted(payload, rig, True, args.repeats)[0])
            rows["opencv"].append(opencv_tilted(payload, rig, args.repeats))
        case = f"{cams} cams, {views} views"
        for name, who in (("fixed", "lumetra"), ("free", "  free"), ("opencv", "stereo×" + str(cams - 1))):
            med = [statistics.median(r[i] for r in rows[name]) for i in range(5)]
            line = (f"{case if name == 'fixed' else '':<24} {who:<9} {med[0]:>8.3f} {med[1]:>9.2f} {med[2]:>7.2f} "
                    f"{med[3]:>7.4f} {med[4]:>7.3f}")
            if name != "opencv":
                worst = [max(a[i] / b[i] for a, b in zip(rows[name], rows["opencv"])) for i in range(3)]
                line += "   " + " / ".join(f"{w:.2f}" for w in worst)
            print(line)
    largest = []
    for seed in range(args.seed, args.seed + args.seeds):
        payload, _, _ = make_rig(3, 15, args.noise, seed, scheimpflug=False, tangential=False)
        out = _lumetra.run_rig_extrinsics(payload, default_config({"kind": "Scheimpflug"}))
        largest.append(max(max(abs(s["tilt_x"]), abs(s["tilt_y"])) for s in out["sensors"]))
    print(f"untilted sensors in the Scheimpflug mode (3 cams, 15 views): largest |tilt| per seed "
          + ", ".join(f"{t:.4f}" for t in largest) + " rad")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--views", type=int, default=20)
    ap.add_argument("--noise", type=float, default=0.2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--partial", action="store_true", help="partial coverage for 3 and 4 cameras")
    ap.add_argument("--single-thread", action="store_true",
                    help="OpenCV on one thread (run with OMP_NUM_THREADS=1 for lumetra too)")
    ap.add_argument("--scheimpflug", action="store_true", help="tilted sensors (see above)")
    ap.add_argument("--seeds", type=int, default=5, help="seeds per tilted case")
    args = ap.parse_args()
    if args.single_thread:
        cv2.setNumThreads(1)
    if args.scheimpflug:
        tilted_main(args)
        return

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
