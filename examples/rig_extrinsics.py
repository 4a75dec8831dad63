"""Example: calibrate camera rigs from synthetic views of a planar target.

Two rigs are made from known cameras on a bar (camera 0 is the rig frame, the others
12 cm and 24 cm to its sides, turned slightly inwards), each camera with its own
intrinsics and Brown–Conrady distortion; they watch a 9×6 grid from varied poses and
their pixels get 0.2 px of Gaussian noise:

  * a stereo pair, 15 views, both cameras in every view;
  * a 3-camera rig, 15 views, the third camera missing the target in every third view.

`run_rig_extrinsics` calibrates each rig from the observations alone. The example
prints every camera's pose in the rig (cam_se3_rig: rig frame → camera frame) with its
rotation and translation error against the truth, each camera's focal length against
the truth and the reprojection errors.

    .venv/bin/python examples/rig_extrinsics.py
"""
import time

import numpy as np

import _lumetra
from rig_synth import default_config, extrinsics_errors, from_iso3, make_rig


def euler_deg(r):
    """Rotation about x, y, z (degrees) of R = Rz·Ry·Rx, for display."""
    return np.degrees([np.arctan2(r[2, 1], r[2, 2]), -np.arcsin(np.clip(r[2, 0], -1, 1)), np.arctan2(r[1, 0], r[0, 0])])


def calibrate(title, num_cameras, coverage=None):
    payload, rig, _ = make_rig(num_cameras=num_cameras, num_views=15, noise_px=0.2, seed=8, coverage=coverage)
    seen = [sum(v["obs"]["cameras"][c] is not None for v in payload["views"]) for c in range(num_cameras)]
    start = time.perf_counter()
    ex = _lumetra.run_rig_extrinsics(payload, default_config(refine_intrinsics=True))
    seconds = time.perf_counter() - start

    print(f"{title}: {num_cameras} cameras, 15 views, calibrated in {seconds:.3f} s")
    print(f"  mean reprojection error {ex['mean_reproj_error']:.3f} px "
          f"(0.2 px noise per axis gives about 0.25 px)")
    errors = extrinsics_errors(ex, rig)
    for c, pose in enumerate(ex["cam_se3_rig"]):
        r, t = from_iso3(pose)
        t = t + 0.0  # no "-0.0000" for the reference camera
        k = ex["cameras"][c]["k"]
        truth = rig.cameras[c]
        rx, ry, rz = euler_deg(r) + 0.0
        print(f"  camera {c} ({seen[c]} views): t = ({t[0]:+.4f}, {t[1]:+.4f}, {t[2]:+.4f}) m, "
              f"R = ({rx:+.3f}, {ry:+.3f}, {rz:+.3f}) deg")
        print(f"      error: rotation {errors[c][0]:.4f} deg, translation {errors[c][1]:.3f} mm; "
              f"fx {k['fx']:.2f} (truth {truth['fx']:.0f}), fy {k['fy']:.2f} (truth {truth['fy']:.0f}); "
              f"reprojection {ex['per_cam_reproj_errors'][c]:.3f} px")
    print()


def main():
    print(f"lumetra {_lumetra.library_version()}\n")
    calibrate("Stereo pair", 2, np.ones((15, 2), dtype=bool))
    coverage = np.ones((15, 3), dtype=bool)
    coverage[0::3, 2] = False
    calibrate("Three-camera rig", 3, coverage)


if __name__ == "__main__":
    main()
