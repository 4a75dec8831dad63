"""Synthetic views that see part of a large board, with known truth, as plain payloads.

A wide-angle camera (fx 500 on 1280 × 960, strong barrel distortion) looks at a board
larger than its view: 14 × 10 corners of 40 mm, 0.3–0.5 m away (NEAR) or 0.6–1.0 m
(FAR). Each view keeps only the corners that fall inside the image, as a
detector of a partly visible board reports them, and a view is drawn again until it
sees a number of corners within the asked range. The board's frame has its origin at
a corner (planar_synth.grid), which a view often does not see; a steep view may put it
behind the camera's plane, although every corner the view sees lies in front.

How a view is drawn is its Layout: turned steeply about an axis in the board's plane,
a board point drawn anywhere on the board ahead of the camera near the image's centre
(of the first camera's, for a rig). Scenes:
  planar_views     one camera (any projection of planar_synth's or scheimpflug_synth's
                   kind: (cam, rot, t, points) → pixels)
  Stations         the same views as hand-eye stations: robot poses by the true
                   transforms of handeye_synth, in either mounting mode
  rig_views        two cameras of that kind on a bar (Rig, rig_synth's BAR), each of
                   them seeing part of the board in every view
Pixels are exact; `noisy` adds Gaussian noise to them.

Besides the Brown–Conrady lens, three lenses of the library's richer models with the
same intrinsics: RATIONAL, a fisheye-like lens (the rational model's denominator
squeezes the field of about ±53° into a circle of 400 px), PRISM (thin-prism terms)
and DIVISION (the one-parameter division model). A lens's field ends where its model
folds (the distorted radius stops growing with the angle): points beyond it are not
seen, as no real lens images them there.
"""
import functools
from dataclasses import dataclass

import numpy as np

import planar_synth
import scheimpflug_synth
from handeye_synth import EYE_IN_HAND, EYE_TO_HAND, compose, robot_pose, to_iso3
from rig_synth import BAR

IMAGE = (1280, 960)
BOARD = (14, 10, 0.04)
CAMERA = {"fx": 500.0, "fy": 495.0, "cx": 640.0, "cy": 480.0,
          "k1": -0.28, "k2": 0.07, "k3": 0.0, "p1": 1e-3, "p2": -5e-4}
# The same lens without distortion, and behind a tilted sensor.
PINHOLE = {**CAMERA, "k1": 0.0, "k2": 0.0, "p1": 0.0, "p2": 0.0}
TILTED = {**CAMERA, "p1": 0.0, "p2": 0.0, "tilt_x": 0.05, "tilt_y": -0.04}
# The second camera of a rig: another lens of the same kind.
SECOND = {"fx": 520.0, "fy": 516.0, "cx": 630.0, "cy": 470.0,
          "k1": -0.25, "k2": 0.06, "k3": 0.0, "p1": -5e-4, "p2": 8e-4}
SEEN = (50, 97)
# The lenses of the richer models, the intrinsics of CAMERA (planar_synth.WIDE's
# distortion under the extra terms): the rational camera of the benches (k4 0.4, k5
# 0.05), thin-prism terms, and the division model's lambda.
RATIONAL = {**CAMERA, "k1": 0.1, "k2": -0.02, "k4": 0.4, "k5": 0.05, "k6": 0.0}
PRISM = {**CAMERA, "k1": -0.1, "k2": 0.01, "s1": 0.003, "s2": -0.001, "s3": -0.002, "s4": 0.0008}
DIVISION = {"fx": 500.0, "fy": 495.0, "cx": 640.0, "cy": 480.0, "lambda": -0.2}


@dataclass(frozen=True)
class Layout:
    """How views are drawn: the board turned by `tilt` rad (a range) about an axis in its
    plane and by up to 0.5 rad about its normal; a board point drawn anywhere on the
    board lies `distance` m ahead (a range), within `spread` of the image's half-width
    and half-height from its centre."""
    distance: tuple
    tilt: tuple
    spread: float


# Near the board and far from it: each view turned steeply enough, and its board point
# close enough to the image's centre, that the corners the views see fix the camera.
NEAR = Layout((0.3, 0.5), (0.6, 1.1), 0.7)
FAR = Layout((0.6, 1.0), (1.0, 1.35), 1.0)


def board():
    return planar_synth.grid(*BOARD)


def division_project(cam, rot, t, points):
    """Pixels under the division model as the library defines it: the distorted point is
    x·s with s = 2 / (1 + √(1 − 4·lambda·r²)), the inverse of x = xd / (1 + lambda·rd²)."""
    pc = points @ rot.T + t
    x, y = pc[:, 0] / pc[:, 2], pc[:, 1] / pc[:, 2]
    s = 2.0 / (1.0 + np.sqrt(1.0 - 4.0 * cam["lambda"] * (x * x + y * y)))
    return np.stack([cam["fx"] * x * s + cam["cx"], cam["fy"] * y * s + cam["cy"]], axis=1)


def project(cam, rot, t, points):
    """planar_synth's projection, scheimpflug_synth's for a camera with a tilt, or the
    division model's for a camera with a lambda."""
    if "tilt_x" in cam:
        return scheimpflug_synth.project(cam, rot, t, points)
    if "lambda" in cam:
        return division_project(cam, rot, t, points)
    return planar_synth.project(cam, rot, t, points)


def field_radius(cam):
    """The undistorted radius where the lens's radial map first stops growing (its field
    ends there), or 10 for a lens that never folds within it."""
    return _field_radius(tuple(sorted(cam.items())))


@functools.lru_cache(maxsize=None)
def _field_radius(items, step=1e-3, limit=10.0):
    cam = dict(items)
    r = np.arange(0.0, limit, step)
    rot, t = np.eye(3), np.array([0.0, 0.0, 1.0])
    rd = np.linalg.norm(project({**cam, "cx": 0.0, "cy": 0.0, "p1": 0.0, "p2": 0.0, "s1": 0.0, "s2": 0.0, "s3": 0.0,
                                 "s4": 0.0, "fx": 1.0, "fy": 1.0}, rot, t, np.stack([r, 0 * r, 0 * r], axis=1)),
                        axis=1)
    falls = np.flatnonzero(np.diff(rd) <= 0.0)
    return r[falls[0]] if len(falls) else limit


def seen_mask(cam, rot, t, points, size=IMAGE):
    """The points in front of the camera, within the lens's field, whose pixels fall
    inside the image."""
    pc = points @ rot.T + t
    depth = pc[:, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        px = project(cam, rot, t, points)
        radius = np.hypot(pc[:, 0], pc[:, 1]) / depth
    w, h = size
    return (depth > 0.05) & (radius < field_radius(cam)) & np.all(np.isfinite(px), axis=1) & (px[:, 0] > 0) \
        & (px[:, 0] < w) & (px[:, 1] > 0) & (px[:, 1] < h)


def draw_pose(rng, points, layout=NEAR, size=IMAGE, fx=CAMERA["fx"]):
    """observer_se3_target of one view drawn by the layout."""
    a = rng.uniform(-np.pi, np.pi)
    axis = np.array([np.cos(a), np.sin(a), 0.0])
    rot = planar_synth.rodrigues(axis * rng.uniform(*layout.tilt)) @ planar_synth.rodrigues(
        np.array([0.0, 0.0, 0.5 * rng.uniform(-1, 1)]))
    aim = rng.uniform(points.min(axis=0), points.max(axis=0))
    z = rng.uniform(*layout.distance)
    half_w, half_h = layout.spread * 0.5 * size[0] / fx, layout.spread * 0.5 * size[1] / fx
    ahead = np.array([z * rng.uniform(-half_w, half_w), z * rng.uniform(-half_h, half_h), z])
    return rot, ahead - rot @ aim


@dataclass
class View:
    """One view: the pose that made it, the indices of the board corners it sees and
    their exact pixels."""
    rot: np.ndarray
    t: np.ndarray
    index: np.ndarray
    pixels: np.ndarray


def planar_views(n=10, seed=0, cam=CAMERA, layout=NEAR, seen=SEEN, size=IMAGE, attempts=100000):
    """n views of the board, each seeing between seen[0] and seen[1] of its corners."""
    rng = np.random.default_rng(seed)
    points = board()
    views = []
    for _ in range(attempts):
        rot, t = draw_pose(rng, points, layout, size, cam["fx"])
        mask = seen_mask(cam, rot, t, points, size)
        if seen[0] <= mask.sum() <= seen[1]:
            views.append(View(rot, t, np.flatnonzero(mask), project(cam, rot, t, points[mask])))
            if len(views) == n:
                return views
    raise RuntimeError(f"no {n} views seeing {seen[0]}-{seen[1]} corners in {attempts} draws")


def noisy(pixel_lists, noise_px, seed):
    """The pixels with Gaussian noise of `noise_px` (none at 0)."""
    if noise_px <= 0:
        return [np.array(p) for p in pixel_lists]
    rng = np.random.default_rng(seed + 1000)
    return [p + rng.normal(0.0, noise_px, p.shape) for p in pixel_lists]


def obs(index, pixels):
    """The observation of a view: the corners it sees and their pixels."""
    return {"points_3d": board()[index].tolist(), "points_2d": np.asarray(pixels).tolist()}


def planar_payload(views, pixels=None):
    """A planar dataset payload of the views (their exact pixels unless `pixels`)."""
    pixels = [v.pixels for v in views] if pixels is None else pixels
    return {"views": [{"obs": obs(v.index, px), "meta": None} for v, px in zip(views, pixels)]}


class Stations:
    """The views of `planar_views` as hand-eye stations: the truth of handeye_synth's
    cell of the mode, the true and recorded robot poses, and the payload."""

    def __init__(self, mode="EyeInHand", n=10, seed=0, noise_px=0.0, robot_rot_deg=0.0, robot_trans_mm=0.0,
                 cam=CAMERA, layout=NEAR):
        truth = EYE_IN_HAND if mode == "EyeInHand" else EYE_TO_HAND
        self.mode, self.handeye, self.target = mode, truth["handeye"], truth["target"]
        self.views = planar_views(n, seed, cam, layout)
        self.pixels = noisy([v.pixels for v in self.views], noise_px, seed)
        rng = np.random.default_rng(seed + 2000)
        self.true_robot, self.robot = [], []
        for v in self.views:
            b, recorded = robot_pose(mode, self.handeye, self.target, (v.rot, v.t), rng, robot_rot_deg, robot_trans_mm)
            self.true_robot.append(b)
            self.robot.append(recorded)

    def payload(self):
        return {"views": [{"obs": obs(v.index, px), "meta": {"base_se3_gripper": to_iso3(b)}}
                          for v, px, b in zip(self.views, self.pixels, self.robot)]}


@dataclass
class RigView:
    """One view of a rig: rig_se3_target and, per camera, the corners seen and their
    exact pixels."""
    rot: np.ndarray
    t: np.ndarray
    index: list
    pixels: list


class Rig:
    """Two wide-angle cameras on rig_synth's bar (camera 0 the rig frame)."""

    def __init__(self, cameras=(CAMERA, SECOND)):
        self.cameras = [dict(c) for c in cameras]
        self.num_cameras = len(cameras)
        self.cam_se3_rig = []
        for x, yaw in BAR[:self.num_cameras]:
            r = planar_synth.rodrigues(np.array([0.0, yaw, 0.0]))
            self.cam_se3_rig.append((r.T, -r.T @ np.array([x, 0.0, 0.0])))


def rig_views(rig, n=10, seed=0, layout=NEAR, seen=SEEN, attempts=200000):
    """n rig views in which every camera sees between seen[0] and seen[1] corners."""
    rng = np.random.default_rng(seed)
    points = board()
    views = []
    for _ in range(attempts):
        rot, t = draw_pose(rng, points, layout)
        index, pixels = [], []
        for cam, pose in zip(rig.cameras, rig.cam_se3_rig):
            cr, ct = compose(pose, (rot, t))
            mask = seen_mask(cam, cr, ct, points)
            if not seen[0] <= mask.sum() <= seen[1]:
                break
            index.append(np.flatnonzero(mask))
            pixels.append(project(cam, cr, ct, points[mask]))
        else:
            views.append(RigView(rot, t, index, pixels))
            if len(views) == n:
                return views
    raise RuntimeError(f"no {n} rig views seeing {seen[0]}-{seen[1]} corners in every camera in {attempts} draws")


def rig_payload(views, noise_px=0.0, seed=0):
    """A rig dataset payload of the views, every camera's pixels with the noise."""
    out = []
    for k, v in enumerate(views):
        pixels = noisy(v.pixels, noise_px, seed + 7919 * k)
        out.append({"obs": {"cameras": [obs(i, px) for i, px in zip(v.index, pixels)]}, "meta": None})
    return {"num_cameras": len(views[0].index), "views": out}
