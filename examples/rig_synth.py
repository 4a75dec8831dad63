"""Synthetic multi-camera rigs with known truth, as plain Python payloads.

Up to four cameras sit side by side on a bar (camera 0 is the rig frame), each turned
slightly inwards, and watch a planar grid (9×6 by default) from varied rig poses. Each
camera has its own intrinsics and Brown–Conrady distortion and, for Scheimpflug rigs,
its own sensor tilt. Coverage can be partial: a camera may miss the target in some views.
Pixels come from the same projection the library uses; everything is drawn from a
seeded generator.
"""
import numpy as np

from handeye_synth import quat_from_matrix
from planar_synth import grid, per_view, random_pose, rodrigues

CAMERAS = [
    {"fx": 800.0, "fy": 790.0, "cx": 640.0, "cy": 360.0, "k1": -0.20, "k2": 0.05, "k3": 0.0, "p1": 1e-3, "p2": -5e-4},
    {"fx": 760.0, "fy": 755.0, "cx": 630.0, "cy": 350.0, "k1": -0.15, "k2": 0.03, "k3": 0.0, "p1": 0.0, "p2": 5e-4},
    {"fx": 820.0, "fy": 815.0, "cx": 650.0, "cy": 370.0, "k1": -0.10, "k2": 0.02, "k3": 0.0, "p1": -5e-4, "p2": 0.0},
    {"fx": 790.0, "fy": 785.0, "cx": 645.0, "cy": 355.0, "k1": -0.18, "k2": 0.04, "k3": 0.0, "p1": 2e-4, "p2": 2e-4},
]
# Sensor tilts (tilt_x, tilt_y) in radians of a Scheimpflug rig.
TILTS = [(0.05, -0.01), (-0.04, 0.015), (0.03, 0.02), (-0.02, -0.015)]
# Camera positions on the bar (metres) and their inward turn about y (radians).
BAR = [(0.0, 0.0), (0.12, -0.08), (-0.12, 0.08), (0.24, -0.15)]


def rotation_to_quat(r):
    """(i, j, k, w) of a rotation matrix, by the branch rule (exact to rounding also for
    small turns, where square roots of 1 + r00 − r11 − r22 and the like lose half the
    digits)."""
    q = np.asarray(quat_from_matrix(r), dtype=float)
    return q / np.linalg.norm(q)


def quat_to_rotation(q):
    x, y, z, w = np.asarray(q, dtype=float) / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def iso3(rot, t):
    return {"rotation": rotation_to_quat(rot).tolist(), "translation": list(map(float, t))}


def from_iso3(p):
    return quat_to_rotation(p["rotation"]), np.asarray(p["translation"], dtype=float)


def rotation_error_deg(ra, rb):
    c = (np.trace(ra.T @ rb) - 1.0) / 2.0
    return float(np.degrees(np.arccos(np.clip(c, -1.0, 1.0))))


def tilt_homography(tx, ty):
    cx, sx, cy, sy = np.cos(tx), np.sin(tx), np.cos(ty), np.sin(ty)
    return np.array([[cx, 0.0, 0.0], [-sx * sy, cy, 0.0], [sy, -sx * cy, cx * cy]])


def project(cam, rot, t, points, tilt=(0.0, 0.0)):
    """Pixels of the target points under camera_se3_target = (rot, t)."""
    pc = points @ rot.T + t
    x, y = pc[:, 0] / pc[:, 2], pc[:, 1] / pc[:, 2]
    r2 = x * x + y * y
    radial = 1 + cam["k1"] * r2 + cam["k2"] * r2 * r2 + cam["k3"] * r2 ** 3
    xd = x * radial + 2 * cam["p1"] * x * y + cam["p2"] * (r2 + 2 * x * x)
    yd = y * radial + cam["p1"] * (r2 + 2 * y * y) + 2 * cam["p2"] * x * y
    h = tilt_homography(*tilt)
    s = np.stack([xd, yd, np.ones_like(xd)], axis=1) @ h.T
    xs, ys = s[:, 0] / s[:, 2], s[:, 1] / s[:, 2]
    return np.stack([cam["fx"] * xs + cam["cx"], cam["fy"] * ys + cam["cy"]], axis=1)


class Rig:
    """Truth of a synthetic rig: cameras, tilts, cam_se3_rig and rig_se3_target."""

    def __init__(self, num_cameras, scheimpflug=False, tangential=True):
        self.num_cameras = num_cameras
        self.cameras = [dict(c) if tangential else dict(c, p1=0.0, p2=0.0) for c in CAMERAS[:num_cameras]]
        self.tilts = TILTS[:num_cameras] if scheimpflug else [(0.0, 0.0)] * num_cameras
        # rig_se3_cam: camera c at (x, 0, 0) in the rig, turned about y.
        self.cam_se3_rig = []
        for x, yaw in BAR[:num_cameras]:
            r = rodrigues(np.array([0.0, yaw, 0.0]))
            self.cam_se3_rig.append((r.T, -r.T @ np.array([x, 0.0, 0.0])))
        self.rig_se3_target = []


def default_coverage(num_cameras, num_views):
    """Which camera sees the target in which view: partial overlap, every camera
    sharing views with camera 0; the last camera misses every third view."""
    seen = np.ones((num_views, num_cameras), dtype=bool)
    if num_cameras >= 2:
        seen[1::5, 1] = False
    if num_cameras >= 3:
        seen[0::3, num_cameras - 1] = False
    if num_cameras >= 4:
        seen[2::4, 2] = False
    return seen


def make_rig(num_cameras=3, num_views=15, noise_px=0.2, seed=0, scheimpflug=False, coverage=None, tangential=True,
             cols=9, rows=6, poses=None):
    """(payload, rig truth, per-view per-camera truth pixels) of a cols × rows target.
    Without `tangential` the cameras have no decentring distortion (which Scheimpflug
    rigs hold by default). `poses`, when given, are the rig_se3_target poses of the
    views (see station_layouts) instead of poses drawn at random. `noise_px` is one
    deviation for every view or a list of one per view (a blurred view)."""
    rng = np.random.default_rng(seed)
    target = grid(cols, rows)
    centre = target.mean(axis=0)
    rig = Rig(num_cameras, scheimpflug, tangential)
    seen = default_coverage(num_cameras, num_views) if coverage is None else np.asarray(coverage, dtype=bool)
    views, pixels = [], []
    for v in range(num_views):
        rot, t = random_pose(rng, centre, distance=0.7) if poses is None else poses[v]  # rig_se3_target
        rig.rig_se3_target.append((rot, t))
        slots, row = [], []
        for c in range(num_cameras):
            rc, tc = rig.cam_se3_rig[c]
            px = project(rig.cameras[c], rc @ rot, rc @ t + tc, target, rig.tilts[c])
            row.append(px)
            if not seen[v, c]:
                slots.append(None)
                continue
            sigma = per_view(noise_px, v)
            noisy = px + rng.normal(0.0, sigma, px.shape) if sigma > 0 else px
            slots.append({"points_3d": target.tolist(), "points_2d": noisy.tolist()})
        pixels.append(row)
        views.append({"obs": {"cameras": slots}, "meta": None})
    return {"num_cameras": num_cameras, "views": views}, rig, pixels


def default_config(sensor=None, reference=0, refine_intrinsics=False, **solver):
    config = {
        "intrinsics": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
        "rig": {"reference_camera_idx": reference, "refine_intrinsics_in_rig_ba": refine_intrinsics},
        "solver": {"max_iters": 50, "verbosity": 0, "robust_loss": "None", **solver},
    }
    if sensor is not None:
        config["sensor"] = sensor
    return config


def extrinsics_errors(export, rig):
    """Per camera: (rotation error in degrees, translation error in mm) of cam_se3_rig."""
    out = []
    for c, pose in enumerate(export["cam_se3_rig"]):
        r, t = from_iso3(pose)
        rt, tt = rig.cam_se3_rig[c]
        out.append((rotation_error_deg(r, rt), float(np.linalg.norm(t - tt) * 1000.0)))
    return out
