"""Synthetic planar calibration data with known truth, as plain Python payloads.

A pinhole camera with Brown–Conrady distortion looks at a 9×6 grid (z = 0 plane of
the target frame) from varied poses; pixels come from the same projection the library
uses, optionally with Gaussian noise. Everything is drawn from a seeded generator.
"""
import numpy as np

TRUTH = {"fx": 800.0, "fy": 790.0, "cx": 640.0, "cy": 360.0,
         "k1": -0.2, "k2": 0.05, "k3": 0.0, "p1": 1e-3, "p2": -5e-4}
INTRINSICS = ("fx", "fy", "cx", "cy")
DISTORTION = ("k1", "k2", "p1", "p2")


def grid(cols=9, rows=6, square=0.03):
    xs, ys = np.meshgrid(np.arange(cols) * square, np.arange(rows) * square)
    return np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], axis=1)


def rodrigues(rvec):
    theta = np.linalg.norm(rvec)
    if theta < 1e-15:
        return np.eye(3)
    k = rvec / theta
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(theta) * kx + (1 - np.cos(theta)) * kx @ kx


def per_view(value, view):
    """`value` of one view: its entry when `value` is a sequence (one per view), else
    `value` itself (the same for every view)."""
    return value[view] if isinstance(value, (list, tuple, np.ndarray)) else value


def random_pose(rng, centre, distance=0.6):
    """camera_se3_target: the grid centre about `distance` ahead, tilted up to ~0.5 rad."""
    axis_angle = rng.uniform(-np.pi, np.pi)
    tilt = 0.5 * (0.4 + 0.6 * rng.uniform())
    axis = np.array([np.cos(axis_angle), np.sin(axis_angle), 0.0])
    rot = rodrigues(axis * tilt) @ rodrigues(np.array([0.0, 0.0, 0.5 * rng.uniform(-1, 1)]))
    centre_cam = np.array([0.05 * rng.uniform(-1, 1), 0.05 * rng.uniform(-1, 1),
                           distance * (1 + 0.2 * rng.uniform(-1, 1))])
    return rot, centre_cam - rot @ centre


def project(cam, rot, t, points):
    """Pixels of `points` (target frame) at pose (rot, t). Brown–Conrady, extended by the
    rational model's denominator (k4..k6) and the thin-prism terms (s1..s4) when `cam`
    has them, as the library's models define them."""
    pc = points @ rot.T + t
    x, y = pc[:, 0] / pc[:, 2], pc[:, 1] / pc[:, 2]
    c = lambda name: cam.get(name, 0.0)  # noqa: E731
    r2 = x * x + y * y
    r4 = r2 * r2
    radial = (1 + c("k1") * r2 + c("k2") * r4 + c("k3") * r2 ** 3) / (1 + c("k4") * r2 + c("k5") * r4
                                                                      + c("k6") * r2 ** 3)
    xd = x * radial + 2 * c("p1") * x * y + c("p2") * (r2 + 2 * x * x) + c("s1") * r2 + c("s2") * r4
    yd = y * radial + c("p1") * (r2 + 2 * y * y) + 2 * c("p2") * x * y + c("s3") * r2 + c("s4") * r4
    return np.stack([cam["fx"] * xd + cam["cx"], cam["fy"] * yd + cam["cy"]], axis=1)


def make_scene(num_views=20, seed=0, cam=TRUTH, cols=9, rows=6, projection=None):
    """Noise-free pixels of every view, with the poses that made them. `projection`
    (cam, rot, t, points) → pixels replaces this module's `project` (tilted sensors)."""
    projection = projection or project
    rng = np.random.default_rng(seed)
    target = grid(cols, rows)
    centre = target.mean(axis=0)
    views = []
    for _ in range(num_views):
        rot, t = random_pose(rng, centre)
        views.append((rot, t, projection(cam, rot, t, target)))
    return target, views


# A wide-angle lens, where the rational and thin-prism models' extra terms show: with a
# field of view of about ±50° the target reaches r² ≈ 2 in the normalised image, while
# near the axis those terms trade off against k1, k2 and the principal point.
WIDE = {"fx": 500.0, "fy": 495.0, "cx": 640.0, "cy": 480.0,
        "k1": -0.1, "k2": 0.01, "k3": 0.0, "p1": 1e-3, "p2": -5e-4}


def make_wide_scene(num_views=24, seed=0, cam=WIDE):
    """Noise-free pixels of a 12×9 target (4 cm squares) seen 0.3–0.45 m away and moved
    off the axis, so that the views together cover a 1280 × 960 image up to its corners."""
    rng = np.random.default_rng(seed)
    target = grid(12, 9, 0.04)
    centre = target.mean(axis=0)
    views = []
    while len(views) < num_views:
        rot, _ = random_pose(rng, centre)
        z = rng.uniform(0.3, 0.45)
        centre_cam = np.array([z * rng.uniform(-0.8, 0.8), z * rng.uniform(-0.6, 0.6), z])
        t = centre_cam - rot @ centre
        px = project(cam, rot, t, target)
        inside = (px[:, 0] > 0) & (px[:, 0] < 1280) & (px[:, 1] > 0) & (px[:, 1] < 960)
        if inside.all():
            views.append((rot, t, px))
    return target, views


def to_payload(target, pixel_lists):
    return {"views": [{"obs": {"points_3d": target.tolist(), "points_2d": px.tolist()}, "meta": None}
                      for px in pixel_lists]}


def noisy_dataset(num_views=20, noise_px=0.3, seed=0, outlier_fraction=0.0, cam=TRUTH):
    """A dataset payload of noisy pixels of the camera `cam`."""
    target, views = make_scene(num_views, seed, cam)
    rng = np.random.default_rng(seed + 1)
    noisy = []
    for _, _, px in views:
        p = px + rng.normal(0.0, noise_px, px.shape)
        if outlier_fraction > 0:
            hit = rng.uniform(size=len(p)) < outlier_fraction
            p[hit] += rng.uniform(15.0, 40.0, (hit.sum(), 2)) * rng.choice([-1.0, 1.0], (hit.sum(), 2))
        noisy.append(p)
    return to_payload(target, noisy)


def default_config(**solver):
    return {
        "init": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
        "solver": {"max_iters": 50, "verbosity": 0, "robust_loss": "None", **solver},
        "distortion_model": "brown_conrady5",
        "fix_camera": {"intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
                       "distortion": {"k1": False, "k2": False, "k3": True, "p1": False, "p2": False}},
        "fix_poses": [],
    }


def camera_values(export):
    cam = export["params"]["camera"]
    k, d = cam["intrinsics"], cam["distortion"]
    return {name: (k[name] if name in k else d[name]) for name in INTRINSICS + DISTORTION + ("k3",)}
