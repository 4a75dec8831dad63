"""Synthetic views of a camera with a tilted (Scheimpflug) sensor, with known truth.

The camera projects like the library's: pinhole, then the lens (Brown–Conrady, or the
rational model), then the sensor tilt as the homography
    H = [[cx, 0, 0], [−sx·sy, cy, 0], [sy, −sx·cy, cx·cy]]
(cx = cos tilt_x, sx = sin tilt_x, cy = cos tilt_y, sy = sin tilt_y) with the division
by the third coordinate, then the intrinsics. The target and the poses are those of
planar_synth (a grid, 9×6 by default, about 0.6 m away).
"""
import math

import numpy as np

import planar_synth

TILT = {"tilt_x": 0.1, "tilt_y": -0.05}
TRUTH = {"fx": 800.0, "fy": 790.0, "cx": 640.0, "cy": 360.0, "k1": -0.2, "k2": 0.05, **TILT}
RATIONAL = {**TRUTH, "k1": -0.18, "k2": 0.05, "k3": -0.004, "k4": 0.02, "k5": -0.01, "k6": 0.002}


def tilt_homography(tilt_x, tilt_y):
    cx, sx, cy, sy = math.cos(tilt_x), math.sin(tilt_x), math.cos(tilt_y), math.sin(tilt_y)
    return np.array([[cx, 0.0, 0.0], [-sx * sy, cy, 0.0], [sy, -sx * cy, cx * cy]])


def distort(cam, x, y):
    r2 = x * x + y * y
    radial = (1 + cam.get("k1", 0) * r2 + cam.get("k2", 0) * r2 ** 2 + cam.get("k3", 0) * r2 ** 3) / (
        1 + cam.get("k4", 0) * r2 + cam.get("k5", 0) * r2 ** 2 + cam.get("k6", 0) * r2 ** 3)
    p1, p2 = cam.get("p1", 0), cam.get("p2", 0)
    return (x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x),
            y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y)


def project(cam, rot, t, points):
    """Pixels of target points under camera_se3_target (rot, t)."""
    pc = points @ rot.T + t
    xd, yd = distort(cam, pc[:, 0] / pc[:, 2], pc[:, 1] / pc[:, 2])
    s = np.stack([xd, yd, np.ones_like(xd)], axis=1) @ tilt_homography(cam["tilt_x"], cam["tilt_y"]).T
    return np.stack([cam["fx"] * s[:, 0] / s[:, 2] + cam["cx"], cam["fy"] * s[:, 1] / s[:, 2] + cam["cy"]], axis=1)


def make_scene(num_views=20, seed=0, cam=TRUTH, cols=9, rows=6):
    """Noise-free pixels of every view, with the poses that made them."""
    return planar_synth.make_scene(num_views, seed, cam, cols, rows, projection=project)


def noisy(views, noise_px, seed):
    rng = np.random.default_rng(seed)
    return [px + rng.normal(0.0, noise_px, px.shape) for _, _, px in views]


def rotation_of(quaternion):
    """Rotation matrix of a unit quaternion (i, j, k, w)."""
    x, y, z, w = quaternion
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def exported_camera(export):
    """The exported camera as a dict for `project` (intrinsics, lens and tilt)."""
    cam = export["params"]["camera"]
    values = {**cam["intrinsics"], **cam["distortion"], **cam["sensor"]}
    assert cam["intrinsics"]["skew"] == 0.0
    return {k: v for k, v in values.items() if k not in ("type", "iters", "skew")}


def default_config(**solver):
    return {
        "init": {"init_iterations": 2, "fix_k3": True, "fix_tangential": True, "zero_skew": True},
        "solver": {"max_iters": 120, "verbosity": 0, "robust_loss": "None", **solver},
        "distortion_model": "brown_conrady5",
        "fix_camera": {"intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
                       "distortion": {"k1": False, "k2": False, "k3": True, "p1": True, "p2": True}},
        "fix_scheimpflug": {"tilt_x": False, "tilt_y": False},
        "fix_poses": [],
    }
