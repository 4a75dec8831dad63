"""Benchmark: calibrations of real corners, builds side by side, beside OpenCV.

Real corners are not white noise: neighbouring corners share part of their error (the
corner detector, blur, the lens beyond its model), and a check tuned on synthetic
pixels can take that for a fault and pay for it. This bench times the calls a user
of a real camera makes, on real corner sets read from --data (nothing of them is kept
in this tree):

  stereo_pairs_13/corners.json   13 views of a 9 × 6 board from each camera of a stereo
                                 pair (640 × 480)
  handeye_real_28/corners.json   28 views of 408 corners (1920 × 1200) with the robot's
                                 pose of each view

Cases: run_planar_intrinsics of each camera in brown_conrady5, rational8 and
thin_prism9 (k3 held, as bench/false_optima.py configures it), beside OpenCV's
calibrateCamera with the same model flags; run_rig_extrinsics of the pair (intrinsics
held and refined in the rig); run_scheimpflug_intrinsics of the left camera and of the
robot's camera; run_single_cam_handeye on the robot's set ("EyeInHand").

Every build named by --builds (name=build directory; the first is the one measured)
calls each case in turn, in an order that rotates from round to round; the fastest of
--repeats is kept. Printed per case: each build's time and OpenCV's where it has the
call, the first build's time over each other's, and each build's final cost (the
mean reprojection error where an export has no cost; the results must agree, or the
first be lower). A build compiled with -DLUMETRA_WITHOUT_FALSE_OPTIMUM_TEST gives the same calls
without the false-optimum test:

    cmake -S . -B build-no-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMETRA_BUILD_TESTS=OFF \\
        -DCMAKE_CXX_FLAGS=-DLUMETRA_WITHOUT_FALSE_OPTIMUM_TEST && cmake --build build-no-test --target _lumetra
    OMP_NUM_THREADS=1 .venv/bin/python bench/real_corners.py --builds this=build off=build-no-test \\
        [before=/path/to/another/build] [--data ../shared/data] [--repeats 7]

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.
"""
import argparse
import json
import os
import sys
import time

import numpy as np

os.environ.setdefault("OMP_NUM_THREADS", "1")
import cv2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import handeye_synth  # noqa: E402
import rig_synth  # noqa: E402
import scheimpflug_synth  # noqa: E402
from timing import load_build  # noqa: E402

MODELS = {
    "brown_conrady5": cv2.CALIB_FIX_K3,
    "rational8": cv2.CALIB_RATIONAL_MODEL | cv2.CALIB_FIX_K3,
    "thin_prism9": cv2.CALIB_THIN_PRISM_MODEL | cv2.CALIB_FIX_K3,
}


def planar_config(model):
    return {"init": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
            "solver": {"max_iters": 100, "verbosity": 0, "robust_loss": "None"}, "distortion_model": model,
            "fix_camera": {"intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
                           "distortion": {"k1": False, "k2": False, "k3": True, "p1": False, "p2": False}},
            "fix_poses": []}


def planar_payload(board, pixels):
    return {"views": [{"obs": {"points_3d": board, "points_2d": p}, "meta": None} for p in pixels]}


def opencv_call(board, pixels, size, flags):
    obj = [np.asarray(board, np.float32)] * len(pixels)
    img = [np.asarray(p, np.float32).reshape(-1, 1, 2) for p in pixels]
    return lambda: cv2.calibrateCamera(obj, img, size, None, None, flags=flags)


def cases(data):
    out = []
    stereo = os.path.join(data, "stereo_pairs_13", "corners.json")
    if os.path.exists(stereo):
        d = json.load(open(stereo))
        board = d["board"]["points_m"]
        for side in ("left", "right"):
            pixels = [v["pixels"] for v in d[side]]
            for model, flags in MODELS.items():
                out.append((f"stereo {side} {model}", "run_planar_intrinsics",
                            (planar_payload(board, pixels), planar_config(model)),
                            opencv_call(board, pixels, (640, 480), flags)))
        rig = {"num_cameras": 2, "views": [
            {"obs": {"cameras": [{"points_3d": board, "points_2d": a["pixels"]},
                                 {"points_3d": board, "points_2d": b["pixels"]}]}, "meta": None}
            for a, b in zip(d["left"], d["right"])]}
        out.append(("stereo rig", "run_rig_extrinsics", (rig, rig_synth.default_config()), None))
        out.append(("stereo rig, refined", "run_rig_extrinsics", (rig, rig_synth.default_config(refine_intrinsics=True)),
                    None))
        out.append(("stereo left tilted", "run_scheimpflug_intrinsics",
                    (planar_payload(board, [v["pixels"] for v in d["left"]]), scheimpflug_synth.default_config()),
                    None))
    robot = os.path.join(data, "handeye_real_28", "corners.json")
    if os.path.exists(robot):
        d = json.load(open(robot))
        board = d["board"]["points_m"]
        pixels = [v["pixels"] for v in d["views"]]
        for model, flags in MODELS.items():
            out.append((f"robot camera {model}", "run_planar_intrinsics",
                        (planar_payload(board, pixels), planar_config(model)),
                        opencv_call(board, pixels, (1920, 1200), flags)))
        out.append(("robot camera tilted", "run_scheimpflug_intrinsics",
                    (planar_payload(board, pixels), scheimpflug_synth.default_config()), None))
        stations = {"views": [{"obs": {"points_3d": board, "points_2d": v["pixels"]},
                               "meta": {"base_se3_gripper": v["base_se3_gripper"]}} for v in d["views"]]}
        out.append(("robot hand-eye", "run_single_cam_handeye",
                    (stations, handeye_synth.default_config("EyeInHand")), None))
    return out


def final_cost(result):
    """The final cost where the export has one, else its mean reprojection error."""
    report = result.get("report")
    if isinstance(report, dict) and "final_cost" in report:
        return report["final_cost"]
    return result.get("final_cost", result.get("mean_reproj_error"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--builds", nargs="+", required=True, help="name=build directory; the first is measured")
    ap.add_argument("--data", default=os.path.join(HERE, "..", "..", "shared", "data"))
    ap.add_argument("--repeats", type=int, default=7)
    args = ap.parse_args()
    builds = {}
    for item in args.builds:
        name, path = item.split("=", 1)
        builds[name] = load_build(path)
    cv2.setNumThreads(1)
    first = next(iter(builds))
    for label, function, call_args, opencv in cases(args.data):
        sides = list(builds) + (["OpenCV"] if opencv else [])
        times = {s: [] for s in sides}
        costs = {}
        for r in range(args.repeats):
            order = sides[r % len(sides):] + sides[:r % len(sides)]
            for side in order:
                t0 = time.perf_counter()
                if side == "OpenCV":
                    opencv()
                else:
                    try:
                        costs[side] = final_cost(getattr(builds[side], function)(*call_args))
                    except (RuntimeError, ValueError) as e:
                        costs[side] = f"refused: {str(e)[:60]}"
                times[side].append(time.perf_counter() - t0)
        best = {s: 1e3 * min(t) for s, t in times.items()}
        text = " ".join(f"{s} {best[s]:7.1f} ms" for s in sides)
        ratios = " ".join(f"{first}/{s} {best[first] / best[s]:.2f}" for s in sides if s != first)
        cost_text = " ".join(f"{s} {costs[s]:.6f}" if isinstance(costs[s], float) else f"{s} {costs[s]}"
                             for s in builds)
        print(f"{label:28s} {text} | {ratios} | cost {cost_text}", flush=True)


if __name__ == "__main__":
    main()
