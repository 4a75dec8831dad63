"""Benchmark: every calibration's wall time with all cores against one thread, in one
process.

The worker pool must never make a call slower than one thread, on an idle or a busy
machine. Each call below runs in turn with the process's affinity at one core and at
every allowed core (the pool reads the affinity at every parallel loop), alternating
which comes first, so that both see the same machine; the table gives the median of
each and their ratio (above 1: the pool made the call slower). The calls are the
examples' synthetic cells, 0.2–0.3 px of pixel noise: planar cameras of 10–150 views,
tilted cameras of 20 and 60 views, rigs of 2 and 3 cameras (pinhole and tilted), the
three hand-eye calibrations in both mountings and the laser devices.

    LUMETRA_BUILD_DIR=build python3 bench/thread_ratio.py [--repeats 9] [--busy 0]

--busy N starts N busy processes for the run (a loaded machine) and stops them after.
"""
import argparse
import multiprocessing
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import _lumetra  # noqa: E402
import planar_synth  # noqa: E402
import scheimpflug_synth  # noqa: E402
from handeye_synth import Stations  # noqa: E402
from handeye_synth import default_config as single_config  # noqa: E402
from laser_synth import make_device  # noqa: E402
from rig_handeye_synth import RigCell  # noqa: E402
from rig_handeye_synth import default_config as rig_handeye_config  # noqa: E402
from rig_laser_synth import RigLaserCell, joint_config  # noqa: E402
from rig_synth import default_config as rig_config  # noqa: E402
from rig_synth import make_rig  # noqa: E402


def cases():
    """(label, function, payload, config) of every call measured."""
    out = []
    for n in (10, 20, 50, 150):
        out.append((f"planar, {n} views", _lumetra.run_planar_intrinsics, planar_synth.noisy_dataset(n, 0.3, n),
                    planar_synth.default_config()))
    for n in (20, 60):
        target, views = scheimpflug_synth.make_scene(n, n)
        payload = planar_synth.to_payload(target, scheimpflug_synth.noisy(views, 0.3, n))
        out.append((f"tilted camera, {n} views", _lumetra.run_scheimpflug_intrinsics, payload,
                    scheimpflug_synth.default_config()))
    for cams, views, tilted in ((2, 15, False), (3, 20, False), (2, 15, True)):
        payload, _, _ = make_rig(cams, views, 0.2, cams + views, tilted, None, not tilted)
        sensor = {"kind": "Scheimpflug"} if tilted else None
        out.append((f"rig of {cams}{', tilted' if tilted else ''}, {views} views", _lumetra.run_rig_extrinsics,
                    payload, rig_config(sensor=sensor)))
    for mode in ("EyeInHand", "EyeToHand"):
        stations = Stations(mode=mode, num_views=15, noise_px=0.3, robot_rot_deg=0.1, robot_trans_mm=0.5, seed=3)
        out.append((f"hand-eye, {mode}, 15 stations", _lumetra.run_single_cam_handeye, stations.payload(),
                    single_config(mode)))
        cell = RigCell(mode, num_cameras=3, num_views=15, noise_px=0.2, robot_rot_deg=0.1, robot_trans_mm=0.5, seed=3)
        out.append((f"rig hand-eye, {mode}, 3 cameras", _lumetra.run_rig_handeye, cell.payload,
                    rig_handeye_config(mode)))
        joint = RigLaserCell(mode, num_cameras=2, num_views=12, noise_px=0.2, robot_rot_deg=0.1, robot_trans_mm=0.5,
                             seed=3)
        out.append((f"rig hand-eye with lasers, {mode}", _lumetra.run_rig_handeye_laserline, joint.payload,
                    joint_config(mode)))
    views, _ = make_device(12, 0.2, seed=3)
    out.append(("laser-line device, 12 views", _lumetra.run_laserline_device, views, None))
    return out


def busy():
    while True:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=9, help="calls of each kind per case")
    parser.add_argument("--busy", type=int, default=0, help="busy processes during the run")
    args = parser.parse_args()
    every = os.sched_getaffinity(0)
    one = {min(every)}
    loaders = [multiprocessing.Process(target=busy, daemon=True) for _ in range(args.busy)]
    for p in loaders:
        p.start()
    try:
        print(f"lumetra {_lumetra.library_version()}, {len(every)} CPUs, {args.busy} busy processes; "
              "median wall times, ratio > 1 means all cores were slower than one thread")
        print(f"{'call':40s} {'one thread':>11s} {'all cores':>11s} {'ratio':>6s}")
        for label, fn, payload, config in cases():
            fn(payload, config)
            times = {"one": [], "all": []}
            for r in range(args.repeats):
                order = (("one", one), ("all", every)) if r % 2 == 0 else (("all", every), ("one", one))
                for name, cores in order:
                    os.sched_setaffinity(0, cores)
                    t = time.perf_counter()
                    fn(payload, config)
                    times[name].append(time.perf_counter() - t)
            os.sched_setaffinity(0, every)
            t1, tn = statistics.median(times["one"]) * 1e3, statistics.median(times["all"]) * 1e3
            print(f"{label:40s} {t1:8.2f} ms {tn:8.2f} ms {tn / t1:6.2f}", flush=True)
    finally:
        for p in loaders:
            p.terminate()


if __name__ == "__main__":
    main()
