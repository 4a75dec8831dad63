"""Benchmark: which rig views the rig's start names as disagreeing with the rig, on
synthetic rigs with known faults (examples/rig_synth.py, rig_handeye_synth.py,
rig_laser_synth.py).

A rig camera's image k must show the scene that the reference camera's image k shows.
The commonest faults: a camera's images sorted in another order, or two of them
exchanged. The parts:

1. Valid rigs are never refused: 2, 3, 4 and 6 cameras on a bar (partial coverage as
   rig_synth draws it), pinhole and tilted sensors, 0.1–1 px, 15 views; rigs with far
   views (distances spread 4 : 1) and with views that see 12–20 corners in one corner of
   the image; the rig hand-eye and the joint laser calls. The table counts the runs
   refused, by message.
2. Two of camera 1's views exchanged, the two views' rig poses A degrees apart (the
   second is the first turned about the target's centre; the rest drawn at random):
   how often camera 1 and exactly those views are named; of the runs that return, the
   worst error of any camera's pose in the rig.
3. One of camera 1's views seen from a pose A degrees off (camera 1 turned about the
   target's centre for that view alone, as if it slipped in its mount): the same.
4. Camera 1's images in another order (a random permutation, reversed, shifted by one),
   on stereo and 3-camera rigs; the reference camera's two views exchanged on a
   3-camera rig: how often the message names the camera (as out of order, or with the
   views).
5. The same faults on a robot (run_rig_handeye, both mountings) and in the joint laser
   call (run_rig_handeye_laserline): how often the rig's fault is named (never the
   robot's).

    LUMETRA_BUILD_DIR=build python3 bench/rig_view_judge.py [--seeds 20] [--part 1 2 3]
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
import rig_synth  # noqa: E402
from planar_synth import grid, random_pose, rodrigues  # noqa: E402
from rig_handeye_synth import RigCell  # noqa: E402
from rig_handeye_synth import default_config as rig_he_config  # noqa: E402
from rig_laser_synth import RigLaserCell, joint_config  # noqa: E402
from rig_synth import Rig, default_config, make_rig  # noqa: E402
from station_layouts import keep_seen, partial_layout, station_distances, station_layout  # noqa: E402

# Two more cameras for six-camera rigs: the bar's far ends, turned further inwards.
rig_synth.CAMERAS += [
    {"fx": 780.0, "fy": 776.0, "cx": 635.0, "cy": 365.0, "k1": -0.12, "k2": 0.025, "k3": 0.0, "p1": 3e-4, "p2": -2e-4},
    {"fx": 810.0, "fy": 806.0, "cx": 642.0, "cy": 358.0, "k1": -0.16, "k2": 0.035, "k3": 0.0, "p1": -2e-4, "p2": 1e-4},
]
rig_synth.TILTS += [(0.025, -0.02), (-0.03, 0.01)]
rig_synth.BAR += [(-0.24, 0.15), (0.36, -0.22)]

TILTED = {"kind": "Scheimpflug"}
CENTRE = grid().mean(axis=0)
VIEWS = 15


def named(text):
    """(camera, views) that a rig-view message names: views a tuple, empty when it says
    the camera's images look out of order; None for any other message."""
    m = re.search(r"camera ([0-9]+), views? ([0-9, and]+): ", text)
    if m and "disagrees with the rig's" in text:
        return int(m.group(1)), tuple(int(v) for v in re.findall(r"[0-9]+", m.group(2)))
    m = re.search(r"camera ([0-9]+): .*look out of order", text)
    if m:
        return int(m.group(1)), ()
    return None


def short(text):
    """A message without its figures, for counting."""
    text = re.sub(r"[0-9]+(\.[0-9]+)?", "#", text)
    return text[:150]


def run(call, payload, config):
    """(export, None) or (None, message)."""
    try:
        return call(payload, config), None
    except (RuntimeError, ValueError) as e:
        return None, str(e)


def turned_about_centre(pose, deg, rng):
    """rig_se3_target `pose` turned by `deg` about a random axis through the target's
    centre."""
    rot, t = pose
    axis = rng.normal(size=3)
    turn = rodrigues(axis / np.linalg.norm(axis) * np.radians(deg))
    centre = rot @ CENTRE + t
    return turn @ rot, centre - turn @ rot @ CENTRE


def rig_poses(n, rng, distance=0.7):
    return [random_pose(rng, CENTRE, distance) for _ in range(n)]


# What a camera's image gives in a view: its target corners and, in the joint call, its
# laser pixels.
IMAGE_KEYS = ("cameras", "laser_pixels")


def image_of(view, camera):
    return {key: view["obs"][key][camera] for key in IMAGE_KEYS if key in view["obs"]}


def with_images(payload, camera, images):
    """The payload with camera `camera`'s image of each view replaced by images[view]."""
    views = []
    for view, image in zip(payload["views"], images):
        obs = dict(view["obs"])
        for key, value in image.items():
            obs[key] = list(obs[key])
            obs[key][camera] = value
        views.append({**view, "obs": obs})
    return {**payload, "views": views}


def permuted(payload, camera, order):
    """Camera `camera`'s image k is its image order[k]."""
    images = [image_of(v, camera) for v in payload["views"]]
    return with_images(payload, camera, [images[j] for j in order])


def swapped(payload, camera, i, j):
    order = list(range(len(payload["views"])))
    order[i], order[j] = j, i
    return permuted(payload, camera, order)


def pose_change(export, reference):
    """The largest change of any camera's pose in the rig (degrees, millimetres) between
    two exports of the same rig."""
    worst = (0.0, 0.0)
    for a, b in zip(export["cam_se3_rig"], reference["cam_se3_rig"]):
        (ra, ta), (rb, tb) = rig_synth.from_iso3(a), rig_synth.from_iso3(b)
        worst = (max(worst[0], rig_synth.rotation_error_deg(ra, rb)),
                 max(worst[1], float(np.linalg.norm(ta - tb)) * 1e3))
    return worst


# ---------------------------------------------------------------------------------
# Part 1: valid rigs


def valid_cells():
    cells = []
    for cams in (2, 3, 4, 6):
        for sensor in (None, TILTED):
            for noise in (0.1, 0.5, 1.0):
                cells.append((f"{cams} cams {'tilted' if sensor else 'pinhole'} {noise} px",
                              dict(cams=cams, sensor=sensor, noise=noise)))
    cells += [("3 cams far views 0.5 px", dict(cams=3, noise=0.5, layout="far")),
              ("3 cams corner views 0.5 px", dict(cams=3, noise=0.5, layout="partial")),
              ("2 cams corner views 1 px", dict(cams=2, noise=1.0, layout="partial")),
              ("robot in hand 3 cams 0.5 px", dict(cams=3, noise=0.5, robot="EyeInHand")),
              ("robot to hand 3 cams 0.5 px", dict(cams=3, noise=0.5, robot="EyeToHand")),
              ("joint 2 cams 0.5 px", dict(cams=2, noise=0.5, joint="EyeInHand"))]
    return cells


def valid_run(seed, cams, noise, sensor=None, layout=None, robot=None, joint=None):
    rng = np.random.default_rng(seed + 7000)
    poses = None
    if layout == "far":
        distances = station_distances((0.5, 2.0), VIEWS, rng)
        poses = station_layout("distances", VIEWS, rng, CENTRE, 0.7, distances=distances)
    elif layout == "partial":
        poses = partial_layout(VIEWS, (2, 9), list(zip(Rig(cams).cameras, Rig(cams).cam_se3_rig)), rng, 0.7)
    tilted = sensor is not None
    if joint:
        cell = RigLaserCell(joint, num_cameras=cams, num_views=VIEWS, noise_px=noise, robot_rot_deg=0.05,
                            robot_trans_mm=0.3, seed=seed)
        return run(_lumetra.run_rig_handeye_laserline, cell.payload, joint_config(joint))
    if robot:
        cell = RigCell(robot, num_cameras=cams, num_views=VIEWS, noise_px=noise, robot_rot_deg=0.05,
                       robot_trans_mm=0.3, seed=seed, poses=poses)
        return run(_lumetra.run_rig_handeye, cell.payload, rig_he_config(robot))
    payload, _, _ = make_rig(cams, VIEWS, noise, seed, scheimpflug=tilted, tangential=not tilted, poses=poses)
    if layout == "partial":
        payload = keep_seen(payload, (2, 9))
    return run(_lumetra.run_rig_extrinsics, payload, default_config(sensor=sensor))


def part1(seeds):
    print("Part 1: valid rigs, runs refused (by the rig's view judge / otherwise)")
    messages = collections.Counter()
    for name, kw in valid_cells():
        judged = other = 0
        for seed in range(seeds):
            _, error = valid_run(seed, **kw)
            if error is None:
                continue
            if named(error):
                judged += 1
            else:
                other += 1
            messages[short(error)] += 1
        print(f"  {name:32s} {judged:3d} / {other:3d}  of {seeds}")
    for text, count in messages.most_common():
        print(f"    {count:4d}  {text}")


# ---------------------------------------------------------------------------------
# Parts 2 and 3: the smallest swap and the smallest turn named


def fault_run(kind, deg, seed, cams=2, sensor=None, noise=0.2):
    """The outcome of one stereo (or `cams`) rig with camera 1's views 3 and 7 exchanged
    (their rig poses `deg` apart), or its view 5 seen from a pose `deg` off; with the
    payload without the fault."""
    rng = np.random.default_rng(seed + 9000)
    poses = rig_poses(VIEWS, rng)
    coverage = np.ones((VIEWS, cams), dtype=bool)
    tilted = sensor is not None
    if kind == "swap":
        poses[7] = turned_about_centre(poses[3], deg, rng)
        payload, rig, _ = make_rig(cams, VIEWS, noise, seed, tilted, coverage, not tilted, poses=poses)
        faulty, views = swapped(payload, 1, 3, 7), (3, 7)
    else:
        payload, rig, _ = make_rig(cams, VIEWS, noise, seed, tilted, coverage, not tilted, poses=poses)
        off = list(poses)
        off[5] = turned_about_centre(poses[5], deg, rng)
        other, _, _ = make_rig(cams, VIEWS, noise, seed, tilted, coverage, not tilted, poses=off)
        images = [image_of(v, 1) for v in payload["views"]]
        images[5] = image_of(other["views"][5], 1)
        faulty, views = with_images(payload, 1, images), (5,)
    export, error = run(_lumetra.run_rig_extrinsics, faulty, default_config(sensor=sensor))
    return export, error, payload, views


def fault_part(kind, seeds, angles):
    what = "two of camera 1's views exchanged, their poses A° apart" if kind == "swap" else \
        "camera 1's view 5 seen from a pose A° off"
    print(f"Part {2 if kind == 'swap' else 3}: {what}, 0.2 px, 15 views")
    print("  exactly: camera 1 and the faulty views named; camera: camera 1 named with fewer views; other: another")
    print("  message; returned: a success, with the largest change the fault made to any camera's pose in the rig")
    print("  cell                 A°  exactly  camera  other  returned  worst change (°, mm)")
    for cams, sensor in ((2, None), (3, None), (2, TILTED)):
        label = f"{cams} cams {'tilted' if sensor else 'pinhole'}"
        for deg in angles:
            counts = collections.Counter()
            worst = (0.0, 0.0)
            for seed in range(seeds):
                export, error, payload, views = fault_run(kind, deg, seed, cams, sensor)
                if export is not None:
                    counts["returned"] += 1
                    clean, _ = run(_lumetra.run_rig_extrinsics, payload, default_config(sensor=sensor))
                    rot, mm = pose_change(export, clean)
                    worst = (max(worst[0], rot), max(worst[1], mm))
                    continue
                got = named(error)
                counts["exactly" if got == (1, views) else "camera" if got and got[0] == 1 else "other"] += 1
            print(f"  {label:18s} {deg:6.2f}  {counts['exactly']:7d}  {counts['camera']:6d}  {counts['other']:5d}  "
                  f"{counts['returned']:8d}  {worst[0]:.4f}, {worst[1]:.3f}")


# ---------------------------------------------------------------------------------
# Parts 4 and 5: images out of order, on rigs and on robots


def order_of(kind, n, rng):
    if kind == "permuted":
        return list(rng.permutation(n))
    if kind == "reversed":
        return list(range(n))[::-1]
    if kind == "shifted":
        return list(range(1, n)) + [0]
    i, j = sorted(rng.choice(n, size=2, replace=False))  # a swap
    order = list(range(n))
    order[i], order[j] = j, i
    return order


def expected(kind, order, camera):
    """What the message must name: the camera, and for a swap its two views."""
    if kind == "swap":
        return camera, tuple(k for k in range(len(order)) if order[k] != k)
    return camera, ()


def part4(seeds):
    print("Part 4: images out of order, run_rig_extrinsics, 0.2 px, 15 views: named as expected / runs")
    for cams, camera in ((2, 1), (3, 1), (3, 2), (3, 0)):
        for kind in ("permuted", "reversed", "shifted", "swap"):
            right = 0
            outcomes = collections.Counter()
            for seed in range(seeds):
                rng = np.random.default_rng(seed + 11000)
                payload, _, _ = make_rig(cams, VIEWS, 0.2, seed, coverage=np.ones((VIEWS, cams), dtype=bool))
                order = order_of(kind, VIEWS, rng)
                _, error = run(_lumetra.run_rig_extrinsics, permuted(payload, camera, order), default_config())
                got = named(error) if error else None
                want = expected(kind, order, camera)
                # Out of order on a swap is a fair verdict when the swap leaves too few views in step.
                right += got == want
                outcomes[str(got) if got != want else "ok"] += 1
            extra = ", ".join(f"{k}: {v}" for k, v in outcomes.items() if k != "ok")
            print(f"  {cams} cams, camera {camera} {kind:9s} {right:3d} / {seeds}  {extra}")


def part5(seeds):
    print("Part 5: the same on a robot (15 stations, robot noise 0.05° / 0.3 mm, 0.2 px): named as expected / runs")
    for call in ("rig-in-hand", "rig-to-hand", "joint-in-hand"):
        for kind in ("permuted", "shifted", "swap"):
            right = 0
            outcomes = collections.Counter()
            for seed in range(seeds):
                rng = np.random.default_rng(seed + 13000)
                mode = "EyeInHand" if call.endswith("in-hand") else "EyeToHand"
                if call.startswith("joint"):
                    cell = RigLaserCell(mode, num_cameras=2, num_views=VIEWS, noise_px=0.2, robot_rot_deg=0.05,
                                        robot_trans_mm=0.3, seed=seed, coverage=np.ones((VIEWS, 2), dtype=bool))
                    fn, config = _lumetra.run_rig_handeye_laserline, joint_config(mode)
                else:
                    cell = RigCell(mode, num_cameras=2, num_views=VIEWS, noise_px=0.2, robot_rot_deg=0.05,
                                   robot_trans_mm=0.3, seed=seed, coverage=np.ones((VIEWS, 2), dtype=bool))
                    fn, config = _lumetra.run_rig_handeye, rig_he_config(mode)
                order = order_of(kind, VIEWS, rng)
                _, error = run(fn, permuted(cell.payload, 1, order), config)
                got = named(error) if error else None
                want = expected(kind, order, 1)
                right += got == want
                outcomes[str(got) if got != want else "ok"] += 1
            extra = ", ".join(f"{k}: {v}" for k, v in outcomes.items() if k != "ok")
            print(f"  {call:14s} {kind:9s} {right:3d} / {seeds}  {extra}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--part", type=int, nargs="+", default=[1, 2, 3, 4, 5])
    ap.add_argument("--angles", type=float, nargs="+", default=[0.1, 0.2, 0.35, 0.5, 1.0, 2.0, 5.0])
    args = ap.parse_args()
    if 1 in args.part:
        part1(args.seeds)
    if 2 in args.part:
        fault_part("swap", args.seeds, args.angles)
    if 3 in args.part:
        fault_part("turn", args.seeds, args.angles)
    if 4 in args.part:
        part4(args.seeds)
    if 5 in args.part:
        part5(args.seeds)


if __name__ == "__main__":
    main()
