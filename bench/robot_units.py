"""Benchmark: the scale check of the robot's translations, on synthetic cells with known
truth (examples/*_synth.py) and, given one, on a real data set.

Every hand-eye call estimates, before any refinement, the factor between the robot's
translations and the motions its camera (or rig) saw, with its noise, and refuses a
factor that the noise cannot explain ("the robot's translations are 1000 times as long
as the motions the images show (±0.16 %): they look like millimetres where the target's
points are in metres; give both in one unit"). The parts:

1. Valid data is never refused: robot noise from none to 1° / 3 mm per axis, pixels up
   to 0.5 px, 3–40 stations, both mounting modes; the table counts the runs that the
   scale check refused (none may) and the other messages.
2. Every robot translation times a factor c (0.001 to 1000; 1 for the valid data
   itself), ordinary robot noise (0.1° / 0.5 mm with 0.2–0.3 px, and 1° / 3 mm with
   0.5 px), ten stations: the runs refused by the scale check (those near 1000 or 1/1000
   naming millimetres against metres), and among the runs that are not, how far the
   camera's focal length ends from the truth. The factors the check tells from 1 in every
   run close each row.
3. Cells with exact pixels, robot poses off by 0.1° / 0.5 mm, ten stations,
   factors 1000, 1/1000, 1.1, 0.5 and 1e-12 (the flange held still).
4. A real eye-in-hand data set (--real corners.json: the board's points and per view
   the detected pixels and the recorded base_se3_gripper): the factor it gives (read
   from the message of the set with its robot translations doubled, which the fit
   doubles exactly), and random subsets of 6–28 stations (those of
   bench/handeye_station_judge.py part 7, and more): refused by the scale check / runs.
5. Stations that only turn the robot's wrist (station_layouts.wrist_layout: every motion
   a turn about one point), robot 0.1° / 0.5 mm or exact: they cannot tell the robot's
   unit, so the check must refuse none; the hand-eye's error (median / worst, degrees
   and millimetres) beside OpenCV's calibrateCamera and calibrateHandEye (Tsai) on the
   first camera's pixels (when OpenCV is installed: pip install opencv-python-headless).

Cells: single (run_single_cam_handeye, 0.3 px), rig (run_rig_handeye, 2 cameras,
0.2 px), joint (run_rig_handeye_laserline, 2 cameras, 0.2 px); both mounting modes;
--seeds runs a mode and cell.

    LUMETRA_BUILD_DIR=build python3 bench/robot_units.py [--seeds 20] [--part 1 2 3 4 5] [--real PATH] [--jobs N]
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
from handeye_station_judge import real_payload  # noqa: E402
from handeye_synth import CAMERA, Stations, robot_translations_scaled  # noqa: E402
from handeye_synth import default_config as single_config  # noqa: E402
from rig_handeye_synth import RigCell  # noqa: E402
from rig_handeye_synth import default_config as rig_config  # noqa: E402
from rig_laser_synth import RigLaserCell, joint_config  # noqa: E402
from planar_synth import grid  # noqa: E402
from handeye_synth import inverse, rot_err_deg, trans_err_mm  # noqa: E402
from station_layouts import first_in_view, wrist_layout  # noqa: E402

MODES = ["EyeInHand", "EyeToHand"]
SCALE = re.compile(r"the robot's translations are ([0-9.]+) times as long as the motions the images show "
                   r"\(±([0-9.]+) %\)")


def single(mode, n, rot_deg, trans_mm, noise_px, seed):
    s = Stations(mode=mode, num_views=n, noise_px=noise_px, robot_rot_deg=rot_deg, robot_trans_mm=trans_mm, seed=seed)
    return _lumetra.run_single_cam_handeye, s.payload(), single_config(mode), [CAMERA["fx"]]


def rig(mode, n, rot_deg, trans_mm, noise_px, seed):
    cell = RigCell(mode, num_cameras=2, num_views=n, noise_px=noise_px, robot_rot_deg=rot_deg,
                   robot_trans_mm=trans_mm, seed=seed)
    return _lumetra.run_rig_handeye, cell.payload, rig_config(mode), [c["fx"] for c in cell.rig.cameras]


def joint(mode, n, rot_deg, trans_mm, noise_px, seed):
    cell = RigLaserCell(mode, num_cameras=2, num_views=n, noise_px=noise_px, robot_rot_deg=rot_deg,
                        robot_trans_mm=trans_mm, seed=seed)
    return _lumetra.run_rig_handeye_laserline, cell.payload, joint_config(mode), [c["fx"] for c in cell.rig.cameras]


CELLS = {"single": (single, 0.3), "rig": (rig, 0.2), "joint": (joint, 0.2)}


def focal_lengths(export):
    cameras = [export["camera"]] if "camera" in export else export["cameras"]
    return [c["k"]["fx"] for c in cameras]


def outcome(run, payload, config, true_fx):
    """("accepted", worst focal-length error in %), ("scale", factor, deviation %, names
    millimetres against metres) or ("other", the message's end)."""
    try:
        export = run(payload, config)
    except RuntimeError as e:
        text = str(e)
        m = SCALE.search(text)
        if m:
            return "scale", float(m.group(1)), float(m.group(2)), "they look like" in text
        return "other", text[-70:]
    fx = focal_lengths(export)
    return "accepted", max(100 * abs(f / t - 1) for f, t in zip(fx, true_fx))


def trial(args):
    name, mode, n, rot_deg, trans_mm, noise_px, seed, factor = args
    run, payload, config, true_fx = CELLS[name][0](mode, n, rot_deg, trans_mm, noise_px, seed)
    if factor != 1.0:
        payload = robot_translations_scaled(payload, factor)
    return outcome(run, payload, config, true_fx)


def parallel(jobs):
    with multiprocessing.Pool(ARGS.jobs) as pool:
        return pool.map(trial, jobs, chunksize=4)


def part_valid(seeds):
    print("1. Valid data: runs the scale check refused / runs (robot noise ° / mm, pixel noise), and other messages")
    sizes = {"single": [3, 4, 6, 10, 20, 40], "rig": [5, 8, 15], "joint": [5, 8]}
    noises = [(0.0, 0.0, 0.5), (0.1, 0.5, 0.3), (0.5, 2.0, 0.5), (1.0, 3.0, 0.5)]
    for name in CELLS:
        for rot_deg, trans_mm, px in noises:
            row, others = [], collections.Counter()
            for n in sizes[name]:
                results = parallel([(name, mode, n, rot_deg, trans_mm, px, 1000 + seed, 1.0)
                                    for mode in MODES for seed in range(seeds)])
                row.append(f"n={n}: {sum(r[0] == 'scale' for r in results)}/{len(results)}")
                others.update(r[1] for r in results if r[0] == "other")
            print(f"  {name:6s} {rot_deg:g}/{trans_mm:g}/{px:g}  " + "  ".join(row) +
                  (f"   ({dict(others)})" if others else ""))
            sys.stdout.flush()


FACTORS = [1e-3, 0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.93, 0.95, 0.97, 1.0, 1.03, 1.05, 1.07, 1.1, 1.15, 1.2, 1.3, 1.5, 2.0,
           1000.0]


def factor_row(label, results_by_factor, told_row=True):
    """One printed row per cell: refused / runs per factor (m: of those, naming
    millimetres against metres), the worst focal-length error of the runs accepted, and
    the factors told from 1 in every run."""
    cells = []
    told = []
    for factor, results in results_by_factor.items():
        refused = [r for r in results if r[0] == "scale"]
        accepted = [r[1] for r in results if r[0] == "accepted"]
        text = f"x{factor:g}: {len(refused)}/{len(results)}"
        named = sum(r[3] for r in refused)
        if factor in (1e-3, 1000.0):
            text += f" (m {named})"
        if accepted:
            text += f" fx<={max(accepted):.1f}%"
        cells.append(text)
        if len(refused) == len(results):
            told.append(factor)
    others = collections.Counter(r[1] for results in results_by_factor.values() for r in results if r[0] == "other")
    print(f"  {label}  " + "  ".join(cells) + (f"   ({dict(others)})" if others else ""))
    if not told_row:
        return
    above = min((f for f in told if f > 1), default=None)
    below = max((f for f in told if f < 1), default=None)
    print(f"  {'':{len(label)}}  told from 1 in every run: at or below {below:g} and at or above {above:g}"
          if above and below else f"  {'':{len(label)}}  told from 1 in every run: {told}")
    sys.stdout.flush()


def part_factors(seeds):
    print("2. Robot translations x c, 10 stations: refused by the scale check / runs ((m n): of them naming "
          "millimetres against metres; fx<=: worst focal-length error of the runs accepted)")
    for name, (_, px) in CELLS.items():
        for rot_deg, trans_mm, noise_px in [(0.1, 0.5, px), (1.0, 3.0, 0.5)]:
            jobs = [(name, mode, 10, rot_deg, trans_mm, noise_px, 2000 + seed, factor)
                    for factor in FACTORS for mode in MODES for seed in range(seeds)]
            results = parallel(jobs)
            runs = len(MODES) * seeds
            by_factor = {f: results[i * runs:(i + 1) * runs] for i, f in enumerate(FACTORS)}
            factor_row(f"{name:6s} {rot_deg:g}/{trans_mm:g}/{noise_px:g}", by_factor)


def part_exact_pixels(seeds):
    print("3. Exact pixels, robot 0.1° / 0.5 mm, 10 stations: refused by the scale check / runs")
    factors = [1000.0, 1e-3, 1.1, 0.5, 1e-12]
    for name in CELLS:
        jobs = [(name, mode, 10, 0.1, 0.5, 0.0, 3000 + seed, factor)
                for factor in factors for mode in MODES for seed in range(seeds)]
        results = parallel(jobs)
        runs = len(MODES) * seeds
        factor_row(f"{name:6s}", {f: results[i * runs:(i + 1) * runs] for i, f in enumerate(factors)}, told_row=False)


def real_trial(args):
    path, n, draw = args
    with open(path) as f:
        data = json.load(f)
    total = len(data["views"])
    rng = np.random.default_rng(1000 * n + draw)
    stations = sorted(rng.choice(total, n, replace=False)) if n < total else list(range(total))
    config = single_config("EyeInHand")
    accepted = outcome(_lumetra.run_single_cam_handeye, real_payload(data, stations), config, [np.nan])
    doubled = outcome(_lumetra.run_single_cam_handeye, robot_translations_scaled(real_payload(data, stations), 2.0),
                      config, [np.nan])
    factor = (doubled[1] / 2, doubled[2]) if doubled[0] == "scale" else None
    return accepted[0], factor


def part_real(seeds):
    if not ARGS.real:
        print("4. A real data set: give its corners.json with --real")
        return
    with open(ARGS.real) as f:
        total = len(json.load(f)["views"])
    print(f"4. A real eye-in-hand data set ({total} stations): its factor, and random subsets (the first 10 of a size "
          "are those of handeye_station_judge.py part 7): refused by the scale check / runs, the factors' range")
    sizes = [n for n in (6, 7, 8, 10, 12, 16, 20) if n < total] + [total]
    with multiprocessing.Pool(ARGS.jobs) as pool:
        for n in sizes:
            draws = 1 if n == total else max(seeds, 10)
            results = pool.map(real_trial, [(ARGS.real, n, d) for d in range(draws)])
            refused = sum(r[0] == "scale" for r in results)
            others = collections.Counter(r[0] for r in results if r[0] not in ("scale", "accepted"))
            factors = [r[1] for r in results if r[1]]
            spread = (f"factor {factors[0][0]:.4g} (±{factors[0][1]:g} %)" if len(factors) == 1 else
                      f"factors {min(f for f, _ in factors):.4g}–{max(f for f, _ in factors):.4g}" if factors else "")
            print(f"  n={n:2d}: {refused}/{len(results)}  {spread}" + (f"   ({dict(others)})" if others else ""))
            sys.stdout.flush()


def wrist_cell(name, mode, n, rot_deg, trans_mm, noise_px, seed):
    """A wrist-turn cell: (call, payload, config, truth with errors(), the first camera's
    pixels per station, its true camera, the target's points, the recorded robot poses)."""
    centre = grid().mean(axis=0)

    def draw(rng):
        poses = wrist_layout(n, rng, centre, 0.6 if name == "single" else 0.7)
        if name == "single":
            s = Stations(mode, n, noise_px, rot_deg, trans_mm, seed, poses=poses)
            return s, s, s.pixels
        cell = (RigCell if name == "rig" else RigLaserCell)(mode, 2, n, noise_px, robot_rot_deg=rot_deg,
                                                            robot_trans_mm=trans_mm, seed=seed, poses=poses)
        truth = cell if name == "rig" else cell.cell
        return cell, truth, [px for row in truth.pixels for px in row]

    cell, truth, _ = first_in_view(draw, seed)
    if name == "single":
        first = [np.asarray(v["obs"]["points_2d"]) for v in cell.payload()["views"]]
        return (_lumetra.run_single_cam_handeye, cell.payload(), single_config(mode), truth, first, CAMERA,
                cell.target_points, cell.robot)
    call, config = (_lumetra.run_rig_handeye, rig_config(mode)) if name == "rig" else \
        (_lumetra.run_rig_handeye_laserline, joint_config(mode))
    first = [np.asarray(v["obs"]["cameras"][0]["points_2d"]) for v in cell.payload["views"]]
    return call, cell.payload, config, truth, first, truth.rig.cameras[0], grid(), truth.robot


def opencv_tsai(mode, first, camera, points, robot, truth_handeye, cam_se3_observer):
    """OpenCV's hand-eye (Tsai) from its own calibration of the first camera: its error
    against the truth (degrees, millimetres), or None without OpenCV."""
    try:
        import cv2
    except ImportError:
        return None
    k0 = np.array([[camera["fx"], 0, camera["cx"]], [0, camera["fy"], camera["cy"]], [0, 0, 1.0]])
    obj = [points.astype(np.float32)] * len(first)
    img = [p.astype(np.float32).reshape(-1, 1, 2) for p in first]
    _, _, _, rvecs, tvecs = cv2.calibrateCamera(obj, img, (1280, 720), k0, None,
                                                flags=cv2.CALIB_FIX_K3 | cv2.CALIB_USE_INTRINSIC_GUESS)
    cams = [(cv2.Rodrigues(r)[0], t.ravel()) for r, t in zip(rvecs, tvecs)]
    grip = robot if mode == "EyeInHand" else [inverse(b) for b in robot]
    rot, t = cv2.calibrateHandEye([g[0] for g in grip], [g[1] for g in grip], [c[0] for c in cams],
                                  [c[1] for c in cams], method=cv2.CALIB_HAND_EYE_TSAI)
    # gripper_se3_camera (EyeInHand) or base_se3_camera (EyeToHand) of the first camera,
    # carried to the observer (the rig's frame) and to the export's direction.
    cam = (rot, t.ravel())
    observer = (cam[0] @ cam_se3_observer[0], cam[0] @ cam_se3_observer[1] + cam[1])
    est = observer if mode == "EyeInHand" else inverse(observer)
    return rot_err_deg(est, truth_handeye), trans_err_mm(est, truth_handeye)


def wrist_trial(args):
    name, mode, n, rot_deg, trans_mm, noise_px, seed = args
    call, payload, config, truth, first, camera, points, robot = wrist_cell(name, mode, n, rot_deg, trans_mm,
                                                                           noise_px, seed)
    observer = (np.eye(3), np.zeros(3)) if name == "single" else truth.rig.cam_se3_rig[0]
    reference = opencv_tsai(mode, first, camera, points, robot, truth.handeye, observer)
    try:
        errors = truth.errors(call(payload, config))
        return ("accepted", (errors["handeye_rot_deg"], errors["handeye_trans_mm"])), reference
    except RuntimeError as e:
        text = str(e)
        return (("scale",) if SCALE.search(text) else ("other", text[-70:])), reference


def part_wrist(seeds):
    print("5. Wrist turns: refused by the scale check / runs; hand-eye error median / worst (° / mm), lumetra "
          "beside OpenCV (Tsai, the first camera)")
    cells = [("single", 10, 0.3), ("rig", 12, 0.2), ("joint", 12, 0.2)]
    for name, n, px in cells:
        for rot_deg, trans_mm in [(0.1, 0.5), (0.0, 0.0)]:
            for mode in MODES:
                with multiprocessing.Pool(ARGS.jobs) as pool:
                    results = pool.map(wrist_trial, [(name, mode, n, rot_deg, trans_mm, px, 4000 + seed)
                                                     for seed in range(seeds)])
                refused = sum(r[0][0] == "scale" for r in results)
                others = collections.Counter(r[0][1] for r in results if r[0][0] == "other")
                ours = np.array([r[0][1] for r in results if r[0][0] == "accepted"])
                theirs = np.array([r[1] for r in results if r[1] is not None])

                def summary(e):
                    if not len(e):
                        return "—"
                    return (f"{np.median(e[:, 0]):.2f} / {e[:, 0].max():.2f}°, "
                            f"{np.median(e[:, 1]):.1f} / {e[:, 1].max():.1f} mm")
                print(f"  {name:6s} {mode:9s} {n} stations, {px:g} px, robot {rot_deg:g}° / {trans_mm:g} mm: "
                      f"{refused}/{len(results)}   lumetra {summary(ours)}   OpenCV {summary(theirs)}"
                      + (f"   ({dict(others)})" if others else ""))
                sys.stdout.flush()


ARGS = None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=20, help="runs per mode and cell")
    parser.add_argument("--part", type=int, nargs="*", default=[1, 2, 3, 4, 5])
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="processes")
    parser.add_argument("--real", help="corners.json of a real eye-in-hand data set (part 4)")
    global ARGS
    ARGS = parser.parse_args()
    for part, fn in [(1, part_valid), (2, part_factors), (3, part_exact_pixels), (4, part_real), (5, part_wrist)]:
        if part in ARGS.part:
            fn(ARGS.seeds)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
