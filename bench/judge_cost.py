"""Benchmark: what the focal-length judge adds to a calibration, two builds side by side.

Every calibration judges the camera it returns (pipeline/view_spread.hpp). This bench
loads two builds of `_lumetra` into one process, this build and a reference (--base, a
build of the commit to compare with, e.g. the one before the judge), and times the same
calls through both, alternating, on one thread; the fastest of the repeats of each is compared. A third
build may be added (--also, e.g. another branch's build) and is timed alike. The order
of the calls rotates from round to round: a call that follows another library's (or
another build's) starts with caches and a heap as that one left them, which costs it a
few per cent, so no call may always come last.

Cases (each prints its fastest time per build and the ratio to the reference):
  planar100     run_planar_intrinsics, 100 full views of a 9×6 board, Brown–Conrady with
                k3 free, 0.5 px (the bench/planar_intrinsics_opencv.py case), beside
                OpenCV's calibrateCamera on the same points (ratio to it as well);
  real-planar   run_planar_intrinsics on the real corners (--real, 28 views × 408);
  real-handeye  run_single_cam_handeye on them, EyeInHand, the example's configuration;
  rig           run_rig_extrinsics, 3 cameras × 15 views, 0.2 px, intrinsics refined in
                the rig bundle adjustment (each camera judged where it was last refined);
  laser         run_laserline_device, 10 views, 0.3 px (the example's device).
Results are checked to be the same through both builds where the reference returns
one (costs and camera to 1e-9); a difference is printed.

    OMP_NUM_THREADS=1 python3 bench/judge_cost.py --base DIR [--repeats 21] [--also DIR]
        [--cases planar100 rig] [--real DIR]

--real names a folder holding corners.json of a real eye-in-hand set (per station its
pixels and base_se3_gripper, the board's points_m); the real cases are skipped without it.

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.
"""
import argparse
import json
import os
import sys

os.environ.setdefault("OMP_NUM_THREADS", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import numpy as np  # noqa: E402
from timing import load_build  # noqa: E402


def planar100():
    import planar_synth
    target, views = planar_synth.make_scene(num_views=100, seed=11)
    rng = np.random.default_rng(12)
    pixels = [px + rng.normal(0.0, 0.5, px.shape) for _, _, px in views]
    config = planar_synth.default_config(max_iters=100)
    config["init"]["fix_k3"] = False
    config["fix_camera"]["distortion"]["k3"] = False
    payload = planar_synth.to_payload(target, pixels)
    import cv2
    cv2.setNumThreads(1)
    obj = [target.astype(np.float32)] * len(pixels)
    img = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]
    peer = ("OpenCV calibrateCamera", lambda: cv2.calibrateCamera(obj, img, (1280, 720), None, None, flags=0))
    return (lambda m: m.run_planar_intrinsics(payload, config)), peer


def real_payloads(folder):
    data = json.load(open(os.path.join(folder, "corners.json")))
    points = [list(p) for p in data["board"]["points_m"]]
    planar = {"views": [{"obs": {"points_3d": points, "points_2d": v["pixels"]}, "meta": None} for v in data["views"]]}
    handeye = {"views": [{"obs": {"points_3d": points, "points_2d": v["pixels"]},
                          "meta": {"base_se3_gripper": v["base_se3_gripper"]}} for v in data["views"]]}
    return planar, handeye


def real_planar(folder):
    planar, _ = real_payloads(folder)
    return (lambda m: m.run_planar_intrinsics(planar)), None


def real_handeye(folder):
    import handeye_synth
    _, handeye = real_payloads(folder)
    config = handeye_synth.default_config("EyeInHand")
    return (lambda m: m.run_single_cam_handeye(handeye, config)), None


def rig():
    import rig_synth
    payload, _, _ = rig_synth.make_rig(num_cameras=3, num_views=15, noise_px=0.2, seed=3)
    config = rig_synth.default_config(refine_intrinsics=True)
    return (lambda m: m.run_rig_extrinsics(payload, config)), None


def laser():
    import laser_synth
    views, _ = laser_synth.make_device(num_views=10, noise_px=0.3, seed=4)
    config = laser_synth.device_config()
    return (lambda m: m.run_laserline_device(views, config)), None


def summary(result):
    """Numbers a result is compared by across builds: its costs and cameras."""
    out = []

    def walk(value, key=""):
        if isinstance(value, dict):
            for k in sorted(value):
                walk(value[k], k)
        elif isinstance(value, (list, tuple)):
            for item in value:
                walk(item, key)
        elif isinstance(value, float) and key in ("final_cost", "fx", "fy", "cx", "cy"):
            out.append(value)
    walk(result)
    return out


def time_case(name, call, peer, builds, repeats):
    import time
    fns = {label: (lambda m=module: call(m)) for label, module in builds.items()}
    if peer is not None:
        fns[peer[0]] = peer[1]
    results = {}
    for label, fn in fns.items():
        try:
            results[label] = fn()
        except Exception as error:  # a build that refuses the case is reported, not timed
            results[label] = error
    times = {label: [] for label in fns if not isinstance(results[label], Exception)}
    labels = list(times)
    for r in range(repeats):
        # Each call runs in every place of the round in turn: the one after the peer's
        # (or another build's) call starts with its caches and heap as that call left them.
        for label in labels[r % len(labels):] + labels[:r % len(labels)]:
            start = time.perf_counter()
            fns[label]()
            times[label].append(time.perf_counter() - start)
    best = {label: min(values) for label, values in times.items()}
    reference = list(builds)[1]
    line = [f"{name:13s}"]
    for label in fns:
        if label not in best:
            line.append(f"{label} refused ({results[label]})")
            continue
        text = f"{label} {1e3 * best[label]:7.2f} ms"
        if label in builds and label != reference and reference in best:
            text += f" ({best[label] / best[reference]:.3f}× {reference})"
        line.append(text)
    this = list(builds)[0]
    if peer is not None and this in best:
        line.append(f"this/{peer[0].split()[0]} {best[this] / best[peer[0]]:.3f}")
    print("  ".join(line), flush=True)
    for label in builds:
        if label == this or isinstance(results.get(label), Exception) or isinstance(results.get(this), Exception):
            continue
        a, b = summary(results[this]), summary(results[label])
        if len(a) != len(b) or any(abs(x - y) > 1e-9 * max(1.0, abs(y)) for x, y in zip(a, b)):
            print(f"  {name}: the result differs from {label}'s", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("LUMETRA_BUILD_DIR", os.path.join(HERE, "..", "build")))
    parser.add_argument("--base", required=True, help="build directory of the reference commit")
    parser.add_argument("--also", default=None)
    parser.add_argument("--repeats", type=int, default=21)
    parser.add_argument("--real", default=None, help="folder with the real set's corners.json")
    parser.add_argument("--cases", nargs="*", default=["planar100", "real-planar", "real-handeye", "rig", "laser"])
    args = parser.parse_args()

    builds = {"this": load_build(args.build), "base": load_build(args.base)}
    if args.also:
        builds["also"] = load_build(args.also)
    makers = {"planar100": planar100, "real-planar": lambda: real_planar(args.real),
              "real-handeye": lambda: real_handeye(args.real), "rig": rig, "laser": laser}
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')}, load {os.getloadavg()[0]:.1f}, "
          f"fastest of {args.repeats}", flush=True)
    for name in args.cases:
        if name.startswith("real") and not (args.real and os.path.isdir(args.real)):
            print(f"{name}: no real data given (--real)")
            continue
        call, peer = makers[name]()
        time_case(name, call, peer, builds, args.repeats)


if __name__ == "__main__":
    main()
