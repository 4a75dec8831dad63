"""Synthetic cameras and views shared by the examples.

A pinhole camera with Brown–Conrady distortion (fx ≈ 800) looks at a planar grid of
target points (the z = 0 plane of the target frame) from varied poses. Poses are
(R, t) pairs of numpy arrays mapping x to R·x + t.
"""
import numpy as np

# The camera, the grid, the view poses and the projection are planar_synth's (the tests'
# too); these names are the examples'.
from planar_synth import TRUTH as CAMERA
from planar_synth import grid, project
from planar_synth import random_pose as view_pose
from planar_synth import rodrigues as rotation


def axis_angle(r):
    """Axis-angle vector of a rotation matrix (angles below π)."""
    angle = np.arccos(np.clip((np.trace(r) - 1) / 2, -1.0, 1.0))
    if angle < 1e-12:
        return np.zeros(3)
    w = np.array([r[2, 1] - r[1, 2], r[0, 2] - r[2, 0], r[1, 0] - r[0, 1]])
    return angle * w / (2 * np.sin(angle))


def same_side(plane, reference_normal):
    """(n, d) of a plane payload {"normal", "distance"}, negated when n points away from
    `reference_normal`. n·X + d = 0 and (−n)·X − d = 0 are the same plane, and a
    calibration may return either: planes are compared with their normals on one side."""
    n, d = np.asarray(plane["normal"], dtype=float), float(plane["distance"])
    return (-n, -d) if n @ np.asarray(reference_normal, dtype=float) < 0 else (n, d)


def plane_text(plane, like=None):
    """A plane payload as one line of text; with `like` (a normal, such as the truth's)
    the normal is shown on that normal's side."""
    n, d = same_side(plane, like) if like is not None else (plane["normal"], plane["distance"])
    return f"n = ({n[0]:+.4f}, {n[1]:+.4f}, {n[2]:+.4f}), d = {d:+.5f} m"



def project_tilted(cam, rot, t, points):
    """Pinhole, Brown–Conrady distortion (coefficients absent from `cam` are 0), the
    Scheimpflug sensor tilt (tilt_x, tilt_y) as a homography, intrinsics."""
    pc = points @ rot.T + t
    x, y = pc[:, 0] / pc[:, 2], pc[:, 1] / pc[:, 2]
    k1, k2, k3, p1, p2 = (cam.get(name, 0.0) for name in ("k1", "k2", "k3", "p1", "p2"))
    r2 = x * x + y * y
    radial = 1 + k1 * r2 + k2 * r2 ** 2 + k3 * r2 ** 3
    xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    cx, sx = np.cos(cam["tilt_x"]), np.sin(cam["tilt_x"])
    cy, sy = np.cos(cam["tilt_y"]), np.sin(cam["tilt_y"])
    tilt = np.array([[cx, 0, 0], [-sx * sy, cy, 0], [sy, -sx * cy, cx * cy]])
    s = np.stack([xd, yd, np.ones_like(xd)], axis=1) @ tilt.T
    return np.stack([cam["fx"] * s[:, 0] / s[:, 2] + cam["cx"], cam["fy"] * s[:, 1] / s[:, 2] + cam["cy"]], axis=1)




def planar_dataset(cam, num_views=20, noise_px=0.3, seed=7, projection=project, cols=9, rows=6, square=0.03):
    """A planar dataset payload: target points in metres, pixels of `projection` with
    Gaussian noise, no metadata."""
    rng = np.random.default_rng(seed)
    target = grid(cols, rows, square)
    centre = target.mean(axis=0)
    views = []
    for _ in range(num_views):
        rot, t = view_pose(rng, centre)
        pixels = projection(cam, rot, t, target)
        pixels += rng.normal(0.0, noise_px, pixels.shape)
        views.append({"obs": {"points_3d": target.tolist(), "points_2d": pixels.tolist()}, "meta": None})
    return {"views": views}
