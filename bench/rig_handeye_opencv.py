"""Benchmark: run_rig_handeye, and its hand-eye error beside OpenCV's closed forms.

Synthetic rigs of 2, 3 and 4 cameras on a robot (examples/rig_handeye_synth.py:
cameras on a bar, camera 0 the rig frame, the others missing the target in some
views), 15 stations, 0.2 px pixel noise and 0.05° / 0.2 mm of robot noise per axis.

lumetra calibrates each rig whole from the pixels and the recorded robot poses. OpenCV
has no rig hand-eye calibration; the comparison is the way one would use it for the
reference camera, whose frame is the rig frame: calibrateCamera (k3 fixed; for tilted
sensors its tilted model) on camera 0's views, then every calibrateHandEye closed form (Tsai, Park, Horaud, Andreff,
Daniilidis) on its per-view poses and the same robot poses. The table gives, per
camera count, the median over the trials of

  * lumetra's whole call, in seconds, with one worker thread and with all cores (each
    measured in its own process, OpenCV limited the same way);
  * the hand-eye rotation and translation errors against the truth: lumetra's, and the
    best closed form's (the lowest median of the five, taken separately for rotation
    and translation);
  * OpenCV's time for the camera calibration plus one hand-eye solve.

--scheimpflug: tilted sensors (tilts 0.02–0.05 rad, no tangential terms) in lumetra's
Scheimpflug mode; OpenCV calibrates camera 0 with its tilted model. The table then
also gives lumetra's errors when every camera is seeded manually at the truth
(manual_init), which must end where the automatic start does.

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.

    LUMETRA_BUILD_DIR=build python3 bench/rig_handeye_opencv.py \\
        [--mode EyeInHand|EyeToHand|both] [--trials 5] [--stations 15] [--scheimpflug] [--cameras 2,3,4]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import cv2  # noqa: E402

import _lumetra  # noqa: E402
from handeye_synth import from_iso3, rot_err_deg, trans_err_mm  # noqa: E402
from rig_handeye_synth import RigCell, default_config, truth_seeds  # noqa: E402
from single_cam_handeye_opencv import HAND_EYE, closed_forms  # noqa: E402


def opencv_reference_camera(cell, tilted):
    """calibrateCamera on camera 0's views, then each closed form: ({name: hand-eye
    pose}, seconds of the camera calibration plus the slowest hand-eye solve)."""
    target = cell.payload["views"][0]["obs"]["cameras"][0]["points_3d"]
    obj, img = [], []
    for view in cell.payload["views"]:
        slot = view["obs"]["cameras"][0]
        obj.append(np.asarray(target, np.float32))
        img.append(np.asarray(slot["points_2d"], np.float32).reshape(-1, 1, 2))
    flags = cv2.CALIB_FIX_K3
    if tilted:
        # The tilted model with what the synthetic cameras do not have held: k3–k6,
        # the tangential and the thin-prism terms.
        flags |= (cv2.CALIB_TILTED_MODEL | cv2.CALIB_FIX_K4 | cv2.CALIB_FIX_K5 | cv2.CALIB_FIX_K6
                  | cv2.CALIB_FIX_S1_S2_S3_S4 | cv2.CALIB_ZERO_TANGENT_DIST)
    start = time.perf_counter()
    _, _, _, rvecs, tvecs = cv2.calibrateCamera(obj, img, (1280, 720), None, None, flags=flags)
    camera_seconds = time.perf_counter() - start
    r_cam = [cv2.Rodrigues(r)[0] for r in rvecs]
    t_cam = [t.reshape(3, 1) for t in tvecs]
    # Camera 0's frame is the rig frame: the poses are gripper_se3_rig, or rig_se3_base.
    closed = closed_forms(cell.robot, cell.mode, r_cam, t_cam)
    slowest = max(seconds for _, seconds in closed.values())
    return {name: pose for name, (pose, _) in closed.items()}, camera_seconds + slowest


def measure(args):
    """Every trial of every camera count in this process: a JSON-able dict."""
    out = {}
    key = "gripper_se3_rig" if args.mode == "EyeInHand" else "rig_se3_base"
    sensor = {"kind": "Scheimpflug"} if args.scheimpflug else None
    for cameras in args.cameras:
        rows = []
        for trial in range(args.trials):
            cell = RigCell(args.mode, num_cameras=cameras, num_views=args.stations, noise_px=0.2,
                           robot_rot_deg=0.05, robot_trans_mm=0.2, seed=500 + trial, scheimpflug=args.scheimpflug,
                           tangential=not args.scheimpflug)
            config = default_config(args.mode, sensor=sensor)
            start = time.perf_counter()
            ex = _lumetra.run_rig_handeye(cell.payload, config)
            seconds = time.perf_counter() - start
            x = from_iso3(ex[key])
            row = {"seconds": seconds, "lumetra": [rot_err_deg(x, cell.handeye), trans_err_mm(x, cell.handeye)]}
            closed, cv_seconds = opencv_reference_camera(cell, args.scheimpflug)
            row["opencv_seconds"] = cv_seconds
            if args.scheimpflug:
                config["manual_init"] = truth_seeds(cell.rig)
                x = from_iso3(_lumetra.run_rig_handeye(cell.payload, config)[key])
                row["seeded"] = [rot_err_deg(x, cell.handeye), trans_err_mm(x, cell.handeye)]
            for name, pose in closed.items():
                row[name] = [rot_err_deg(pose, cell.handeye), trans_err_mm(pose, cell.handeye)]
            rows.append(row)
        out[cameras] = rows
    return out


def run_worker(threads, args):
    env = dict(os.environ)
    if threads == 1:
        env["OMP_NUM_THREADS"] = "1"
    else:
        env.pop("OMP_NUM_THREADS", None)
    cmd = [sys.executable, __file__, "--worker", str(threads), "--mode", args.mode, "--trials", str(args.trials),
           "--stations", str(args.stations), "--cameras", ",".join(map(str, args.cameras))]
    cmd += ["--scheimpflug"] if args.scheimpflug else []
    done = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True)
    return {int(k): v for k, v in json.loads(done.stdout).items()}


def report(args):
    single = run_worker(1, args)
    every = run_worker(os.cpu_count() or 1, args)
    kind = "Scheimpflug" if args.scheimpflug else "pinhole"
    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}, {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}; {args.mode}, {kind} rigs, {args.stations} stations, "
          f"median of {args.trials} trials")
    seeded = f"{'seeded rot °':>14}{'trans mm':>10}" if args.scheimpflug else ""
    print(f"{'cameras':>8}{'lumetra s, 1 thread':>21}{'all cores':>11}{'lumetra rot °':>15}{'trans mm':>10}{seeded}"
          f"{'best closed rot °':>26}{'trans mm':>18}{'OpenCV s, 1 / all':>20}")
    for cameras in args.cameras:
        rows = every[cameras]

        def med(name, i):
            return statistics.median(r[name][i] for r in rows)

        best_rot = min((med(n, 0), n) for n in HAND_EYE)
        best_trans = min((med(n, 1), n) for n in HAND_EYE)
        t1 = statistics.median(r["seconds"] for r in single[cameras])
        tn = statistics.median(r["seconds"] for r in rows)
        c1 = statistics.median(r["opencv_seconds"] for r in single[cameras])
        cn = statistics.median(r["opencv_seconds"] for r in rows)
        seeded = f"{med('seeded', 0):14.4f}{med('seeded', 1):10.3f}" if args.scheimpflug else ""
        print(f"{cameras:>8}{t1:21.3f}{tn:11.3f}{med('lumetra', 0):15.4f}{med('lumetra', 1):10.3f}{seeded}"
              f"{best_rot[0]:14.4f} ({best_rot[1]:>10}){best_trans[0]:8.3f} ({best_trans[1]:>10})"
              f"{c1:10.3f} / {cn:.3f}")
    same = all(a["lumetra"] == b["lumetra"] for c in args.cameras for a, b in zip(single[c], every[c]))
    print("(lumetra: the whole calibration of every camera and the rig; OpenCV: camera 0 alone. Errors from the "
          f"all-cores run; the one-thread run's are {'identical' if same else 'DIFFERENT'}.)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="EyeInHand", choices=["EyeInHand", "EyeToHand", "both"])
    ap.add_argument("--trials", type=int, default=5)
    ap.add_argument("--stations", type=int, default=15)
    ap.add_argument("--scheimpflug", action="store_true")
    ap.add_argument("--cameras", type=lambda text: [int(c) for c in text.split(",")], default=[2, 3, 4])
    ap.add_argument("--worker", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.worker:
        if args.worker == 1:
            cv2.setNumThreads(1)
        print(json.dumps(measure(args)))
        return
    for mode in (["EyeInHand", "EyeToHand"] if args.mode == "both" else [args.mode]):
        args.mode = mode
        report(args)


if __name__ == "__main__":
    main()
