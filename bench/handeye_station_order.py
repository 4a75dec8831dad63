"""Benchmark: how the hand-eye calibrations depend on the order of their stations, what
robot-pose refinement buys, and what the reported error measures.

Three parts, each on synthetic cells with known truth (examples/*_synth.py):

1. Station order. Every calibration runs once on its stations as drawn and once on
   the same stations with the list rotated (the station that was k-th comes first),
   for a few rotations; the table shows the largest move of the hand-eye transform and
   of the target pose between the two results (degrees, millimetres), beside the
   accepted steps of the final refinement. A result that depends on which station
   comes first moves by the robot error of that station; one that does not moves by
   less than the solver's stop tolerance.
     single   run_single_cam_handeye, 15 stations, 0.3 px, robot 0.1° / 0.5 mm
     rig      run_rig_handeye, 3 cameras, 18 stations, 0.2 px, robot 0.1° / 0.5 mm
     joint    run_rig_handeye_laserline, 2 cameras, 8 stations, 0.2 px,
              robot 0.05° / 0.3 mm
2. Accuracy over seeds: the median hand-eye error against the truth of the same three
   set-ups, robot-pose refinement on (the default).
3. Robot-pose refinement on against off, single camera, over robot noise levels: the
   median hand-eye error of each, their ratio, the reported `mean_reproj_error`, and
   the error of predicting the pixels of new stations through their recorded robot
   poses (what a user of the calibration sees).

    LUMETRA_BUILD_DIR=build python3 bench/handeye_station_order.py [--seeds 16] [--part 1 2 3]
"""
import argparse
import os
import statistics
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import _lumetra  # noqa: E402
from handeye_synth import CAMERA, Stations, compose, from_iso3, inverse, rot_err_deg, trans_err_mm  # noqa: E402
from handeye_synth import default_config as single_config  # noqa: E402
from planar_synth import project  # noqa: E402
from rig_handeye_synth import FIELDS, RigCell  # noqa: E402
from rig_handeye_synth import default_config as rig_config  # noqa: E402
from rig_laser_synth import RigLaserCell, joint_config  # noqa: E402

SINGLE_FIELDS = {"EyeInHand": ("gripper_se3_camera", "base_se3_target"),
                 "EyeToHand": ("camera_se3_base", "gripper_se3_target")}
MODES = ["EyeInHand", "EyeToHand"]


def run_counting_steps(fn, payload, config):
    """(export, accepted steps of the last refinement): the solver prints one line per
    accepted step to file descriptor 1 at verbosity 2, each run starting at iter=0."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+") as out:
        os.dup2(out.fileno(), 1)
        try:
            export = fn(payload, config)
        finally:
            sys.stdout.flush()
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        lines = [line for line in out.read().splitlines() if line.startswith("nlls lm iter=")]
    last = max((i for i, line in enumerate(lines) if line.startswith("nlls lm iter=0 ")), default=0)
    return export, len(lines) - last


def with_verbosity(config, path):
    node = config
    for key in path:
        node = node[key]
    node["verbosity"] = 2
    return config


def rotated(payload, k):
    return {**payload, "views": payload["views"][k:] + payload["views"][:k]}


def pose_moves(a, b, fields):
    """Largest rotation (deg) and translation (mm) between the hand-eye transforms and
    the target poses of two exports."""
    he = [from_iso3(a[fields[0]]), from_iso3(b[fields[0]])]
    tg = [from_iso3(a[fields[1]]), from_iso3(b[fields[1]])]
    return rot_err_deg(*he), trans_err_mm(*he), rot_err_deg(*tg), trans_err_mm(*tg)


# Each set-up: (name, make(mode, seed) -> (payload, truth errors fn), run, config(mode), verbosity path, fields).
def single_setup(mode, seed):
    s = Stations(mode=mode, num_views=15, noise_px=0.3, robot_rot_deg=0.1, robot_trans_mm=0.5, seed=seed)
    return s.payload(), s.errors


def rig_setup(mode, seed):
    c = RigCell(mode, num_cameras=3, num_views=18, noise_px=0.2, robot_rot_deg=0.1, robot_trans_mm=0.5, seed=seed)
    return c.payload, c.errors


def joint_setup(mode, seed):
    c = RigLaserCell(mode, num_cameras=2, num_views=8, noise_px=0.2, robot_rot_deg=0.05, robot_trans_mm=0.3,
                     seed=seed)
    return c.payload, c.cell.errors


SETUPS = [
    ("single", single_setup, _lumetra.run_single_cam_handeye, single_config, ("solver",), SINGLE_FIELDS),
    ("rig", rig_setup, _lumetra.run_rig_handeye, rig_config, ("solver",), FIELDS),
    ("joint", joint_setup, _lumetra.run_rig_handeye_laserline, joint_config, ("joint_ba", "solver"), FIELDS),
]


def part_order(seeds):
    print("1. Station order: largest move between the result on the stations as drawn and on the list rotated")
    print(f"   (rotations by 1, 3 and half the list; seeds {seeds}); accepted steps of the final refinement")
    print(f"   {'set-up':8} {'mode':10} {'hand-eye deg':>12} {'mm':>8} {'target deg':>11} {'mm':>8} {'steps':>10}")
    for name, setup, fn, config, vpath, fields in SETUPS:
        for mode in MODES:
            worst = [0.0] * 4
            steps = []
            for seed in seeds:
                payload, _ = setup(mode, seed)
                base, n = run_counting_steps(fn, payload, with_verbosity(config(mode), vpath))
                steps.append(n)
                m = len(payload["views"])
                for k in sorted({1, 3, m // 2}):
                    other, n = run_counting_steps(fn, rotated(payload, k), with_verbosity(config(mode), vpath))
                    steps.append(n)
                    worst = [max(w, x) for w, x in zip(worst, pose_moves(base, other, fields[mode]))]
            print(f"   {name:8} {mode:10} {worst[0]:12.5f} {worst[1]:8.4f} {worst[2]:11.5f} {worst[3]:8.4f}"
                  f" {statistics.median(steps):6.1f} med")


def part_accuracy(seeds):
    print("2. Accuracy: median (max) hand-eye error against the truth over seeds", seeds)
    print(f"   {'set-up':8} {'mode':10} {'rot deg':>16} {'trans mm':>16}")
    for name, setup, fn, config, _, _ in SETUPS:
        if name == "joint":
            use = seeds[: max(4, len(seeds) // 2)]
        else:
            use = seeds
        for mode in MODES:
            rot, tra = [], []
            for seed in use:
                payload, errors = setup(mode, seed)
                e = errors(fn(payload, config(mode)))
                rot.append(e["handeye_rot_deg"])
                tra.append(e["handeye_trans_mm"])
            print(f"   {name:8} {mode:10} {statistics.median(rot):7.4f} ({max(rot):6.3f})"
                  f" {statistics.median(tra):7.3f} ({max(tra):6.2f})")


def predicted_px(export, mode, stations):
    """Mean pixel distance between new stations' observed pixels and their prediction
    through the export along each station's recorded robot pose."""
    he, tg = (from_iso3(export[k]) for k in SINGLE_FIELDS[mode])
    k, d = export["camera"]["k"], export["camera"]["dist"]
    cam = {"fx": k["fx"], "fy": k["fy"], "cx": k["cx"], "cy": k["cy"], **{n: d[n] for n in ("k1", "k2", "k3", "p1", "p2")}}
    errs = []
    for robot, px in zip(stations.robot, stations.pixels):
        if mode == "EyeInHand":
            pose = compose(compose(inverse(he), inverse(robot)), tg)
        else:
            pose = compose(compose(he, robot), tg)
        errs.append(np.linalg.norm(project(cam, pose[0], pose[1], stations.target_points) - px, axis=1))
    return float(np.mean(np.concatenate(errs)))


def part_refinement(seeds):
    print("3. Robot-pose refinement on against off, single camera, 15 stations, 0.3 px: medians over seeds", seeds)
    print("   hand-eye error (deg, mm), ratio off/on, reported mean_reproj_error (px), new stations predicted")
    print("   through their recorded robot poses (px)")
    print(f"   {'mode':10} {'robot noise':>12} {'on deg':>7} {'off deg':>7} {'ratio':>6} {'on mm':>6} {'off mm':>6}"
          f" {'ratio':>6} {'rep on':>6} {'rep off':>7} {'new on':>6} {'new off':>7}")
    for mode in MODES:
        for rot_deg, trans_mm in [(0.0, 0.0), (0.01, 0.05), (0.02, 0.1), (0.05, 0.2), (0.1, 0.5), (0.3, 1.0), (0.5, 2.0)]:
            rows = {True: [], False: []}
            for seed in seeds:
                s = Stations(mode=mode, num_views=15, noise_px=0.3, robot_rot_deg=rot_deg, robot_trans_mm=trans_mm,
                             seed=seed)
                new = Stations(mode=mode, num_views=10, noise_px=0.3, robot_rot_deg=rot_deg, robot_trans_mm=trans_mm,
                               seed=seed + 5000)
                for refine in (True, False):
                    ex = _lumetra.run_single_cam_handeye(s.payload(), single_config(mode, refine=refine))
                    e = s.errors(ex)
                    rows[refine].append((e["handeye_rot_deg"], e["handeye_trans_mm"], ex["mean_reproj_error"],
                                         predicted_px(ex, mode, new)))
            on = [statistics.median(c) for c in zip(*rows[True])]
            off = [statistics.median(c) for c in zip(*rows[False])]
            print(f"   {mode:10} {rot_deg:4.2f}°/{trans_mm:4.2f}mm {on[0]:7.3f} {off[0]:7.3f} {off[0] / on[0]:6.1f}"
                  f" {on[1]:6.2f} {off[1]:6.2f} {off[1] / on[1]:6.1f} {on[2]:6.2f} {off[2]:7.2f} {on[3]:6.2f}"
                  f" {off[3]:7.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seeds", type=int, default=16, help="seeds of the accuracy and refinement parts")
    parser.add_argument("--order-seeds", type=int, default=3, help="seeds of the station-order part")
    parser.add_argument("--part", type=int, nargs="*", default=[1, 2, 3])
    args = parser.parse_args()
    if 1 in args.part:
        part_order(list(range(args.order_seeds)))
    if 2 in args.part:
        part_accuracy(list(range(args.seeds)))
    if 3 in args.part:
        part_refinement(list(range(args.seeds)))


if __name__ == "__main__":
    main()
