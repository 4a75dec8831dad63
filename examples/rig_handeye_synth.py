"""Synthetic camera rigs on a robot with known truth, as plain Python payloads.

The rigs of rig_synth (up to four cameras on a bar, camera 0 the rig frame, optional
sensor tilts, partial coverage) are drawn first; each view's robot pose then follows
from the rig pose through the true hand-eye transform and target pose of the cell:

  EyeInHand: rig_se3_target = H⁻¹·B⁻¹·T   (H gripper_se3_rig, T base_se3_target)
  EyeToHand: rig_se3_target = H·B·T       (H rig_se3_base,    T gripper_se3_target)

Recorded robot poses may carry noise: the flange off by a small turn about itself and a
small shift, B·(R_δ, t_δ) with every component drawn with the given deviation (degrees,
millimetres). Poses are (R, t) pairs of numpy arrays.
"""
import numpy as np

from handeye_synth import EYE_IN_HAND, EYE_TO_HAND, from_iso3, robot_pose, rot_err_deg, to_iso3, trans_err_mm
from rig_synth import default_config as rig_config
from rig_synth import make_rig

# The export fields of each mode: (hand-eye transform, target pose).
FIELDS = {"EyeInHand": ("gripper_se3_rig", "base_se3_target"), "EyeToHand": ("rig_se3_base", "gripper_se3_target")}


class RigCell:
    """A rig on a robot: the rig truth (rig_synth.Rig), the cell's transforms, the true
    and recorded robot poses, and the payload."""

    def __init__(self, mode="EyeInHand", num_cameras=2, num_views=15, noise_px=0.2, robot_rot_deg=0.0,
                 robot_trans_mm=0.0, seed=0, scheimpflug=False, coverage=None, tangential=True, poses=None):
        self.mode = mode
        truth = EYE_IN_HAND if mode == "EyeInHand" else EYE_TO_HAND
        self.handeye, self.target = truth["handeye"], truth["target"]
        self.payload, self.rig, self.pixels = make_rig(num_cameras, num_views, noise_px, seed, scheimpflug, coverage,
                                                       tangential, poses=poses)
        rng = np.random.default_rng(seed + 1000)
        self.true_robot, self.robot = [], []
        for view, rig_pose in zip(self.payload["views"], self.rig.rig_se3_target):
            b, recorded = robot_pose(mode, self.handeye, self.target, rig_pose, rng, robot_rot_deg, robot_trans_mm)
            self.true_robot.append(b)
            self.robot.append(recorded)
            view["meta"] = {"base_se3_gripper": to_iso3(recorded)}

    def errors(self, export):
        """Rotation (deg) and translation (mm) errors of the hand-eye transform, the target
        pose and, per camera, cam_se3_rig."""
        he_key, target_key = FIELDS[self.mode]
        he, tg = from_iso3(export[he_key]), from_iso3(export[target_key])
        out = {"handeye_rot_deg": rot_err_deg(he, self.handeye), "handeye_trans_mm": trans_err_mm(he, self.handeye),
               "target_rot_deg": rot_err_deg(tg, self.target), "target_trans_mm": trans_err_mm(tg, self.target),
               "cam_rot_deg": [], "cam_trans_mm": []}
        for c, pose in enumerate(export["cam_se3_rig"]):
            p = from_iso3(pose)
            out["cam_rot_deg"].append(rot_err_deg(p, self.rig.cam_se3_rig[c]))
            out["cam_trans_mm"].append(trans_err_mm(p, self.rig.cam_se3_rig[c]))
        return out


def default_config(mode="EyeInHand", sensor=None, refine_robot=True, refine_cam_se3_rig=False, refine_scheimpflug=None,
                   reference=0, **solver):
    config = rig_config(sensor=sensor, reference=reference, **solver)
    config["handeye_init"] = {"handeye_mode": mode, "min_motion_angle_deg": 5.0}
    config["handeye_ba"] = {"robot_poses": {"refine": refine_robot, "rot_sigma": 0.008726646259971648,
                                            "trans_sigma": 0.001},
                            "refine_cam_se3_rig": refine_cam_se3_rig}
    if refine_scheimpflug is not None:
        config["handeye_ba"]["refine_scheimpflug"] = refine_scheimpflug
    return config


def truth_seeds(rig):
    """manual_init holding every camera's true intrinsics, distortion and tilt."""
    return {"per_cam_intrinsics": [{k: c[k] for k in ("fx", "fy", "cx", "cy")} | {"skew": 0.0} for c in rig.cameras],
            "per_cam_distortion": [{k: c[k] for k in ("k1", "k2", "k3", "p1", "p2")} | {"iters": 8}
                                   for c in rig.cameras],
            "per_cam_sensors": [{"tilt_x": x, "tilt_y": y} for x, y in rig.tilts]}
