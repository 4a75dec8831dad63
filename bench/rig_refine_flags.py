"""Benchmark: what the rig refinement's two flags trade, on 3-camera rigs.

By default the rig refinement holds every camera's intrinsics and distortion (and,
behind tilted sensors, its tilts) at the per-camera stage's estimate:
rig.refine_intrinsics_in_rig_ba and sensor.refine_scheimpflug_in_rig_ba are false.
The per-camera estimate comes from that camera's views alone; the rig refinement sees
every camera at once, through the rig poses the others pin down. This script measures,
with and without the flags, the errors against the truth of

  * run_rig_extrinsics: each camera's pose in the rig (cam_se3_rig);
  * run_rig_handeye ("EyeInHand"): the hand-eye transform (gripper_se3_rig). Its rig
    stage is run_rig_extrinsics's, and its hand-eye refinement holds the cameras'
    intrinsics and (by default) their poses in the rig, so it keeps what the rig stage
    leaves.

The rigs are those of examples/rig_synth.py (cameras on a bar, camera 0 the rig frame,
fx ≈ 800, Brown–Conrady distortion, partial coverage: camera 1 misses every fifth view,
camera 2 every third), 0.2 px pixel noise; the hand-eye cells add 0.05° and 0.2 mm of
robot noise per axis (examples/rig_handeye_synth.py). Tilted rigs have tilts of
0.02–0.05 rad and no tangential distortion (the Scheimpflug mode holds p1 and p2).
The settings:

  default     no flag;
  intr        rig.refine_intrinsics_in_rig_ba;
  tilt        sensor.refine_scheimpflug_in_rig_ba alone (tilted rigs only);
  intr+tilt   both flags (tilted rigs only).

Per case: medians over the seeds (and the worst seed) of the largest rotation (degrees)
and translation (millimetres) error of cam_se3_rig over the cameras, and of the
hand-eye rotation and translation errors.

    LUMETRA_BUILD_DIR=build python3 bench/rig_refine_flags.py [--seeds 8] [--views 12,9]
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import _lumetra  # noqa: E402
from rig_handeye_synth import RigCell  # noqa: E402
from rig_handeye_synth import default_config as handeye_config  # noqa: E402
from rig_synth import default_config as rig_config  # noqa: E402
from rig_synth import default_coverage, extrinsics_errors, make_rig  # noqa: E402

CAMERAS = 3
NOISE_PX = 0.2

# (name, refine_intrinsics_in_rig_ba, refine_scheimpflug_in_rig_ba)
PINHOLE_SETTINGS = [("default", False, False), ("intr", True, False)]
TILTED_SETTINGS = [("default", False, False), ("intr", True, False), ("tilt", False, True),
                   ("intr+tilt", True, True)]


def sensor_mode(tilted, refine_tilt):
    return {"kind": "Scheimpflug", "refine_scheimpflug_in_rig_ba": refine_tilt} if tilted else None


def extrinsics_case(views, seed, tilted, refine_intr, refine_tilt):
    """(worst rotation °, worst translation mm) of cam_se3_rig over the cameras."""
    payload, rig, _ = make_rig(CAMERAS, views, NOISE_PX, seed, scheimpflug=tilted, tangential=not tilted)
    config = rig_config(sensor_mode(tilted, refine_tilt), refine_intrinsics=refine_intr)
    errors = extrinsics_errors(_lumetra.run_rig_extrinsics(payload, config), rig)
    return max(e[0] for e in errors), max(e[1] for e in errors)


def handeye_case(views, seed, tilted, refine_intr, refine_tilt):
    """(hand-eye rotation °, translation mm). The cell's rig is the one extrinsics_case
    draws for the same seed, and the hand-eye refinement holds the cameras' poses in the
    rig by default, so those come out as run_rig_extrinsics gives them."""
    cell = RigCell("EyeInHand", num_cameras=CAMERAS, num_views=views, noise_px=NOISE_PX, robot_rot_deg=0.05,
                   robot_trans_mm=0.2, seed=seed, scheimpflug=tilted, tangential=not tilted)
    config = handeye_config("EyeInHand", sensor=sensor_mode(tilted, refine_tilt))
    config["rig"]["refine_intrinsics_in_rig_ba"] = refine_intr
    e = cell.errors(_lumetra.run_rig_handeye(cell.payload, config))
    return e["handeye_rot_deg"], e["handeye_trans_mm"]


def summary(rows, i):
    values = [r[i] for r in rows]
    return f"{statistics.median(values):7.3f} ({max(values):6.3f})"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=8)
    ap.add_argument("--seed", type=int, default=21)
    ap.add_argument("--views", type=lambda text: [int(v) for v in text.split(",")], default=[12, 9],
                    help="views of the rig; with the partial coverage a camera sees 2/3 to all of them")
    args = ap.parse_args()
    seeds = range(args.seed, args.seed + args.seeds)
    print(f"lumetra {_lumetra.library_version()}; {CAMERAS} cameras, {NOISE_PX} px noise, seeds {seeds.start}…"
          f"{seeds.stop - 1}: median (worst) over the seeds")
    for views in args.views:
        seen = default_coverage(CAMERAS, views).sum(axis=0)
        print(f"\n{views} views of the rig, views per camera {', '.join(str(int(n)) for n in seen)}")
        print(f"{'':<20}{'run_rig_extrinsics: cam_se3_rig':>34}{'run_rig_handeye: gripper_se3_rig':>34}")
        print(f"{'sensors':<9}{'flags':<11}{'rot °':>17}{'trans mm':>17}{'rot °':>17}{'trans mm':>17}")
        for tilted, settings in ((False, PINHOLE_SETTINGS), (True, TILTED_SETTINGS)):
            for name, intr, tilt in settings:
                rig = [extrinsics_case(views, s, tilted, intr, tilt) for s in seeds]
                he = [handeye_case(views, s, tilted, intr, tilt) for s in seeds]
                print(f"{'tilted' if tilted else 'pinhole':<9}{name:<11}{summary(rig, 0):>17}{summary(rig, 1):>17}"
                      f"{summary(he, 0):>17}{summary(he, 1):>17}")


if __name__ == "__main__":
    main()
