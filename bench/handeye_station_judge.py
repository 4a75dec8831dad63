"""Benchmark: which hand-eye stations the linear start names as disagreeing with the
others, on synthetic cells with known faults (examples/*_synth.py) and, given one, on a
real data set.

A station's recorded robot pose is turned at the flange by A degrees about a random
axis, moved, or exchanged with its neighbour's (the commonest faults of real data: an
image paired with another station's pose, a pose read before the arm settled, a pose
typed by hand). The parts:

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
5. Valid data in the layouts robots are taught in (examples/station_layouts.py): k of
   n stations sharing one orientation (a raster of pure translations), groups of
   orientations, turns about two axes, a small spread, a wrist flip; no noise up to
   1° / 3 mm and 0.5 px. The table counts the runs that name a station (none may), and
   the other messages (too little motion; the camera's own calibration failing on a
   raster).
6. Faults that show in translation, robot noise 0.1° / 0.5 mm: two neighbours of a
   raster swapped, a station moved by 50 mm (in a raster and among random stations),
   two turned stations swapped, a raster station turned by 10°: how often exactly the
   faulty stations are named. A raster leaves a third of the stations (at least two)
   turned.
7. A real eye-in-hand data set (--real corners.json: the board's points and per view
   the detected pixels and the recorded base_se3_gripper): subsets of 6–28 stations
   are never refused by the judge; one station turned by 3–90°, moved by 50 or 100 mm,
   or two neighbours swapped, is named.
8. Valid data whose views differ in how well they fix their poses: distances to the
   target that vary within one set (two far stations among near ones, log-uniform
   spreads up to 8 : 1, a 3 : 1 spread, every station far) and views with ten times the
   pixel noise of the others (blurred); robot noise 0 to 1° / 3 mm, pixels 0.1–0.5 px.
   The table counts the runs that name a station (none may) and the other messages.
9. Faults among such stations, robot noise 0.1° / 0.5 mm: a near station turned by 3°
   or moved by 50 mm among near and two far ones, a far station turned by 15°, a
   blurred station turned by 15°: how often exactly the faulty station is named.
10. Valid data with stations that see part of the target: one or two stations see only
   12–20 of the 54 corners, all in one corner of the image (of every camera of a rig
   that sees the target there; the joint call's laser pixels likewise only inside the
   image), robot noise 0 to 0.5° / 2 mm: runs that name no station / runs.
11. Faults on such a station, robot noise 0.1° / 0.5 mm: the partial station turned by 3°,
   10° or 30°, or moved by 50 mm: named exactly / runs, and of the runs that name
   nothing (a wrong result returned as a success), the worst hand-eye error.

Cells: single (run_single_cam_handeye, 0.3 px), rig (run_rig_handeye, 3 cameras,
0.2 px), joint (run_rig_handeye_laserline, 2 cameras, 0.2 px); both mounting modes.
Parts 5–11 run on --jobs processes.

    LUMETRA_BUILD_DIR=build python3 bench/handeye_station_judge.py [--seeds 10] [--part 1 2 3] [--real PATH]
"""
import argparse
import collections
import json
import multiprocessing
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import _lumetra  # noqa: E402
from handeye_synth import CAMERA as SINGLE_CAMERA  # noqa: E402
from handeye_synth import Stations, robot_poses_inverted, robot_poses_shifted, robot_poses_swapped  # noqa: E402
from handeye_synth import robot_poses_turned  # noqa: E402
from handeye_synth import default_config as single_config  # noqa: E402
from planar_synth import grid  # noqa: E402
from rig_handeye_synth import RigCell  # noqa: E402
from rig_handeye_synth import default_config as rig_config  # noqa: E402
from rig_laser_synth import RigLaserCell, joint_config  # noqa: E402
from rig_synth import Rig  # noqa: E402
from station_layouts import keep_seen, partial_layout, station_distances, station_layout  # noqa: E402

MODES = ["EyeInHand", "EyeToHand"]


def layout_poses(layout, n, seed, distance):
    """The observer poses of a station layout (None: drawn at random by the cell); the
    layout "distances" takes a `spread` of distances (station_layouts.station_distances),
    the layout "partial" draws random stations of which those listed see part of the
    target in a corner of the image (station_layouts.partial_layout)."""
    if layout is None:
        return None
    kind, kw = layout
    rng = np.random.default_rng(seed + 5000)
    if kind == "partial":
        return partial_layout(n, kw["stations"], CELL_CAMERAS[kw["cameras"]], rng, distance)
    if kind == "distances":
        kw = {"distances": station_distances(kw["spread"], n, rng)}
    return station_layout(kind, n, rng, grid().mean(axis=0), distance, **kw)


def partial_stations(layout):
    return layout[1]["stations"] if layout is not None and layout[0] == "partial" else ()


def single(mode, n, rot_deg, trans_mm, noise_px, seed, layout=None, truth=False):
    s = Stations(mode=mode, num_views=n, noise_px=noise_px, robot_rot_deg=rot_deg, robot_trans_mm=trans_mm, seed=seed,
                 poses=layout_poses(layout, n, seed, 0.6))
    out = _lumetra.run_single_cam_handeye, keep_seen(s.payload(), partial_stations(layout)), single_config(mode)
    return out + (s,) if truth else out


def rig(mode, n, rot_deg, trans_mm, noise_px, seed, layout=None, truth=False):
    cell = RigCell(mode, num_cameras=3, num_views=n, noise_px=noise_px, robot_rot_deg=rot_deg,
                   robot_trans_mm=trans_mm, seed=seed, poses=layout_poses(layout, n, seed, 0.7))
    out = _lumetra.run_rig_handeye, keep_seen(cell.payload, partial_stations(layout)), rig_config(mode)
    return out + (cell,) if truth else out


def joint(mode, n, rot_deg, trans_mm, noise_px, seed, layout=None, truth=False):
    cell = RigLaserCell(mode, num_cameras=2, num_views=n, noise_px=noise_px, robot_rot_deg=rot_deg,
                        robot_trans_mm=trans_mm, seed=seed, poses=layout_poses(layout, n, seed, 0.7))
    out = _lumetra.run_rig_handeye_laserline, keep_seen(cell.payload, partial_stations(layout)), \
        joint_config(mode)
    return out + (cell.cell,) if truth else out


CELLS = {"single": (single, 0.3), "rig": (rig, 0.2), "joint": (joint, 0.2)}

# Stations that see part of the target (station_layouts.partial_layout): each cell's
# cameras and their poses in the rig (cam_se3_rig; the identity for one camera).
CELL_CAMERAS = {"single": [(SINGLE_CAMERA, (np.eye(3), np.zeros(3)))],
                "rig": list(zip(Rig(3).cameras, Rig(3).cam_se3_rig)),
                "joint": list(zip(Rig(2).cameras, Rig(2).cam_se3_rig))}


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
    if "homographies" in text or "intrinsics" in text:
        return "camera calibration failed"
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


def parallel(trial, jobs):
    """Runs of `trial` over `jobs` argument tuples on the processes of the pool."""
    with multiprocessing.Pool(ARGS.jobs) as pool:
        return pool.map(trial, jobs, chunksize=4)


def parallel_table(label, sizes, trial, jobs_of):
    """`table` on the pool: for every size n, the runs of `trial` over jobs_of(n), each
    returning no reason for a pass."""
    row = []
    reasons = collections.Counter()
    for n in sizes:
        results = parallel(trial, jobs_of(n))
        row.append(f"n={n}: {sum(r is None for r in results)}/{len(results)}")
        reasons.update(r for r in results if r is not None)
    print(f"  {label}  " + "  ".join(row) + (f"   ({dict(reasons)})" if reasons else ""))
    sys.stdout.flush()


LAYOUTS = [
    ("random", 6, None), ("random", 15, None),
    ("2 turned, 4 sharing", 6, ("shared", {})), ("2 turned, 6 sharing", 8, ("shared", {})),
    ("3 turned, 9 sharing", 12, ("shared", {"shared": 9})), ("3 turned, 17 sharing", 20, ("shared", {"shared": 17})),
    ("2 turned, 27 sharing", 29, ("shared", {})), ("13 turned, 16 sharing", 29, ("shared", {"shared": 16})),
    ("3 groups of 3", 9, ("groups", {})), ("4 groups of 3", 12, ("groups", {"groups": 4})),
    ("two axes", 8, ("two_axes", {})), ("two axes", 14, ("two_axes", {})),
    ("small spread", 10, ("small", {})), ("wrist flip", 6, ("flip", {})), ("wrist flip", 7, ("flip", {})),
    ("wrist flip", 12, ("flip", {})),
]
NOISES = [(0.0, 0.0, 0.0), (0.0, 0.0, 0.5), (0.1, 0.5, 0.3), (0.5, 2.0, 0.5), (1.0, 3.0, 0.0), (1.0, 3.0, 0.5)]


def layout_trial(args):
    name, mode, n, layout, noise, seed = args
    rot_deg, trans_mm, noise_px = noise
    named, text = outcome(*CELLS[name][0](mode, n, rot_deg, trans_mm, noise_px, seed, layout))
    return None if named is None else "station named" if named else short(text)


def noise_row(results, noises, runs, pixel_label=lambda p: f"{p:g}"):
    """The runs that name no station out of `runs` per noise level (the results of each
    level in turn), and the other messages counted."""
    named = [sum(r == "station named" for r in results[i * runs:(i + 1) * runs]) for i in range(len(noises))]
    others = collections.Counter(r for r in results if r not in (None, "station named"))
    cells = "  ".join(f"{r:g}/{t:g}/{pixel_label(p)}: {runs - k}/{runs}" for (r, t, p), k in zip(noises, named))
    return cells + (f"   ({dict(others)})" if others else "")


def part_layouts(seeds):
    print("5. Valid data in taught layouts: runs that name no station / runs, by robot noise (° / mm) and pixel noise")
    for name in CELLS:
        for label, n, layout in LAYOUTS:
            if name != "single" and label.startswith("2 turned, 27"):
                continue  # the rig's cameras are not calibrated from so few orientations
            jobs = [(name, mode, n, layout, noise, seed) for noise in NOISES for mode in MODES for seed in range(seeds)]
            row = noise_row(parallel(layout_trial, jobs), NOISES, len(MODES) * seeds)
            print(f"  {name:6s} {label:22s} n={n:2d}  {row}")
            sys.stdout.flush()


def unit_vector(rng):
    v = rng.normal(size=3)
    return v / np.linalg.norm(v)


def fault_trial(args):
    name, mode, n, fault, seed = args
    make, noise_px = CELLS[name]
    rng = np.random.default_rng(seed)
    # Rasters leave a third of the stations (at least two) turned: the rigs' cameras are
    # not calibrated from fewer orientations.
    shared = n - max(2, n // 3)
    raster = fault in ("raster swap", "raster move 50 mm", "raster turn 10°")
    run, payload, config = make(mode, n, 0.1, 0.5, noise_px, 6000 + seed,
                                ("shared", {"shared": shared}) if raster else None)
    k = seed % (shared - 1)  # a raster station with a raster neighbour
    if fault == "raster swap":
        bad, payload = (k, k + 1), robot_poses_swapped(payload, k)
    elif fault in ("raster move 50 mm", "move 50 mm"):
        bad, payload = (k,), robot_poses_shifted(payload, {k: unit_vector(rng) * 0.05})
    elif fault == "raster turn 10°":
        bad, payload = (k,), robot_poses_turned(payload, {k: unit_vector(rng) * np.radians(10.0)})
    else:  # two turned stations swapped: the last two of a random draw
        bad, payload = (n - 2, n - 1), robot_poses_swapped(payload, n - 2)
    named, text = outcome(run, payload, config)
    return None if named == bad else failure(named, text)


def part_translation(seeds):
    print("6. Faults that show in translation, others at 0.1° / 0.5 mm: named exactly / runs")
    sizes = {"single": [6, 8, 12, 20, 29], "rig": [6, 10, 18], "joint": [6, 10]}
    for name in CELLS:
        for fault in ["raster swap", "raster move 50 mm", "move 50 mm", "turned swap", "raster turn 10°"]:
            parallel_table(f"{name:6s} {fault:17s}", sizes[name], fault_trial,
                           lambda n: [(name, mode, n, fault, seed) for mode in MODES for seed in range(seeds)])


def real_payload(data, stations):
    points = [list(p) for p in data["board"]["points_m"]]
    return {"views": [{"obs": {"points_3d": points, "points_2d": data["views"][i]["pixels"]},
                       "meta": {"base_se3_gripper": data["views"][i]["base_se3_gripper"]}} for i in stations]}


def real_trial(args):
    path, n, draw, fault, amount = args
    with open(path) as f:
        data = json.load(f)
    total = len(data["views"])
    rng = np.random.default_rng(1000 * n + draw)
    stations = sorted(rng.choice(total, n, replace=False)) if n < total else list(range(total))
    payload = real_payload(data, stations)
    k = int(rng.integers(n - 1))
    bad = ()
    if fault == "turn":
        bad, payload = (k,), robot_poses_turned(payload, {k: unit_vector(rng) * np.radians(amount)})
    elif fault == "move":
        bad, payload = (k,), robot_poses_shifted(payload, {k: unit_vector(rng) * amount / 1000})
    elif fault == "swap":
        bad, payload = (k, k + 1), robot_poses_swapped(payload, k)
    named, text = outcome(_lumetra.run_single_cam_handeye, payload, single_config("EyeInHand"))
    if fault == "valid":
        return "station named" if named else None if named is None else short(text)
    return None if named == bad else failure(named, text)


def part_real(seeds):
    if not ARGS.real:
        print("7. A real data set: give its corners.json with --real")
        return
    with open(ARGS.real) as f:
        total = len(json.load(f)["views"])
    print(f"7. A real eye-in-hand data set ({total} stations), {seeds} random subsets a size: passed / runs")
    sizes = [n for n in (6, 7, 8, 10, 12, 16, 20) if n < total] + [total]
    for fault, amounts in [("valid", [0]), ("turn", [3, 5, 10, 30, 90]), ("move", [50, 100]), ("swap", [0])]:
        for amount in amounts:
            label = {"valid": "not refused", "turn": f"one turned {amount}°", "move": f"one moved {amount} mm",
                     "swap": "neighbours swapped"}[fault]
            # The whole set is one draw when nothing is changed in it.
            parallel_table(f"{label:19s}", sizes, real_trial,
                           lambda n: [(ARGS.real, n, d, fault, amount)
                                      for d in range(1 if n == total and fault == "valid" else seeds)])


def two_far(n):
    """n − 2 stations 0.3–0.7 m from the target, then two 2.0–2.5 m from it."""
    return [((0.3, 0.7), n - 2), ((2.0, 2.5), 2)]


def blurred(n, px, views=2):
    """Per-view pixel noise: the first `views` views ten times as noisy as the others."""
    return [10 * px] * views + [px] * (n - views)


SPREADS = [
    ("2 far among near", 15, ("distances", {"spread": two_far(15)}), None),
    ("2 far among near", 30, ("distances", {"spread": two_far(30)}), None),
    ("log-uniform 0.3-2.5 m", 15, ("distances", {"spread": ("log", 0.3, 2.5)}), None),
    ("log-uniform 0.3-2.5 m", 30, ("distances", {"spread": ("log", 0.3, 2.5)}), None),
    ("3 : 1, 0.4-1.2 m", 30, ("distances", {"spread": (0.4, 1.2)}), None),
    ("all far, 2.0-2.5 m", 15, ("distances", {"spread": (2.0, 2.5)}), None),
    ("2 blurred (10x px)", 8, None, 2),
    ("2 blurred (10x px)", 12, None, 2),
    ("2 blurred (10x px)", 20, None, 2),
]
SPREAD_NOISES = [(0.0, 0.0, 0.1), (0.1, 0.5, 0.5), (0.5, 2.0, 0.3), (1.0, 3.0, 0.5)]


def spread_trial(args):
    name, mode, n, layout, blur, noise, seed = args
    rot_deg, trans_mm, noise_px = noise
    px = blurred(n, noise_px, blur) if blur else noise_px
    named, text = outcome(*CELLS[name][0](mode, n, rot_deg, trans_mm, px, seed, layout))
    return None if named is None else "station named" if named else short(text)


def part_spreads(seeds):
    print("8. Valid data, views that fix their poses unequally (distance spreads, blurred views): runs that name no "
          "station / runs, by robot noise (° / mm) and pixel noise")
    for name in CELLS:
        for label, n, layout, blur in SPREADS:
            jobs = [(name, mode, n, layout, blur, noise, 8000 + seed)
                    for noise in SPREAD_NOISES for mode in MODES for seed in range(seeds)]
            row = noise_row(parallel(spread_trial, jobs), SPREAD_NOISES, len(MODES) * seeds)
            print(f"  {name:6s} {label:22s} n={n:2d}  {row}")
            sys.stdout.flush()


def spread_fault_trial(args):
    name, mode, n, fault, seed = args
    make, _ = CELLS[name]
    rng = np.random.default_rng(seed)
    if fault.startswith("blurred"):
        run, payload, config = make(mode, n, 0.1, 0.5, blurred(n, 0.2), 9000 + seed)
        k = seed % 2
    else:
        run, payload, config = make(mode, n, 0.1, 0.5, 0.5, 9000 + seed, ("distances", {"spread": two_far(n)}))
        k = n - 1 - seed % 2 if fault.startswith("far") else seed % (n - 2)
    if fault.endswith("moved 50 mm"):
        payload = robot_poses_shifted(payload, {k: unit_vector(rng) * 0.05})
    else:
        degrees = float(re.search(r"turned ([0-9]+)°", fault).group(1))
        payload = robot_poses_turned(payload, {k: unit_vector(rng) * np.radians(degrees)})
    named, text = outcome(run, payload, config)
    return None if named == (k,) else failure(named, text)


def part_spread_faults(seeds):
    print("9. Faults among views that fix their poses unequally, others at 0.1° / 0.5 mm (0.5 px; blurred: 2 px among "
          "0.2 px): named exactly / runs")
    sizes = {"single": [15, 30], "rig": [15, 30], "joint": [15]}
    for name in CELLS:
        for fault in ["near turned 3°", "near moved 50 mm", "far turned 15°", "blurred turned 15°"]:
            parallel_table(f"{name:6s} {fault:18s}", sizes[name], spread_fault_trial,
                           lambda n: [(name, mode, n, fault, seed) for mode in MODES for seed in range(seeds)])


PARTIAL_SIZES = {"single": [8, 12, 20], "rig": [8, 12], "joint": [8, 12]}
PARTIAL_NOISES = [(0.0, 0.0, 0.0), (0.1, 0.5, None), (0.5, 2.0, None)]


def partial_cell(name, n, count):
    """One partial station (the second) or two (the second and the last)."""
    return ("partial", {"stations": (1,) if count == 1 else (1, n - 1), "cameras": name})


def partial_trial(args):
    name, mode, n, count, noise, seed = args
    make, cell_px = CELLS[name]
    rot_deg, trans_mm, noise_px = noise
    named, text = outcome(*make(mode, n, rot_deg, trans_mm, cell_px if noise_px is None else noise_px, seed,
                                partial_cell(name, n, count)))
    return None if named is None else "station named" if named else short(text)


def part_partial(seeds):
    print("10. Valid data, one or two stations seeing 12-20 of 54 corners in one corner of the image: runs that name "
          "no station / runs, by robot noise (° / mm) and pixel noise (the cell's)")
    for name in CELLS:
        for count in (1, 2):
            for n in PARTIAL_SIZES[name]:
                jobs = [(name, mode, n, count, noise, 10000 + seed)
                        for noise in PARTIAL_NOISES for mode in MODES for seed in range(seeds)]
                row = noise_row(parallel(partial_trial, jobs), PARTIAL_NOISES, len(MODES) * seeds,
                                lambda p: "px" if p is None else f"{p:g}")
                print(f"  {name:6s} {count} partial  n={n:2d}  {row}")
                sys.stdout.flush()


def partial_fault_trial(args):
    """None when exactly the faulty partial station is named; else why not, and for a
    run that names nothing the hand-eye error of the result it returned."""
    name, mode, n, fault, seed = args
    make, noise_px = CELLS[name]
    rng = np.random.default_rng(seed)
    run, payload, config, truth = make(mode, n, 0.1, 0.5, noise_px, 11000 + seed, partial_cell(name, n, 1),
                                       truth=True)
    k = 1
    if fault == "moved 50 mm":
        payload = robot_poses_shifted(payload, {k: unit_vector(rng) * 0.05})
    else:
        degrees = float(re.search(r"turned ([0-9]+)°", fault).group(1))
        payload = robot_poses_turned(payload, {k: unit_vector(rng) * np.radians(degrees)})
    try:
        export = run(payload, config)
    except RuntimeError as e:
        m = re.search(r"views? ([0-9, and]+): (its|their) robot poses? disagrees?", str(e))
        named = tuple(int(v) for v in re.findall(r"[0-9]+", m.group(1))) if m else ()
        return None if named == (k,) else ("other views" if named else short(str(e)), None)
    errors = truth.errors(export)
    return "accepted", (errors["handeye_rot_deg"], errors["handeye_trans_mm"])


def part_partial_faults(seeds):
    print("11. Faults on a station seeing 12-20 of 54 corners in one corner of the image, others at 0.1° / 0.5 mm: "
          "named exactly / runs; (the worst hand-eye error of the runs that named nothing, ° / mm)")
    for name in CELLS:
        for fault in ["turned 3°", "turned 10°", "turned 30°", "moved 50 mm"]:
            row, reasons, worst = [], collections.Counter(), (0.0, 0.0)
            for n in PARTIAL_SIZES[name]:
                results = parallel(partial_fault_trial, [(name, mode, n, fault, seed)
                                                         for mode in MODES for seed in range(seeds)])
                row.append(f"n={n}: {sum(r is None for r in results)}/{len(results)}")
                for r in results:
                    if r is None:
                        continue
                    reasons[r[0]] += 1
                    if r[1] is not None:
                        worst = (max(worst[0], r[1][0]), max(worst[1], r[1][1]))
            silent = f"   worst silent {worst[0]:.2f}° / {worst[1]:.1f} mm" if reasons["accepted"] else ""
            print(f"  {name:6s} {fault:12s}  " + "  ".join(row) + (f"   ({dict(reasons)})" if reasons else "") + silent)
            sys.stdout.flush()


ARGS = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=10, help="seeds per mode and cell")
    parser.add_argument("--part", type=int, nargs="*", default=[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11])
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="processes of parts 5-11")
    parser.add_argument("--real", help="corners.json of a real eye-in-hand data set (part 7)")
    global ARGS
    ARGS = parser.parse_args()
    for part, fn in [(1, part_valid), (2, part_one), (3, part_two), (4, part_convention), (5, part_layouts),
                     (6, part_translation), (7, part_real), (8, part_spreads), (9, part_spread_faults),
                     (10, part_partial), (11, part_partial_faults)]:
        if part in ARGS.part:
            fn(ARGS.seeds)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
