"""Side-by-side of the planar intrinsics refinement and OpenCV's calibrateCamera.

Runs the benchmark executable ``planar_problem`` (build with -DLUMETRA_BUILD_BENCH=ON)
with ``--dump`` to get the same synthetic scenes (20, 100, 500 views of a 9x6 grid,
0.2 px noise), then calibrates each scene with ``cv2.calibrateCamera`` from the same
starting intrinsics (CALIB_USE_INTRINSIC_GUESS; OpenCV starts its poses from its own
homographies, it takes no pose guess) and prints, per scene, both times, their ratio and
both parameter errors against the truth.

OpenCV (opencv-python-headless) is a reference for this benchmark only.

    python3 bench/planar_problem_opencv.py [path/to/planar_problem]
"""

import os
import re
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np


def read_scene(path):
    with open(path) as f:
        lines = f.read().splitlines()
    truth = np.array(lines[0].split()[1:], dtype=float)
    start = np.array(lines[1].split()[1:], dtype=float)
    objects, images = [], []
    i = 2
    while i < len(lines):
        n = int(lines[i].split()[1])
        rows = np.array([ln.split() for ln in lines[i + 1 : i + 1 + n]], dtype=float)
        objects.append(rows[:, :3].astype(np.float32))
        images.append(rows[:, 3:].astype(np.float32))
        i += 1 + n
    return truth, start, objects, images


def opencv_calibrate(start, objects, images, reps):
    fx, fy, cx, cy = start[:4]
    k = np.array([[fx, 0, cx], [0, fy, cy], [0, 0, 1]], dtype=float)
    flags = cv2.CALIB_USE_INTRINSIC_GUESS
    criteria = (cv2.TERM_CRITERIA_COUNT + cv2.TERM_CRITERIA_EPS, 100, 1e-10)
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        rms, k_out, d_out, _, _ = cv2.calibrateCamera(
            objects, images, (1280, 960), k.copy(), np.zeros(5), flags=flags, criteria=criteria
        )
        best = min(best, time.perf_counter() - t0)
    d = d_out.ravel()
    # OpenCV orders the coefficients k1, k2, p1, p2, k3; ours are k1, k2, k3, p1, p2.
    est = np.array([k_out[0, 0], k_out[1, 1], k_out[0, 2], k_out[1, 2], d[0], d[1], d[4], d[2], d[3]])
    return best * 1e3, est


def main():
    exe = sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "planar_problem")
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run([exe, "--dump", tmp], check=True, capture_output=True, text=True).stdout
        ours = {}
        for line in out.splitlines()[1:]:
            cols = line.split()
            if len(cols) == 9 and cols[0].isdigit():
                ours[int(cols[0])] = (float(cols[2]), float(cols[4]), float(cols[5]), float(cols[7]))
        print(out)
        print(f"{'views':>6} {'ours_ms':>9} {'opencv_ms':>10} {'ratio':>7} "
              f"{'|dfx| ours':>11} {'opencv':>9} {'|dcx| ours':>11} {'opencv':>9} {'|dk1| ours':>11} {'opencv':>9}")
        for name in sorted(os.listdir(tmp), key=lambda s: int(re.findall(r"\d+", s)[0])):
            views = int(re.findall(r"\d+", name)[0])
            truth, start, objects, images = read_scene(os.path.join(tmp, name))
            cv_ms, est = opencv_calibrate(start, objects, images, reps=3 if views >= 500 else 5)
            t_ms, dfx, dcx, dk1 = ours[views]
            print(f"{views:>6} {t_ms:>9.2f} {cv_ms:>10.2f} {cv_ms / t_ms:>7.1f} "
                  f"{dfx:>11.4f} {abs(est[0] - truth[0]):>9.4f} {dcx:>11.4f} {abs(est[2] - truth[2]):>9.4f} "
                  f"{dk1:>11.2e} {abs(est[4] - truth[4]):>9.2e}")


if __name__ == "__main__":
    main()
