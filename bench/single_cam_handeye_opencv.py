"""Benchmark: run_single_cam_handeye against OpenCV's closed-form hand-eye solvers.

Both calibrate the same synthetic cells from the same stations (15 robot poses, a 9×6
target seen from each, fx ≈ 800, Brown–Conrady with k3 = 0): lumetra from the pixels
and recorded robot poses alone; OpenCV the way one would use it, calibrateCamera
(k3 fixed) for the camera and the per-view target poses, then calibrateHandEye (Tsai,
Park, Horaud, Andreff, Daniilidis) and calibrateRobotWorldHandEye (Shah, Li) on those
poses and the same robot poses.

For pixel noise 0.1, 0.3 and 1 px, without and with robot noise (0.1° and 0.5 mm per
axis at the flange), it reports the median over the trials of the hand-eye rotation
and translation errors against the truth, the median turn of the camera that each
calibration's principal-point error mimics (Δc/f; neither kind of solver can tell the
two apart), and the median wall time (lumetra: the whole calibration; OpenCV: the
camera calibration plus one hand-eye solve, and the hand-eye solve alone). The last
column of each condition is the best closed form's error over lumetra's.

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.

    LUMETRA_BUILD_DIR=build python3 bench/single_cam_handeye_opencv.py \\
        [--mode EyeInHand|EyeToHand] [--trials 10] [--stations 15]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import cv2  # noqa: E402

import _lumetra  # noqa: E402
from handeye_synth import (CAMERA, Stations, default_config, from_iso3, inverse, principal_point_deg,  # noqa: E402
                           rot_err_deg, trans_err_mm)

HAND_EYE = {"Tsai": cv2.CALIB_HAND_EYE_TSAI, "Park": cv2.CALIB_HAND_EYE_PARK, "Horaud": cv2.CALIB_HAND_EYE_HORAUD,
            "Andreff": cv2.CALIB_HAND_EYE_ANDREFF, "Daniilidis": cv2.CALIB_HAND_EYE_DANIILIDIS}
ROBOT_WORLD = {"Shah": cv2.CALIB_ROBOT_WORLD_HAND_EYE_SHAH, "Li": cv2.CALIB_ROBOT_WORLD_HAND_EYE_LI}


def opencv_robot(robot, mode):
    """The recorded robot poses as calibrateHandEye takes them. EyeInHand: the gripper
    poses in the base; EyeToHand: the base in the gripper, which makes calibrateHandEye
    return the camera in the base."""
    return robot if mode == "EyeInHand" else [inverse(b) for b in robot]


def closed_forms(robot, mode, r_cam, t_cam):
    """Every calibrateHandEye closed form on the robot poses and the camera's per-view
    poses (camera_se3_target): {name: (hand-eye pose, seconds)}, the pose
    gripper_se3_camera in EyeInHand and camera_se3_base in EyeToHand."""
    robot = opencv_robot(robot, mode)
    results = {}
    for name, method in HAND_EYE.items():
        start = time.perf_counter()
        r, t = cv2.calibrateHandEye([b[0] for b in robot], [b[1].reshape(3, 1) for b in robot], r_cam, t_cam,
                                    method=method)
        x = (r, t.ravel())  # gripper_se3_camera, or base_se3_camera in EyeToHand
        results[name] = (x if mode == "EyeInHand" else inverse(x), time.perf_counter() - start)
    return results


def opencv_cell(stations):
    """OpenCV's calibrateCamera, then every closed form: {name: (hand-eye pose, seconds)}
    plus the camera calibration's time and principal-point turn."""
    obj = [stations.target_points.astype(np.float32)] * len(stations.pixels)
    img = [p.astype(np.float32).reshape(-1, 1, 2) for p in stations.pixels]
    start = time.perf_counter()
    _, k, _, rvecs, tvecs = cv2.calibrateCamera(obj, img, (1280, 720), None, None, flags=cv2.CALIB_FIX_K3)
    camera_seconds = time.perf_counter() - start
    r_cam = [cv2.Rodrigues(r)[0] for r in rvecs]  # camera_se3_target
    t_cam = [t.reshape(3, 1) for t in tvecs]
    results = closed_forms(stations.robot, stations.mode, r_cam, t_cam)
    inverted = [inverse(b) for b in opencv_robot(stations.robot, stations.mode)]  # base2gripper in OpenCV's words
    for name, method in ROBOT_WORLD.items():
        start = time.perf_counter()
        _, _, r, t = cv2.calibrateRobotWorldHandEye(r_cam, t_cam, [b[0] for b in inverted],
                                                    [b[1].reshape(3, 1) for b in inverted], method=method)
        x = inverse((r, t.ravel()))  # camera_se3_gripper inverted
        results[name] = (x if stations.mode == "EyeInHand" else inverse(x), time.perf_counter() - start)
    pp = float(np.degrees(np.hypot((k[0, 2] - CAMERA["cx"]) / k[0, 0], (k[1, 2] - CAMERA["cy"]) / k[1, 1])))
    return results, camera_seconds, pp


def lumetra_cell(stations, refine):
    payload = stations.payload()
    start = time.perf_counter()
    out = _lumetra.run_single_cam_handeye(payload, default_config(stations.mode, refine))
    seconds = time.perf_counter() - start
    key = "gripper_se3_camera" if stations.mode == "EyeInHand" else "camera_se3_base"
    return from_iso3(out[key]), seconds, principal_point_deg(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="EyeInHand", choices=["EyeInHand", "EyeToHand"])
    ap.add_argument("--trials", type=int, default=10)
    ap.add_argument("--stations", type=int, default=15)
    ap.add_argument("--noise", type=float, nargs="+", default=[0.1, 0.3, 1.0])
    args = ap.parse_args()

    print(f"lumetra {_lumetra.library_version()}, OpenCV {cv2.__version__}, {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}; {args.mode}, {args.stations} stations, "
          f"median of {args.trials} trials")
    for robot_deg, robot_mm in [(0.0, 0.0), (0.1, 0.5)]:
        for noise_px in args.noise:
            rows = {}
            times = {}
            pps = {}
            for trial in range(args.trials):
                stations = Stations(mode=args.mode, num_views=args.stations, noise_px=noise_px,
                                    robot_rot_deg=robot_deg, robot_trans_mm=robot_mm, seed=1000 + trial)
                truth = stations.handeye
                for label, refine in [("lumetra", True), ("lumetra, no robot corrections", False)]:
                    x, seconds, pp = lumetra_cell(stations, refine)
                    rows.setdefault(label, []).append((rot_err_deg(x, truth), trans_err_mm(x, truth)))
                    times.setdefault(label, []).append(seconds)
                    pps.setdefault(label, []).append(pp)
                results, camera_seconds, pp = opencv_cell(stations)
                for name, (x, seconds) in results.items():
                    rows.setdefault(name, []).append((rot_err_deg(x, truth), trans_err_mm(x, truth)))
                    times.setdefault(name, []).append((camera_seconds + seconds, seconds))
                    pps.setdefault(name, []).append(pp)

            medians = {name: np.median(np.array(v), axis=0) for name, v in rows.items()}
            closed = [n for n in medians if not n.startswith("lumetra")]
            best_rot = min(medians[n][0] for n in closed)
            best_trans = min(medians[n][1] for n in closed)
            print(f"\npixel noise {noise_px} px, robot noise {robot_deg}° / {robot_mm} mm")
            print(f"  {'method':32}{'rot °':>9}{'trans mm':>10}{'pp turn °':>11}{'time ms':>16}"
                  f"{'best closed / this':>22}")
            for name, (rot, trans) in medians.items():
                if name.startswith("lumetra"):
                    t = f"{1000 * statistics.median(times[name]):.1f}"
                    ratio = f"{best_rot / rot:6.2f} ×{best_trans / trans:6.2f}"
                else:
                    total = statistics.median(t for t, _ in times[name])
                    alone = statistics.median(s for _, s in times[name])
                    t = f"{1000 * total:.1f} ({1000 * alone:.2f})"
                    ratio = ""
                print(f"  {name:32}{rot:9.4f}{trans:10.3f}{statistics.median(pps[name]):11.4f}{t:>16}{ratio:>22}")


if __name__ == "__main__":
    main()
