"""Benchmark: which hand-eye stations the linear start names as disagreeing with the
others, on synthetic cells with known faults (examples/*_synth.py).

A station's recorded robot pose is turned at the flange by A degrees about a random
axis (the commonest fault of real data: an image paired with another station's pose,
a pose read before the arm settled, a pose typed by hand). Three parts:

1. Valid data is never refused: robot noise on every station (per axis, three
   levels up to 1° / 3 mm) and 0.5 px of pixel noise, 4–40 stations; the table counts
   the runs that failed, by message.
2. One station turned by 3–90° (robot noise 0.1° / 0.5 mm on the others): how often
   the message names exactly that station.
3. Two stations turned by 10° or 30°, and two neighbours' robot poses swapped: how
   often both are named together, and nothing else.
4. A wrong convention keeps its own message: every robot pose inverted
   (gripper_se3_base), or the stations run in the other mounting mode; the table counts
   the messages (a station named would be wrong here).

Cells: single (run_single_cam_handeye, 0.3 px), rig (run_rig_handeye, 3 cameras,
0.2 px), joint (run_rig_handeye_laserline, 2 cameras, 0.2 px); both mounting modes.

    LUMETRA_BUILD_DIR=build python3 bench/handeye_station_judge.py [--seeds 10] [--part 1 2 3]
"""
import argparse
import collections
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import _lumetra  # noqa: E402
from handeye_synth import Stations, robot_poses_inverted, robot_poses_swapped, robot_poses_turned  # noqa: E402
from handeye_synth import default_config as single_config  # noqa: E402
from rig_handeye_synth import RigCell  # noqa: E402
from rig_handeye_synth import default_config as rig_config  # noqa: E402
from rig_laser_synth import RigLaserCell, joint_config  # noqa: E402

MODES = ["EyeInHand", "EyeToHand"]


def single(mode, n, rot_deg, trans_mm, noise_px, seed):
    s = Stations(mode=mode, num_views=n, noise_px=noise_px, robot_rot_deg=rot_deg, robot_trans_mm=trans_mm, seed=seed)
    return _lumetra.run_single_cam_handeye, s.payload(), single_config(mode)


def rig(mode, n, rot_deg, trans_mm, noise_px, seed):
    cell = RigCell(mode, num_cameras=3, num_views=n, noise_px=noise_px, robot_rot_deg=rot_deg,
                   robot_trans_mm=trans_mm, seed=seed)
    return _lumetra.run_rig_handeye, cell.payload, rig_config(mode)


def joint(mode, n, rot_deg, trans_mm, noise_px, seed):
    cell = RigLaserCell(mode, num_cameras=2, num_views=n, noise_px=noise_px, robot_rot_deg=rot_deg,
                        robot_trans_mm=trans_mm, seed=seed)
    return _lumetra.run_rig_handeye_laserline, cell.payload, joint_config(mode)


CELLS = {"single": (single, 0.3), "rig": (rig, 0.2), "joint": (joint, 0.2)}


def turn_stations(payload, stations, deg, rng):
    """The payload with the robot pose of each of `stations` turned at the flange by
    `deg` degrees about a random axis."""
    turns = {}
    for k in stations:
        axis = rng.normal(size=3)
        turns[k] = axis / np.linalg.norm(axis) * np.radians(deg)
    return robot_poses_turned(payload, turns)


def outcome(run, payload, config):
    """None when the calibration succeeds, else the views its message names (a
    tuple, empty when the message names none) and the message."""
    try:
        run(payload, config)
        return None, ""
    except RuntimeError as e:
        text = str(e)
        m = re.search(r"views? ([0-9, and]+): (its|their) robot poses? disagrees?", text)
        if not m:
            return (), text
        return tuple(int(v) for v in re.findall(r"[0-9]+", m.group(1))), text


def short(text):
    for key in ("disagree with the other", "motions disagree", "poses too similar"):
        if key in text:
            return key
    return text[-60:]


def table(label, sizes, seeds, trial):
    """One printed row: for every station count, the runs whose `trial(mode, n, seed)`
    returned no reason out of all runs, then the reasons of the others, counted."""
    row = []
    reasons = collections.Counter()
    for n in sizes:
        good = runs = 0
        for mode in MODES:
            for seed in range(seeds):
                reason = trial(mode, n, seed)
                runs += 1
                if reason is None:
                    good += 1
                else:
                    reasons[reason] += 1
        row.append(f"n={n}: {good}/{runs}")
    print(f"  {label}  " + "  ".join(row) + (f"   ({dict(reasons)})" if reasons else ""))


def failure(named, text):
    return "accepted" if named is None else short(text) if not named else "other views"


def part_valid(seeds):
    print("1. Valid data: runs accepted out of runs (0.5 px), and the messages of the others")
    sizes = {"single": [4, 5, 6, 8, 12, 20, 40], "rig": [4, 6, 8, 12, 18], "joint": [4, 6, 8, 12]}
    for rot_deg, trans_mm in [(0.1, 0.5), (0.5, 2.0), (1.0, 3.0)]:
        for name, (make, _) in CELLS.items():
            def trial(mode, n, seed):
                named, text = outcome(*make(mode, n, rot_deg, trans_mm, 0.5, 1000 + seed))
                return None if named is None else short(text)
            table(f"robot {rot_deg}° / {trans_mm} mm  {name:6s}", sizes[name], seeds, trial)


def part_one(seeds):
    print("2. One station turned by A degrees, others at 0.1° / 0.5 mm (0.5° / 2 mm where marked): named exactly / runs")
    sizes = {"single": [6, 8, 15, 28], "rig": [6, 12, 18], "joint": [6, 8]}
    for name, (make, noise_px) in CELLS.items():
        for deg, rot_deg, trans_mm in [(3, 0.1, 0.5), (5, 0.1, 0.5), (10, 0.1, 0.5), (30, 0.1, 0.5), (90, 0.1, 0.5),
                                       (10, 0.5, 2.0), (30, 0.5, 2.0)]:
            def trial(mode, n, seed):
                run, payload, config = make(mode, n, rot_deg, trans_mm, noise_px, 2000 + seed)
                k = seed % n
                named, text = outcome(run, turn_stations(payload, [k], deg, np.random.default_rng(seed)), config)
                return None if named == (k,) else failure(named, text)
            robot = "" if rot_deg == 0.1 else f" (robot {rot_deg}°)"
            table(f"{name:6s} A={deg:2d}°{robot}", sizes[name], seeds, trial)


def part_two(seeds):
    print("3. Two stations at fault, others at 0.1° / 0.5 mm: both named, nothing else / runs")
    sizes = {"single": [8, 12, 20], "rig": [10, 18], "joint": [10]}
    for name, (make, noise_px) in CELLS.items():
        for fault in ["turn 10°", "turn 30°", "swap"]:
            def trial(mode, n, seed):
                run, payload, config = make(mode, n, 0.1, 0.5, noise_px, 3000 + seed)
                k = seed % (n - 1)
                if fault == "swap":
                    bad = (k, k + 1)
                    faulty = robot_poses_swapped(payload, k)
                else:
                    bad = (k, (k + n // 2) % n)
                    faulty = turn_stations(payload, bad, float(fault.split()[1][:-1]), np.random.default_rng(seed))
                named, text = outcome(run, faulty, config)
                return None if named == tuple(sorted(bad)) else failure(named, text)
            table(f"{name:6s} {fault:9s}", sizes[name], seeds, trial)


def part_convention(seeds):
    print("4. Wrong convention (inverted robot poses, other mode), others at 0.1° / 0.5 mm: runs that name no station "
          "/ runs, and the messages")
    sizes = {"single": [4, 5, 6, 7, 8, 10, 15], "rig": [6, 8, 12], "joint": [6, 8]}
    other = {"EyeInHand": "EyeToHand", "EyeToHand": "EyeInHand"}
    for name, (make, noise_px) in CELLS.items():
        for fault in ["inverted", "other mode"]:
            messages = collections.Counter()

            def trial(mode, n, seed):
                run, payload, config = make(mode, n, 0.1, 0.5, noise_px, 4000 + seed)
                if fault == "inverted":
                    payload = robot_poses_inverted(payload)
                else:
                    run, _, config = make(other[mode], 4, 0.1, 0.5, noise_px, 0)
                named, text = outcome(run, payload, config)
                messages["accepted" if named is None else short(text)] += 1
                return "station named" if named else None
            table(f"{name:6s} {fault:10s}", sizes[name], seeds, trial)
            print(f"    messages: {dict(messages)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=10, help="seeds per mode and cell")
    parser.add_argument("--part", type=int, nargs="*", default=[1, 2, 3, 4])
    args = parser.parse_args()
    for part, fn in [(1, part_valid), (2, part_one), (3, part_two), (4, part_convention)]:
        if part in args.part:
            fn(args.seeds)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
