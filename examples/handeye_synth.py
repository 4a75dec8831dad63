"""Synthetic hand-eye stations with known truth, as plain Python payloads.

The camera of planar_synth (k3 = 0) sees a 9×6 grid from a varied pose at every
station; the robot pose of the station follows from the chain and the true hand-eye
transform, so the robot turns about several axes and every view sees the whole grid.

  EyeInHand: camera_se3_target = X⁻¹·B⁻¹·T   (X gripper_se3_camera, T base_se3_target)
  EyeToHand: camera_se3_target = X·B·T       (X camera_se3_base,    T gripper_se3_target)

Recorded robot poses may carry noise: the flange off by a small turn about itself and
a small shift, B·(R_δ, t_δ) with every component drawn with the given deviation
(degrees, millimetres). Poses are (R, t) pairs of numpy arrays.
"""
import numpy as np

from planar_synth import TRUTH, grid, per_view, project, random_pose, rodrigues

CAMERA = {**TRUTH, "k3": 0.0}


def pose_aa(axis, angle, t):
    axis = np.asarray(axis, float)
    return rodrigues(axis / np.linalg.norm(axis) * angle), np.asarray(t, float)


def compose(a, b):
    return a[0] @ b[0], a[0] @ b[1] + a[1]


def inverse(a):
    return a[0].T, -a[0].T @ a[1]


def skew(w):
    return np.array([[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]])


def se3_exp(delta):
    """exp of [ω, ρ]: rotation of ω, translation V·ρ (the library's convention)."""
    w, rho = np.asarray(delta[:3], float), np.asarray(delta[3:], float)
    theta = np.linalg.norm(w)
    k = skew(w)
    if theta < 1e-10:
        v = np.eye(3) + 0.5 * k
    else:
        v = (np.eye(3) + (1 - np.cos(theta)) / theta ** 2 * k
             + (theta - np.sin(theta)) / theta ** 3 * k @ k)
    return rodrigues(w), v @ rho


def quat_from_matrix(r):
    """(i, j, k, w) of a rotation matrix."""
    tr = np.trace(r)
    if tr > 0:
        s = 2 * np.sqrt(tr + 1)
        q = [(r[2, 1] - r[1, 2]) / s, (r[0, 2] - r[2, 0]) / s, (r[1, 0] - r[0, 1]) / s, s / 4]
    elif r[0, 0] > r[1, 1] and r[0, 0] > r[2, 2]:
        s = 2 * np.sqrt(1 + r[0, 0] - r[1, 1] - r[2, 2])
        q = [s / 4, (r[0, 1] + r[1, 0]) / s, (r[0, 2] + r[2, 0]) / s, (r[2, 1] - r[1, 2]) / s]
    elif r[1, 1] > r[2, 2]:
        s = 2 * np.sqrt(1 + r[1, 1] - r[0, 0] - r[2, 2])
        q = [(r[0, 1] + r[1, 0]) / s, s / 4, (r[1, 2] + r[2, 1]) / s, (r[0, 2] - r[2, 0]) / s]
    else:
        s = 2 * np.sqrt(1 + r[2, 2] - r[0, 0] - r[1, 1])
        q = [(r[0, 2] + r[2, 0]) / s, (r[1, 2] + r[2, 1]) / s, s / 4, (r[1, 0] - r[0, 1]) / s]
    return q


def matrix_from_quat(q):
    x, y, z, w = np.asarray(q, float) / np.linalg.norm(q)
    return np.array([
        [w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z]])


def to_iso3(pose):
    return {"rotation": quat_from_matrix(pose[0]), "translation": list(map(float, pose[1]))}


def from_iso3(payload):
    return matrix_from_quat(payload["rotation"]), np.asarray(payload["translation"], float)


def rot_err_deg(a, b):
    c = (np.trace(a[0].T @ b[0]) - 1) / 2
    return float(np.degrees(np.arccos(np.clip(c, -1.0, 1.0))))


def trans_err_mm(a, b):
    return float(1000 * np.linalg.norm(a[1] - b[1]))


# The true transforms of the two cells.
EYE_IN_HAND = {"handeye": pose_aa([0.3, -0.5, 0.8], 0.6, [0.05, -0.03, 0.12]),
               "target": pose_aa([-0.2, 0.9, 0.1], 2.6, [0.6, 0.1, -0.2])}
EYE_TO_HAND = {"handeye": pose_aa([0.7, 0.2, -0.3], 2.2, [0.1, 0.3, 0.9]),
               "target": pose_aa([0.4, 0.1, 0.9], 0.5, [0.02, -0.04, 0.15])}


def robot_pose(mode, handeye, target, observer_se3_target, rng, robot_rot_deg, robot_trans_mm):
    """(true, recorded) base_se3_gripper of a station whose camera (or rig) sees the
    target at `observer_se3_target`; the recorded pose has the flange off by a turn and
    a shift drawn with the given deviations."""
    if mode == "EyeInHand":
        b = compose(compose(target, inverse(observer_se3_target)), inverse(handeye))
    else:
        b = compose(compose(inverse(handeye), observer_se3_target), inverse(target))
    flange_error = (rodrigues(rng.normal(0, np.radians(robot_rot_deg), 3)),
                    rng.normal(0, robot_trans_mm / 1000, 3))
    return b, compose(b, flange_error)


# Faults of recorded robot poses, on any hand-eye payload (single camera, rig, joint).

def _with_robot_pose(view, pose):
    return {**view, "meta": {**view["meta"], "base_se3_gripper": to_iso3(pose)}}


def robot_poses_turned(payload, turns):
    """The payload with the recorded robot pose of each view k in `turns` turned at the
    flange by the rotation vector turns[k] (radians): a pose read before the arm
    settled, or typed by hand."""
    views = list(payload["views"])
    for k, rotation_vector in turns.items():
        turn = (rodrigues(rotation_vector), np.zeros(3))
        views[k] = _with_robot_pose(views[k], compose(from_iso3(views[k]["meta"]["base_se3_gripper"]), turn))
    return {**payload, "views": views}


def robot_poses_shifted(payload, shifts):
    """The payload with the recorded robot pose of each view k in `shifts` moved by the
    vector shifts[k] (metres, base frame): a translation typed or read wrongly."""
    views = list(payload["views"])
    for k, shift in shifts.items():
        rot, t = from_iso3(views[k]["meta"]["base_se3_gripper"])
        views[k] = _with_robot_pose(views[k], (rot, t + np.asarray(shift, float)))
    return {**payload, "views": views}


def robot_poses_swapped(payload, k):
    """The payload with the robot poses of views k and k + 1 exchanged: each image
    paired with its neighbour's pose."""
    views = list(payload["views"])
    views[k], views[k + 1] = {**views[k], "meta": views[k + 1]["meta"]}, {**views[k + 1], "meta": views[k]["meta"]}
    return {**payload, "views": views}


def robot_translations_scaled(payload, factor):
    """The payload with every recorded robot translation times `factor`: a robot that
    reports millimetres (1000) where the target's points are in metres."""
    views = []
    for view in payload["views"]:
        rot, t = from_iso3(view["meta"]["base_se3_gripper"])
        views.append(_with_robot_pose(view, (rot, t * factor)))
    return {**payload, "views": views}


def robot_poses_inverted(payload):
    """The payload with every robot pose given the other way round (gripper_se3_base)."""
    return {**payload, "views": [_with_robot_pose(view, inverse(from_iso3(view["meta"]["base_se3_gripper"])))
                                 for view in payload["views"]]}


class Stations:
    """One synthetic cell: truth, per-station poses, pixels and the payload."""

    def __init__(self, mode="EyeInHand", num_views=12, noise_px=0.3, robot_rot_deg=0.1,
                 robot_trans_mm=0.5, seed=0, single_axis=False, poses=None):
        """`poses`, when given, are the camera_se3_target poses of the stations (see
        station_layouts), one per view, instead of poses drawn at random. `noise_px` is
        one deviation for every view or a list of one per view (a blurred view)."""
        rng = np.random.default_rng(seed)
        truth = EYE_IN_HAND if mode == "EyeInHand" else EYE_TO_HAND
        self.mode = mode
        self.handeye, self.target = truth["handeye"], truth["target"]
        target_points = grid()
        centre = target_points.mean(axis=0)
        self.true_robot, self.robot, self.pixels, self.camera_se3_target = [], [], [], []
        for i in range(num_views):
            if poses is not None:
                cam = poses[i]
            elif single_axis:
                # The camera orbits the grid centre about one tilted axis of the target
                # frame: the views still differ in tilt, but every relative motion of the
                # camera, and so of the robot, turns about one direction.
                if i == 0:
                    first = random_pose(rng, centre)
                orbit = rodrigues(np.array([1.0, 0.3, 0.5]) / np.linalg.norm([1.0, 0.3, 0.5])
                                  * (-0.5 + i / max(num_views - 1, 1)))
                cam = compose(first, inverse((orbit, centre - orbit @ centre)))
            else:
                cam = random_pose(rng, centre)
            b, recorded = robot_pose(mode, self.handeye, self.target, cam, rng, robot_rot_deg, robot_trans_mm)
            self.true_robot.append(b)
            self.robot.append(recorded)
            self.camera_se3_target.append(cam)
            px = project(CAMERA, cam[0], cam[1], target_points)
            self.pixels.append(px + rng.normal(0.0, per_view(noise_px, i), px.shape))
        self.target_points = target_points

    def payload(self):
        return {"views": [{"obs": {"points_3d": self.target_points.tolist(), "points_2d": px.tolist()},
                           "meta": {"base_se3_gripper": to_iso3(b)}}
                          for px, b in zip(self.pixels, self.robot)]}

    def errors(self, export):
        """Rotation (deg) and translation (mm) errors of the hand-eye transform and the
        target pose of an export."""
        if self.mode == "EyeInHand":
            he, tg = export["gripper_se3_camera"], export["base_se3_target"]
        else:
            he, tg = export["camera_se3_base"], export["gripper_se3_target"]
        he, tg = from_iso3(he), from_iso3(tg)
        return {"handeye_rot_deg": rot_err_deg(he, self.handeye), "handeye_trans_mm": trans_err_mm(he, self.handeye),
                "target_rot_deg": rot_err_deg(tg, self.target), "target_trans_mm": trans_err_mm(tg, self.target)}


def principal_point_deg(export):
    """The turn of the camera (degrees) that the export's principal-point error mimics:
    a shift Δc of the principal point moves the image as a rotation by Δc/f would."""
    k = export["camera"]["k"]
    return float(np.degrees(np.hypot((k["cx"] - CAMERA["cx"]) / k["fx"], (k["cy"] - CAMERA["cy"]) / k["fy"])))


def default_config(mode="EyeInHand", refine=True):
    return {
        "intrinsics": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
        "handeye_init": {"handeye_mode": mode, "min_motion_angle_deg": 5.0},
        "solver": {"max_iters": 50, "verbosity": 0, "robust_loss": "None"},
        "robot_poses": {"refine": refine, "rot_sigma": 0.008726646259971648, "trans_sigma": 0.001},
    }
