"""A synthetic laser-line device with known truth, as plain Python payloads.

A camera with Brown–Conrady distortion and a (possibly) tilted Scheimpflug sensor looks
at a 9×7 grid of 2 cm squares (z = 0 plane of the target frame) from varied poses; a
laser plane, known in the camera frame, draws a line on the target in every view.
Target pixels and laser pixels come from the library's own projection, optionally with
Gaussian noise; everything is drawn from a seeded generator.
"""
import numpy as np

CAMERA = {"fx": 1250.0, "fy": 1240.0, "cx": 640.0, "cy": 512.0,
          "k1": -0.08, "k2": 0.03, "k3": 0.0, "p1": 4e-4, "p2": -3e-4,
          "tilt_x": 0.0, "tilt_y": 0.0}
TILTED = {**CAMERA, "tilt_x": 0.02, "tilt_y": -0.015}


def laser_plane():
    """n·X + d = 0 in the camera frame: through (0, 0, 0.5), leaning towards the camera."""
    n = np.array([1.0, 0.05, 0.3])
    n /= np.linalg.norm(n)
    return n, float(-n @ np.array([0.0, 0.0, 0.5]))


def plane_at(angle_deg, depth):
    """n·X + d = 0 in the camera frame: a laser plane that crosses the optical axis at
    `depth` metres at `angle_deg` to it, turned about the camera's y axis (the laser sits
    beside the camera and looks across its view)."""
    a = np.radians(angle_deg)
    n = np.array([np.cos(a), 0.0, np.sin(a)])
    return n, float(-n @ np.array([0.0, 0.0, depth]))


def rot(axis, angle):
    c, s = np.cos(angle), np.sin(angle)
    if axis == 0:
        return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    if axis == 1:
        return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def tilt_homography(tx, ty):
    cx, sx, cy, sy = np.cos(tx), np.sin(tx), np.cos(ty), np.sin(ty)
    rx = np.array([[1, 0, 0], [0, cx, sx], [0, -sx, cx]])
    ry = np.array([[cy, 0, -sy], [0, 1, 0], [sy, 0, cy]])
    r = ry @ rx
    p = np.array([[r[2, 2], 0, -r[0, 2]], [0, r[2, 2], -r[1, 2]], [0, 0, 1]])
    return p @ r


def project(cam, points_cam):
    x, y = points_cam[:, 0] / points_cam[:, 2], points_cam[:, 1] / points_cam[:, 2]
    r2 = x * x + y * y
    radial = 1 + cam["k1"] * r2 + cam["k2"] * r2 * r2 + cam["k3"] * r2 ** 3
    xd = x * radial + 2 * cam["p1"] * x * y + cam["p2"] * (r2 + 2 * x * x)
    yd = y * radial + cam["p1"] * (r2 + 2 * y * y) + 2 * cam["p2"] * x * y
    h = tilt_homography(cam["tilt_x"], cam["tilt_y"])
    s = np.stack([xd, yd, np.ones_like(xd)], axis=1) @ h.T
    xs, ys = s[:, 0] / s[:, 2], s[:, 1] / s[:, 2]
    return np.stack([cam["fx"] * xs + cam["cx"], cam["fy"] * ys + cam["cy"]], axis=1)


def grid(square=0.02):
    xs, ys = np.meshgrid((np.arange(9) - 4) * square, (np.arange(7) - 3) * square)
    return np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], axis=1)


def random_poses(rng, num_views, turn=0.4, depth=(0.45, 0.55), offset=0.03):
    """Target poses turned up to `turn` radians about x and y (0.3 about z), `depth`
    metres away and off the optical axis by up to `offset` metres."""
    poses = []
    for _ in range(num_views):
        r = rot(0, rng.uniform(-turn, turn)) @ rot(1, rng.uniform(-turn, turn)) @ rot(2, rng.uniform(-0.3, 0.3))
        t = np.array([rng.uniform(-offset, offset), rng.uniform(-offset, offset), rng.uniform(*depth)])
        poses.append((r, t))
    return poses


def poses_about_one_laser_line(count):
    """`count` target poses that all contain the same line of laser_plane() (its line on
    a fronto-parallel target), turned about it by up to 0.45 rad and shifted along it:
    every view sees that one line, and any plane through it fits them all."""
    n, _ = laser_plane()
    u = np.cross(n, [0.0, 0.0, 1.0])
    u /= np.linalg.norm(u)
    e1 = np.array([0.0, 0.0, 1.0]) - u[2] * u
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(u, e1)
    poses = []
    for k, theta in enumerate(np.linspace(-0.45, 0.45, count)):
        nt = np.cos(theta) * e1 + np.sin(theta) * e2
        r = np.stack([u, np.cross(nt, u), nt], axis=1) @ rot(2, 0.3 * np.sin(3 * k))
        poses.append((r, np.array([0.0, 0.0, 0.5]) + 0.01 * k * u))
    return poses


def laser_points(r, t, n, d, samples=40):
    """Points of the line where the laser plane meets the target, target frame."""
    n_t = r.T @ n
    d_t = d + n @ t
    a = np.linspace(-0.09, 0.09, samples)
    if abs(n_t[0]) > abs(n_t[1]):
        return np.stack([-(n_t[1] * a + d_t) / n_t[0], a, np.zeros_like(a)], axis=1)
    return np.stack([a, -(n_t[0] * a + d_t) / n_t[1], np.zeros_like(a)], axis=1)


def make_device(num_views=10, noise_px=0.0, seed=0, cam=CAMERA, poses=None, samples=40, laser_noise_px=None,
                plane=None, square=0.02, **pose_range):
    """(input payload, truth dict). The truth holds the camera, poses and plane.

    `noise_px` is the noise of the target pixels and, unless `laser_noise_px` is given, of
    the laser pixels; `plane` is (n, d), by default `laser_plane()`; `square` the grid's
    pitch in metres; `pose_range` goes to `random_poses` (turn, depth, offset)."""
    rng = np.random.default_rng(seed)
    n, d = plane if plane is not None else laser_plane()
    poses = poses if poses is not None else random_poses(rng, num_views, **pose_range)
    target = grid(square)
    laser_noise = noise_px if laser_noise_px is None else laser_noise_px
    views = []
    for r, t in poses:
        px = project(cam, target @ r.T + t) + rng.normal(0.0, noise_px, (len(target), 2))
        laser = project(cam, laser_points(r, t, n, d, samples) @ r.T + t)
        laser += rng.normal(0.0, laser_noise, laser.shape)
        views.append({"obs": {"points_3d": target.tolist(), "points_2d": px.tolist()},
                      "meta": {"laser_pixels": laser.tolist()}})
    return views, {"camera": cam, "poses": poses, "normal": n, "distance": d}


def plane_errors(plane, truth):
    """(normal angle in degrees, distance error in metres), sign-aligned."""
    n = np.asarray(plane["normal"], dtype=float)
    d = float(plane["distance"])
    if n @ truth["normal"] < 0:
        n, d = -n, -d
    angle = np.degrees(np.arctan2(np.linalg.norm(np.cross(n, truth["normal"])), n @ truth["normal"]))
    return float(angle), abs(d - truth["distance"])


def optimize_config(**changes):
    cfg = {
        "calib_loss": {"Huber": {"scale": 1.0}},
        "laser_loss": {"Huber": {"scale": 0.01}},
        "calib_weight": 1.0,
        "laser_weight": 1.0,
        "fix_camera": {"intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
                       "distortion": {"k1": False, "k2": False, "k3": True, "p1": False, "p2": False}},
        "fix_sensor": True,
        "fix_poses": [],
        "fix_plane": False,
        "laser_residual_type": "LineDistNormalized",
    }
    cfg.update(changes)
    return cfg


def device_config(optimize=None, sensor_init=(0.0, 0.0), max_iters=50):
    return {
        "init": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
        "sensor_init": {"tilt_x": sensor_init[0], "tilt_y": sensor_init[1]},
        "solver": {"max_iters": max_iters, "verbosity": 0, "robust_loss": "None"},
        "optimize": optimize if optimize is not None else optimize_config(),
    }
