"""Example: hand-eye calibration of a camera carried by a robot (EyeInHand).

A camera (pinhole, fx ≈ 800, Brown–Conrady distortion) sits on the robot's flange
at a known mounting, gripper_se3_camera; a 9×6 target lies fixed in the robot's base
frame at base_se3_target. The robot visits 15 stations, at each of which the camera
sees the whole target from a different angle. The pixels get 0.3 px of Gaussian
noise and the recorded robot poses are off by 0.1° and 0.5 mm per axis, as a real
robot's would be.

From the pixels and the recorded robot poses alone, run_single_cam_handeye calibrates
the camera, the mounting and the target's place, and corrects each robot pose. The
example prints the result and how far it landed from the truth.

    .venv/bin/python examples/single_cam_handeye.py
"""
import time

import numpy as np

import _lumetra
from synthetic import CAMERA, axis_angle, grid, project, rotation, view_pose


NOISE_PX = 0.3
ROBOT_NOISE_DEG, ROBOT_NOISE_MM = 0.1, 0.5


# Poses are (R, t) pairs: x ↦ R·x + t.
def compose(a, b):
    return a[0] @ b[0], a[0] @ b[1] + a[1]


def inverse(a):
    return a[0].T, -a[0].T @ a[1]


def to_payload(pose):
    """{"rotation": [i, j, k, w], "translation": [x, y, z]} of a pose."""
    r, t = pose
    w = np.sqrt(max(1.0 + np.trace(r), 0.0)) / 2
    if w > 1e-6:
        q = [(r[2, 1] - r[1, 2]) / (4 * w), (r[0, 2] - r[2, 0]) / (4 * w), (r[1, 0] - r[0, 1]) / (4 * w), w]
    else:  # a half turn: take the axis from the rotation vector
        v = axis_angle(r) / 2
        q = [*np.sin(np.linalg.norm(v)) * v / np.linalg.norm(v), 0.0]
    return {"rotation": [float(x) for x in q], "translation": [float(x) for x in t]}


def from_payload(p):
    x, y, z, w = p["rotation"]
    r = np.array([[w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)],
                  [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
                  [2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z]])
    return r, np.array(p["translation"])


GRIPPER_SE3_CAMERA = (rotation(0.6 * np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])),
                      np.array([0.05, -0.03, 0.12]))
BASE_SE3_TARGET = (rotation(2.6 * np.array([-0.2, 0.9, 0.1]) / np.linalg.norm([-0.2, 0.9, 0.1])),
                   np.array([0.6, 0.1, -0.2]))


def synthesise(num_stations=15, cols=9, rows=6, square=0.03, seed=3):
    """The input payload: per station the target points, the noisy pixels and the
    recorded (noisy) robot pose."""
    rng = np.random.default_rng(seed)
    target = grid(cols, rows, square)
    centre = target.mean(axis=0)
    views = []
    for _ in range(num_stations):
        # Where the camera should see the target from.
        camera_se3_target = view_pose(rng, centre)
        # The robot pose that puts the camera there, and what the robot reports.
        base_se3_gripper = compose(compose(BASE_SE3_TARGET, inverse(camera_se3_target)), inverse(GRIPPER_SE3_CAMERA))
        flange_error = (rotation(np.radians(rng.normal(0, ROBOT_NOISE_DEG, 3))), rng.normal(0, ROBOT_NOISE_MM / 1000, 3))
        recorded = compose(base_se3_gripper, flange_error)
        pixels = project(CAMERA, *camera_se3_target, target) + rng.normal(0.0, NOISE_PX, (len(target), 2))
        views.append({"obs": {"points_3d": target.tolist(), "points_2d": pixels.tolist()},
                      "meta": {"base_se3_gripper": to_payload(recorded)}})
    return {"views": views}


def describe(name, estimate, truth):
    rot_err = np.degrees(np.linalg.norm(axis_angle(estimate[0].T @ truth[0])))
    trans_err = 1000 * np.linalg.norm(estimate[1] - truth[1])
    aa = axis_angle(estimate[0])
    print(f"  {name}: rotation {np.degrees(np.linalg.norm(aa)):.3f}° about "
          f"({aa[0] / np.linalg.norm(aa):+.4f}, {aa[1] / np.linalg.norm(aa):+.4f}, {aa[2] / np.linalg.norm(aa):+.4f}), "
          f"translation ({1000 * estimate[1][0]:+.2f}, {1000 * estimate[1][1]:+.2f}, {1000 * estimate[1][2]:+.2f}) mm")
    print(f"  {' ' * len(name)}  error against the truth: {rot_err:.3f}° and {trans_err:.2f} mm")


def main():
    data = synthesise()
    start = time.perf_counter()
    result = _lumetra.run_single_cam_handeye(data)  # default configuration: EyeInHand
    seconds = time.perf_counter() - start

    print(f"lumetra {_lumetra.library_version()}: {result['handeye_mode']} hand-eye calibration of "
          f"{len(data['views'])} stations in {1000 * seconds:.0f} ms")
    print(f"pixel noise {NOISE_PX} px, robot noise {ROBOT_NOISE_DEG}° and {ROBOT_NOISE_MM} mm per axis\n")
    k = result["camera"]["k"]
    print("camera")
    for name in ("fx", "fy", "cx", "cy"):
        print(f"  {name} = {k[name]:8.2f} px   (truth {CAMERA[name]:7.2f}, error {k[name] - CAMERA[name]:+.2f})")
    d = result["camera"]["dist"]
    print("  " + ", ".join(f"{name} = {d[name]:+.5f} (truth {CAMERA[name]:+.4f})" for name in ("k1", "k2", "p1", "p2")))
    print("  k2 is loosely determined: the target stays near the image centre, where k1·r², k2·r⁴ and the "
          "focal lengths trade off")
    print("\nhand-eye transform and target pose")
    describe("gripper_se3_camera", from_payload(result["gripper_se3_camera"]), GRIPPER_SE3_CAMERA)
    describe("base_se3_target   ", from_payload(result["base_se3_target"]), BASE_SE3_TARGET)
    deltas = np.array(result["robot_deltas"])
    print(f"\nrobot-pose corrections: {len(deltas)} (one per station, none held), "
          f"median {np.degrees(np.median(np.linalg.norm(deltas[:, :3], axis=1))):.3f}° and "
          f"{1000 * np.median(np.linalg.norm(deltas[:, 3:], axis=1)):.2f} mm")
    print(f"mean reprojection error {result['mean_reproj_error']:.3f} px through the corrected robot poses "
          f"(pixel noise alone gives {NOISE_PX * np.sqrt(np.pi / 2):.3f} px); a new station, predicted through "
          "its recorded pose, carries its robot error as well")


if __name__ == "__main__":
    main()
