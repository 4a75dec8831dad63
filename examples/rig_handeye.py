"""Example: hand-eye calibration of a two-camera rig on a robot.

Two cameras sit on a bar 12 cm apart (camera 0 is the rig frame, camera 1 turned
slightly inwards), each with its own intrinsics and Brown–Conrady distortion. Two
cells are calibrated:

  * EyeInHand: the rig rides on the robot's flange at gripper_se3_rig and watches a
    9×6 target lying at base_se3_target in the robot's base frame;
  * EyeToHand, tilted sensors: the rig stands still at rig_se3_base and watches the
    target the gripper carries at gripper_se3_target; both cameras have Scheimpflug
    sensors tilted by a few degrees.

The robot visits 15 stations; the pixels get 0.2 px of Gaussian noise and the
recorded robot poses are off by 0.05° and 0.2 mm per axis, as a real robot's would be.
From the pixels and the recorded robot poses alone, `run_rig_handeye` calibrates the
cameras, their poses in the rig, the hand-eye transform and the target's place, and
corrects each robot pose. The example prints the result and how far it landed from the
truth.

    .venv/bin/python examples/rig_handeye.py
"""
import time

import numpy as np

import _lumetra
from handeye_synth import from_iso3
from rig_handeye_synth import FIELDS, RigCell, default_config
from synthetic import axis_angle


NOISE_PX = 0.2
ROBOT_NOISE_DEG, ROBOT_NOISE_MM = 0.05, 0.2


def describe(pose):
    r, t = from_iso3(pose)
    rvec = axis_angle(r)
    angle = np.linalg.norm(rvec)
    axis = rvec / (angle or 1.0)
    angle = np.degrees(angle)
    t = t + 0.0
    return (f"t = ({t[0]:+.4f}, {t[1]:+.4f}, {t[2]:+.4f}) m, "
            f"{angle:.3f} deg about ({axis[0]:+.3f}, {axis[1]:+.3f}, {axis[2]:+.3f})")


def calibrate(title, mode, scheimpflug):
    cell = RigCell(mode, num_cameras=2, num_views=15, noise_px=NOISE_PX, robot_rot_deg=ROBOT_NOISE_DEG,
                   robot_trans_mm=ROBOT_NOISE_MM, seed=12, scheimpflug=scheimpflug, tangential=not scheimpflug)
    config = default_config(mode, sensor={"kind": "Scheimpflug"} if scheimpflug else None)
    start = time.perf_counter()
    ex = _lumetra.run_rig_handeye(cell.payload, config)
    seconds = time.perf_counter() - start
    errors = cell.errors(ex)
    handeye_key, target_key = FIELDS[mode]

    print(f"{title} ({mode}): 2 cameras, 15 stations, calibrated in {seconds:.3f} s")
    print(f"  mean reprojection error {ex['mean_reproj_error']:.3f} px "
          f"(0.2 px noise per axis gives about 0.25 px); per camera "
          + ", ".join(f"{e:.3f}" for e in ex["per_cam_reproj_errors"]) + " px")
    print(f"  {handeye_key}: {describe(ex[handeye_key])}")
    print(f"      error: rotation {errors['handeye_rot_deg']:.4f} deg, translation {errors['handeye_trans_mm']:.3f} mm")
    print(f"  {target_key}: {describe(ex[target_key])}")
    print(f"      error: rotation {errors['target_rot_deg']:.4f} deg, translation {errors['target_trans_mm']:.3f} mm")
    for c, pose in enumerate(ex["cam_se3_rig"]):
        k, truth = ex["cameras"][c]["k"], cell.rig.cameras[c]
        tilt = ""
        if ex["sensors"] is not None:
            s, true_tilt = ex["sensors"][c], cell.rig.tilts[c]
            tilt = (f"; tilt ({s['tilt_x']:+.4f}, {s['tilt_y']:+.4f}) rad "
                    f"(truth ({true_tilt[0]:+.3f}, {true_tilt[1]:+.3f}))")
        print(f"  camera {c}: cam_se3_rig {describe(pose)}")
        print(f"      error: rotation {errors['cam_rot_deg'][c]:.4f} deg, translation {errors['cam_trans_mm'][c]:.3f} mm; "
              f"fx {k['fx']:.2f} (truth {truth['fx']:.0f}), cx {k['cx']:.2f} (truth {truth['cx']:.0f}){tilt}")
    deltas = np.array(ex["robot_deltas"])
    print(f"  robot-pose corrections: largest {np.degrees(np.abs(deltas[:, :3]).max()):.3f} deg, "
          f"{1000 * np.abs(deltas[:, 3:]).max():.3f} mm (recorded noise {ROBOT_NOISE_DEG} deg, {ROBOT_NOISE_MM} mm)")
    print()


def main():
    print(f"lumetra {_lumetra.library_version()}\n")
    calibrate("Rig on the flange", "EyeInHand", scheimpflug=False)
    calibrate("Rig beside the robot, tilted sensors", "EyeToHand", scheimpflug=True)


if __name__ == "__main__":
    main()
