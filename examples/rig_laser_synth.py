"""Synthetic rigs whose cameras each carry a laser, with known truth, as plain payloads.

The rigs of rig_synth (cameras on a bar, camera 0 the rig frame, optional sensor tilts,
partial coverage) get one laser plane per camera, known in that camera's frame: each
plane passes through the point 0.7 m along the camera's optical axis, where the target
usually is, with a normal that differs from camera to camera. In every view where a
camera sees the target it also sees the line its laser draws on it: pixels sampled
along that line inside the target's extent, projected like the target points, with
their own noise.
"""
import numpy as np

import _lumetra
from handeye_synth import EYE_IN_HAND, EYE_TO_HAND, compose, inverse, to_iso3
from planar_synth import grid, per_view, random_pose
from rig_handeye_synth import RigCell
from rig_handeye_synth import default_config as handeye_config
from rig_synth import iso3, make_rig, project

# Laser plane normals in each camera's frame (normalised below): mostly across the
# image, leaning towards the camera, each a little different.
NORMALS = [(1.0, 0.05, 0.3), (0.9, -0.1, 0.35), (1.0, 0.15, 0.25), (0.95, -0.05, 0.4)]
# Extent of rig_synth's target (planar_synth.grid: 9 × 6 points, 3 cm apart).
TARGET_X, TARGET_Y = (0.0, 0.24), (0.0, 0.15)


def camera_planes(num_cameras, depth=0.7):
    """(n, d) per camera, n·X + d = 0 in the camera frame."""
    out = []
    for c in range(num_cameras):
        n = np.array(NORMALS[c], dtype=float)
        n /= np.linalg.norm(n)
        out.append((n, float(-n @ np.array([0.0, 0.0, depth]))))
    return out


def plane_in_rig(plane, cam_se3_rig):
    """The camera-frame plane (n, d) in the rig frame."""
    n, d = plane
    r, t = cam_se3_rig
    n_rig = r.T @ n  # rig_se3_cam rotates by rᵀ; its translation is −rᵀ·t
    return n_rig, float(d - n_rig @ (-r.T @ t))


def line_on_target(rot, t, plane, samples):
    """Points (target frame, z = 0) of the line where the plane (camera frame) meets the
    target seen at camera_se3_target = (rot, t), inside the target's extent."""
    n, d = plane
    n_t, d_t = rot.T @ n, d + n @ t
    if abs(n_t[0]) > abs(n_t[1]):
        y = np.linspace(*TARGET_Y, samples)
        x = -(n_t[1] * y + d_t) / n_t[0]
    else:
        x = np.linspace(*TARGET_X, samples)
        y = -(n_t[0] * x + d_t) / n_t[1]
    keep = (x >= TARGET_X[0]) & (x <= TARGET_X[1]) & (y >= TARGET_Y[0]) & (y <= TARGET_Y[1])
    return np.stack([x[keep], y[keep], np.zeros(keep.sum())], axis=1)


def laser_slots(rig, planes, views, noise_px, rng, samples=30, min_pixels=8):
    """Per view, per camera: the laser pixels (list) or None where the camera misses the
    target in that view (its slot in `views` is None) or too little of the line is on it.
    `noise_px` is one deviation for every view or a list of one per view."""
    out = []
    for v, (rot, t) in enumerate(rig.rig_se3_target):
        row = []
        for c in range(rig.num_cameras):
            rc, tc = rig.cam_se3_rig[c]
            cam_rot, cam_t = rc @ rot, rc @ t + tc
            pts = line_on_target(cam_rot, cam_t, planes[c], samples)
            if views[v]["obs"]["cameras"][c] is None or len(pts) < min_pixels:
                row.append(None)
                continue
            px = project(rig.cameras[c], cam_rot, cam_t, pts, rig.tilts[c])
            if per_view(noise_px, v) > 0:
                px = px + rng.normal(0.0, per_view(noise_px, v), px.shape)
            row.append(px.tolist())
        out.append(row)
    return out


def upstream(rig):
    """The rig's true calibration as a RigUpstreamCalibration payload."""
    return {
        "intrinsics": [{k: c[k] for k in ("fx", "fy", "cx", "cy")} | {"skew": 0.0} for c in rig.cameras],
        "distortion": [{k: c[k] for k in ("k1", "k2", "k3", "p1", "p2")} | {"iters": 8} for c in rig.cameras],
        "sensors": [{"tilt_x": tx, "tilt_y": ty} for tx, ty in rig.tilts],
        "cam_se3_rig": [iso3(r, t) for r, t in rig.cam_se3_rig],
        "rig_se3_target": [iso3(r, t) for r, t in rig.rig_se3_target],
    }


class RigLaserTruth:
    """The rig truth of rig_synth with each camera's laser plane in its camera frame and
    in the rig frame, as {"normal", "distance"} (laser_synth.plane_errors compares a
    plane payload against them)."""

    def __init__(self, rig, planes):
        self.rig = rig
        self.planes_cam = [{"normal": n, "distance": d} for n, d in planes]
        self.planes_rig = [dict(zip(("normal", "distance"), plane_in_rig(p, rig.cam_se3_rig[c])))
                           for c, p in enumerate(planes)]

    def planes_rig_payload(self):
        """The rig-frame planes as a laser_planes_rig payload (plain lists)."""
        return [{"normal": list(p["normal"]), "distance": p["distance"]} for p in self.planes_rig]


def make_rig_laser(num_cameras=2, num_views=12, noise_px=0.2, laser_noise_px=None, seed=0, scheimpflug=False,
                   coverage=None):
    """(run_rig_laserline_device input with the true upstream, RigLaserTruth)."""
    payload, rig, _ = make_rig(num_cameras, num_views, noise_px, seed, scheimpflug, coverage)
    planes = camera_planes(num_cameras)
    rng = np.random.default_rng(seed + 500)
    lasers = laser_slots(rig, planes, payload["views"], noise_px if laser_noise_px is None else laser_noise_px, rng)
    views = [{"cameras": view["obs"]["cameras"], "laser_pixels": row} for view, row in zip(payload["views"], lasers)]
    data = {"dataset": {"views": views, "num_cameras": num_cameras}, "upstream": upstream(rig)}
    return data, RigLaserTruth(rig, planes)


def device_config(residual="LineDistNormalized", max_iters=200):
    return {"solver": {"max_iters": max_iters, "verbosity": 0, "robust_loss": "None"},
            "laser_residual_type": residual}


def rig_cal(rig, mode="EyeInHand", tilts=True):
    """A rig hand-eye export of the rig's truth, as run_rig_handeye writes it: the
    cameras without their tilts, the tilts apart (None with `tilts` off), and the true
    hand-eye transform and target pose of handeye_synth's cell of the mode."""
    truth = EYE_IN_HAND if mode == "EyeInHand" else EYE_TO_HAND
    poses = {"gripper_se3_rig": None, "rig_se3_base": None, "base_se3_target": None, "gripper_se3_target": None}
    he_key, target_key = ("gripper_se3_rig", "base_se3_target") if mode == "EyeInHand" else \
        ("rig_se3_base", "gripper_se3_target")
    poses[he_key] = to_iso3(truth["handeye"])
    poses[target_key] = to_iso3(truth["target"])
    up = upstream(rig)
    return {
        "kind": "rig_handeye",
        "cameras": [{"proj": None, "dist": d, "sensor": None, "k": k, "_phantom": None}
                    for k, d in zip(up["intrinsics"], up["distortion"])],
        "sensors": up["sensors"] if tilts else None,
        "cam_se3_rig": up["cam_se3_rig"],
        "rig_se3_target": up["rig_se3_target"],
        "handeye_mode": mode,
        **poses,
        "robot_deltas": None,
        "mean_reproj_error": 0.0,
        "per_cam_reproj_errors": [0.0] * rig.num_cameras,
    }


def points_on_plane(plane, cam_se3_rig, xy):
    """Where the rays (x, y, 1) of the camera meet its plane (n, d), camera frame, as
    points in the rig frame."""
    n, d = plane
    rays = np.column_stack([np.asarray(xy, dtype=float), np.ones(len(xy))])
    cam = rays * (-d / (rays @ n))[:, None]
    r, t = cam_se3_rig
    return (cam - t) @ r  # rᵀ·(X − t) for every row


class RigLaserCell:
    """A rig on a robot (rig_handeye_synth.RigCell) whose cameras each carry a laser:
    the run_rig_handeye_laserline input, the truth, and new stations to map."""

    def __init__(self, mode="EyeInHand", num_cameras=2, num_views=15, noise_px=0.2, laser_noise_px=None,
                 robot_rot_deg=0.0, robot_trans_mm=0.0, seed=0, scheimpflug=False, coverage=None, tangential=True,
                 poses=None):
        self.cell = RigCell(mode, num_cameras, num_views, noise_px, robot_rot_deg, robot_trans_mm, seed, scheimpflug,
                            coverage, tangential, poses)
        self.mode, self.rig = mode, self.cell.rig
        self.laser_noise_px = noise_px if laser_noise_px is None else laser_noise_px
        planes = camera_planes(num_cameras)
        self.truth = RigLaserTruth(self.rig, planes)
        rng = np.random.default_rng(seed + 700)
        lasers = laser_slots(self.rig, planes, self.cell.payload["views"], self.laser_noise_px, rng)
        self.payload = {
            "views": [{"obs": {"cameras": view["obs"]["cameras"], "laser_pixels": row}, "meta": view["meta"]}
                      for view, row in zip(self.cell.payload["views"], lasers)],
            "num_cameras": num_cameras,
        }

    def new_station(self, seed):
        """A station the calibration has not seen: (recorded robot pose payload, per camera
        the laser pixels with the laser's noise and their true points, gripper frame)."""
        rng = np.random.default_rng(seed)
        target = grid()
        rot, t = random_pose(rng, target.mean(axis=0), distance=0.7)  # rig_se3_target
        handeye, tgt = self.cell.handeye, self.cell.target
        if self.mode == "EyeInHand":
            robot = compose(compose(tgt, inverse((rot, t))), inverse(handeye))
            gripper_se3_rig = handeye
        else:
            robot = compose(compose(inverse(handeye), (rot, t)), inverse(tgt))
            gripper_se3_rig = compose(inverse(robot), inverse(handeye))
        planes = [(p["normal"], p["distance"]) for p in self.truth.planes_cam]
        out = []
        for c in range(self.rig.num_cameras):
            rc, tc = self.rig.cam_se3_rig[c]
            cam_rot, cam_t = rc @ rot, rc @ t + tc
            pts = line_on_target(cam_rot, cam_t, planes[c], 30)
            px = project(self.rig.cameras[c], cam_rot, cam_t, pts, self.rig.tilts[c])
            px = px + rng.normal(0.0, self.laser_noise_px, px.shape)
            gripper = (pts @ rot.T + t) @ gripper_se3_rig[0].T + gripper_se3_rig[1]
            out.append((px, gripper))
        return to_iso3(robot), out

    @staticmethod
    def map_station(cal, planes, robot, cameras):
        """A station's laser pixels (new_station's robot pose and cameras) mapped to the
        gripper frame through the calibration `cal` and its rig-frame `planes`: per
        camera, the mapped points and their distances (m) from the true points."""
        out = []
        for c, (pixels, truth) in enumerate(cameras):
            points = np.array([_lumetra.pixel_to_gripper_point(c, px.tolist(), cal, planes, robot) for px in pixels])
            out.append((points, np.linalg.norm(points - truth, axis=1)))
        return out


def joint_config(mode="EyeInHand", sensor=None, reference=0, refine_robot=True, **joint_ba):
    """A complete run_rig_handeye_laserline configuration: the defaults, with the mode,
    the rig sensor, the reference camera and any joint_ba keys given."""
    ba = {
        "solver": {"max_iters": 30, "verbosity": 0, "robust_loss": "None"},
        "laser_residual_type": "PointToPlane",
        "calib_loss": "None",
        "laser_loss": {"Huber": {"scale": 0.001}},
        "calib_weight": 1.0,
        "laser_weight": 10000.0,
        "default_camera_fix": {"intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
                               "distortion": {"k1": False, "k2": False, "k3": True, "p1": True, "p2": True}},
        "fix_scheimpflug": {"tilt_x": True, "tilt_y": True},
        "fix_handeye": False,
        "fix_target_ref": False,
        "robot_poses": {"refine": refine_robot, "rot_sigma": 0.008726646259971648, "trans_sigma": 0.001},
    }
    ba.update(joint_ba)
    return {"handeye": handeye_config(mode, sensor=sensor, reference=reference),
            "laserline_init": device_config("PointToPlane"),
            "joint_ba": ba}
