"""Benchmark: far views at the better of their two planar poses, build beside build.

A small or far view of a planar target fits two poses nearly equally, the second
mirrored about the line of sight; a calibration can settle with such a view at the
worse one (tens of degrees off) and a hand-eye start built on it then finds no motion
that agrees with the robot's. Each run draws 12–16 stations of the hand-eye camera
(examples/handeye_synth.py, fx 800 on 1280 × 720, the 9 × 6 target of 30 mm), the
roles in random order:

6–10 ordinary   planar_synth.random_pose at 0.6 m (10, 8, 6, 9, 7 by run)
   2 far        the target's centre 2.0–2.5 m ahead, within 0.1 m of the optical axis,
                tilted by 5–30° (station_layouts.far_station)
   2 partial    12–20 of the 54 corners, in one corner of the image
                (station_layouts.corner_station, cut by keep_seen)
   2 blurred    five times the pixel noise of the others

with 0.3, 0.4 or 0.5 px of pixel noise (by run), and robot poses exact or off by 0.1°
and 0.5 mm per axis (every other run), "EyeToHand" and "EyeInHand" two runs each in
turn. Every build given calibrates the same pixels with run_planar_intrinsics
(planar_synth.default_config) and run_single_cam_handeye (handeye_synth.default_config
of the run's mode), the builds in turn (the order rotating from run to run), in this
process. Per build it counts:

  planar   higher: runs that end at a higher final cost than the reference build's
           (by more than a relative 1e-5, what the refinements' stop rules leave);
           lower: at a lower one; view > 5°: runs with a view's rotation more than 5°
           from the truth; refused: runs that raised
  hand-eye refused: runs that raised (their messages are listed under the table);
           refused, reference calibrates: of those, the runs that the reference
           build calibrates; h-e > 1°: runs whose hand-eye transform is more than 1°
           from the truth
  time     the median wall time of each call, and its ratio to the first --compare
           build's (the build this one starts from)

--fixture PATH (far_view_flip/case.json) also calibrates that case with every build:
its final cost and view 0's rotation error.

    LUMETRA_BUILD_DIR=build .venv/bin/python bench/mirror_poses.py --reference /path/to/reference/build \\
        [--compare /path/to/base/build] [--runs 300] [--seed0 0] [--fixture case.json] [--runs-detail]

About 30 s at --runs 300 with three builds on one core.
"""
import argparse
import collections
import glob
import importlib.util
import json
import math
import os
import statistics
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import numpy as np  # noqa: E402

import handeye_synth  # noqa: E402
import planar_synth  # noqa: E402
from handeye_synth import CAMERA, Stations, from_iso3, rot_err_deg  # noqa: E402
from planar_synth import grid, random_pose  # noqa: E402
from station_layouts import corner_station, far_station, keep_seen  # noqa: E402

ROLES = ["ordinary"] * 10 + ["far"] * 2 + ["partial"] * 2 + ["blurred"] * 2
BLUR = 5.0
NOISES = [0.3, 0.4, 0.5]
ORDINARY = [10, 8, 6, 9, 7]
MODES = ["EyeToHand", "EyeInHand"]
HIGHER = 1e-5


def load(build_dir):
    """The `_lumetra` module of a build directory, loaded under its own name."""
    path = glob.glob(os.path.join(build_dir, "_lumetra.cpython*.so"))[0]
    spec = importlib.util.spec_from_file_location("_lumetra", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules.pop("_lumetra", None)
    return module


def layout(seed):
    """The roles (shuffled), the stations' camera_se3_target poses and per-view noise."""
    rng = np.random.default_rng(seed)
    roles = list(rng.permutation(ROLES[10 - ORDINARY[seed % len(ORDINARY)]:]))
    noise = NOISES[seed % len(NOISES)]
    centre = grid().mean(axis=0)
    single = [(CAMERA, (np.eye(3), np.zeros(3)))]
    poses = []
    for role in roles:
        if role == "far":
            poses.append(far_station(rng, centre))
        elif role == "partial":
            poses.append(corner_station(rng, single))
        else:
            poses.append(random_pose(rng, centre))
    noise_px = [noise * (BLUR if role == "blurred" else 1.0) for role in roles]
    return roles, poses, noise_px, noise


def run_case(seed):
    """The stations of run `seed`: the hand-eye payload, the planar payload of the same
    pixels, and the truth."""
    roles, poses, noise_px, noise = layout(seed)
    robot = (0.0, 0.0) if seed % 2 == 0 else (0.1, 0.5)
    mode = MODES[(seed // 2) % len(MODES)]
    s = Stations(mode=mode, num_views=len(poses), noise_px=noise_px, robot_rot_deg=robot[0],
                 robot_trans_mm=robot[1], seed=seed + 7000, poses=poses)
    partial = [k for k, role in enumerate(roles) if role == "partial"]
    handeye = keep_seen(s.payload(), partial)
    planar = {"views": [{"obs": v["obs"], "meta": None} for v in handeye["views"]]}
    return {"seed": seed, "roles": roles, "noise": noise, "robot": robot, "mode": mode, "stations": s,
            "planar": planar, "handeye": handeye}


def view_errors(export, truth):
    return [rot_err_deg(from_iso3(p), t) for p, t in zip(export["params"]["camera_se3_target"], truth)]


def timed(call):
    t = time.perf_counter()
    try:
        out = call()
    except Exception as e:  # noqa: BLE001 - a refusal is a result here
        out = e
    return out, time.perf_counter() - t


def short(message):
    text = str(message)
    return text if len(text) < 110 else text[:107] + "..."


def calibrate(module, case):
    planar, t_planar = timed(lambda: module.run_planar_intrinsics(case["planar"], planar_synth.default_config()))
    handeye, t_handeye = timed(lambda: module.run_single_cam_handeye(case["handeye"],
                                                                     handeye_synth.default_config(case["mode"])))
    out = {"t_planar": t_planar, "t_handeye": t_handeye}
    if isinstance(planar, Exception):
        out["planar_error"] = short(planar)
    else:
        out["cost"] = planar["report"]["final_cost"]
        errors = view_errors(planar, case["stations"].camera_se3_target)
        out["view_deg"] = max(errors)
        out["worst_view"] = int(np.argmax(errors))
    if isinstance(handeye, Exception):
        out["handeye_error"] = short(handeye)
    else:
        out["handeye_deg"] = case["stations"].errors(handeye)["handeye_rot_deg"]
    return out


def fixture(builds, path):
    case = json.load(open(path))
    truth = case["truth"]["camera_se3_target"][0]
    true_rot = handeye_synth.matrix_from_quat(truth["rotation_xyzw"])
    print(f"fixture {os.path.basename(os.path.dirname(path))}/{os.path.basename(path)}:")
    for name, module in builds:
        out = module.run_planar_intrinsics(case["payload"], case["config"])
        rot = from_iso3(out["params"]["camera_se3_target"][0])[0]
        err = rot_err_deg((rot, None), (true_rot, None))
        print(f"  {name:>10}: final cost {out['report']['final_cost']:.3f}, view 0 {err:.2f}° off")
    print()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reference", required=True, help="build directory whose costs the others are judged against")
    ap.add_argument("--compare", nargs="*", default=[], help="other build directories (the first: the base of times)")
    ap.add_argument("--runs", type=int, default=300)
    ap.add_argument("--seed0", type=int, default=0)
    ap.add_argument("--fixture", help="far_view_flip/case.json")
    ap.add_argument("--runs-detail", action="store_true", help="one line per run where the builds differ")
    args = ap.parse_args()

    this = os.environ.get("LUMETRA_BUILD_DIR", os.path.join(HERE, "..", "build"))
    dirs = [("this", this), ("reference", args.reference)] + \
        [(os.path.basename(os.path.dirname(os.path.abspath(d))) or d, d) for d in args.compare]
    builds = [(name, load(d)) for name, d in dirs]
    names = [name for name, _ in builds]
    if args.fixture:
        fixture(builds, args.fixture)

    results = {name: [] for name in names}
    cases = []
    for k in range(args.runs):
        case = run_case(args.seed0 + k)
        cases.append(case)
        order = builds[k % len(builds):] + builds[:k % len(builds)]
        for name, module in order:
            results[name].append(calibrate(module, case))

    ref = results["reference"]
    print(f"{args.runs} runs: 12-16 stations (6-10 ordinary, 2 far at 2.0-2.5 m, 2 partial, 2 blurred x{BLUR:g}), "
          f"0.3-0.5 px, robot exact or 0.1 deg/0.5 mm, both modes; reference = {args.reference}")
    header = f"{'build':>10} | {'higher':>6} {'lower':>6} {'view>5':>6} {'refused':>7} | " \
             f"{'refused':>7} {'ref cal':>7} {'h-e>1':>6} | {'planar ms':>9} {'h-e ms':>7}"
    print(header)
    print("-" * len(header))
    messages = {}
    medians = {}
    for name in names:
        rows = results[name]
        higher = lower = views = planar_refused = refused = ref_calibrates = he_off = 0
        messages[name] = collections.Counter()
        for r, q in zip(rows, ref):
            if "cost" not in r:
                planar_refused += 1
            else:
                views += r["view_deg"] > 5.0
                if "cost" in q:
                    higher += r["cost"] > q["cost"] * (1 + HIGHER)
                    lower += r["cost"] < q["cost"] * (1 - HIGHER)
            if "handeye_error" in r:
                refused += 1
                ref_calibrates += "handeye_error" not in q
                messages[name][r["handeye_error"]] += 1
            else:
                he_off += r["handeye_deg"] > 1.0
        medians[name] = (statistics.median(r["t_planar"] for r in rows), statistics.median(r["t_handeye"] for r in rows))
        print(f"{name:>10} | {higher:>6} {lower:>6} {views:>6} {planar_refused:>7} | {refused:>7} "
              f"{ref_calibrates:>7} {he_off:>6} | {1e3 * medians[name][0]:>9.2f} {1e3 * medians[name][1]:>7.2f}")
    if len(names) > 2:
        base = names[2]
        print(f"\ntime of this build over {base}'s (medians): planar {medians['this'][0] / medians[base][0]:.3f}, "
              f"hand-eye {medians['this'][1] / medians[base][1]:.3f}")
    for name in names:
        for text, count in messages[name].most_common():
            print(f"  {name} refused x{count}: {text}")
    if args.runs_detail:
        print()
        for k, case in enumerate(cases):
            line = []
            for name in names:
                r = results[name][k]
                cost = f"{r['cost']:.3f} v{r['worst_view']}({case['roles'][r['worst_view']]}) {r['view_deg']:.1f}°" \
                    if "cost" in r else "refused"
                he = f"{r['handeye_deg']:.2f}°" if "handeye_deg" in r else "refused"
                line.append(f"{name}: {cost} h-e {he}")
            differ = len({round(results[n][k].get("cost", math.nan), 3) for n in names}) > 1 or \
                len({"handeye_error" in results[n][k] for n in names}) > 1
            if differ:
                print(f"seed {case['seed']} ({case['noise']} px, {case['mode']}, robot {case['robot']}): "
                      + " | ".join(line))


if __name__ == "__main__":
    main()
