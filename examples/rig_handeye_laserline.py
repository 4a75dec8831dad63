"""Example: the whole laser workflow of a rig on a robot.

Two cameras sit on a bar 12 cm apart (camera 0 is the rig frame), each with its own
intrinsics, Brown–Conrady distortion and a laser whose light plane crosses the target
about 0.7 m in front of it. The robot visits 15 stations; at each one every camera
sees the 9×6 target and the line its laser draws on it. The pixels get 0.2 px of
Gaussian noise, and the recorded robot poses are off by 0.05° and 0.2 mm per axis, as a
real robot's would be.

1. Calibrate: `run_rig_handeye_laserline` calibrates the cameras, their poses in the
   rig, the hand-eye transform, the target's place and both laser planes from the
   pixels and the recorded robot poses alone.
2. Measure: at a new station the cameras see new laser lines. `pixel_to_gripper_point`
   turns each laser pixel into a 3-D point in the gripper frame through the calibration
   just made; the example compares those points with the truth, and with what the
   same noisy pixels give through the true calibration (the part of the error that is
   the pixels' own noise).

Both mountings are shown: the rig on the flange ("EyeInHand") and the rig standing
beside the robot ("EyeToHand", where the gripper pose of the new station is needed).
Planes are shown with their normals on the truth's side (a plane n·X + d = 0 is also
(−n)·X − d = 0).

    .venv/bin/python examples/rig_handeye_laserline.py
"""
import time

import numpy as np

import _lumetra
from laser_synth import plane_errors
from rig_handeye_synth import FIELDS
from rig_laser_synth import RigLaserCell, joint_config, rig_cal
from synthetic import plane_text


NOISE_PX = 0.2
ROBOT_NOISE_DEG, ROBOT_NOISE_MM = 0.05, 0.2


def workflow(mode):
    cell = RigLaserCell(mode, num_cameras=2, num_views=15, noise_px=NOISE_PX, robot_rot_deg=ROBOT_NOISE_DEG,
                        robot_trans_mm=ROBOT_NOISE_MM, seed=3)
    start = time.perf_counter()
    ex = _lumetra.run_rig_handeye_laserline(cell.payload, joint_config(mode))
    seconds = time.perf_counter() - start
    errors = cell.cell.errors(ex)
    handeye_key, target_key = FIELDS[mode]

    print(f"{mode}: 2 cameras with lasers, 15 stations, calibrated in {seconds:.3f} s")
    print(f"  mean reprojection error {ex['mean_reproj_error']:.3f} px "
          f"(0.2 px noise per axis gives about 0.25 px)")
    print(f"  {handeye_key} error: rotation {errors['handeye_rot_deg']:.4f} deg, "
          f"translation {errors['handeye_trans_mm']:.3f} mm")
    print(f"  {target_key} error: rotation {errors['target_rot_deg']:.4f} deg, "
          f"translation {errors['target_trans_mm']:.3f} mm")
    print(f"  camera 1 in the rig, error: rotation {errors['cam_rot_deg'][1]:.4f} deg, "
          f"translation {errors['cam_trans_mm'][1]:.3f} mm")
    for c, plane in enumerate(ex["laser_planes_rig"]):
        angle, dist = plane_errors(plane, cell.truth.planes_rig[c])
        s = ex["per_camera_stats"][c]
        print(f"  laser plane {c} (rig frame): {plane_text(plane, like=cell.truth.planes_rig[c]['normal'])}")
        print(f"      error: normal {angle:.4f} deg, distance {1000 * dist:.3f} mm; laser residuals "
              f"{1000 * s['mean_laser_err_m']:.3f} mm / {s['mean_laser_err_px']:.3f} px RMS over "
              f"{s['laser_count']} pixels")

    robot, cameras = cell.new_station(seed=99)
    mapped = cell.map_station(ex, ex["laser_planes_rig"], robot, cameras)
    floor = cell.map_station(rig_cal(cell.rig, mode), cell.truth.planes_rig_payload(), robot, cameras)
    print("  a new station, laser pixels mapped to the gripper frame:")
    for c, ((points, err), (_, noise)) in enumerate(zip(mapped, floor)):
        p = points[len(points) // 2]
        print(f"    camera {c}: {len(points)} pixels, e.g. ({p[0]:+.4f}, {p[1]:+.4f}, {p[2]:+.4f}) m; "
              f"error RMS {1000 * np.sqrt(np.mean(err ** 2)):.3f} mm, max {1000 * err.max():.3f} mm "
              f"(pixel noise alone: RMS {1000 * np.sqrt(np.mean(noise ** 2)):.3f} mm)")
    print()


def main():
    print(f"lumetra {_lumetra.library_version()}\n")
    workflow("EyeInHand")
    workflow("EyeToHand")


if __name__ == "__main__":
    main()
