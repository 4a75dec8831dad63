"""How well run_scheimpflug_intrinsics determines the sensor tilt itself.

The camera of scheimpflug_synth (tilt_x 0.1, tilt_y -0.05 rad, fx ≈ 800, Brown–Conrady
k1 and k2) sees a 9×6 target from 20 views with 0.3 px of noise. Over several scenes
and several noise draws per scene it calibrates from scratch with the default
configuration, and OpenCV's tilted model (k3–k6, p1, p2 and s1–s4 fixed, so that the
models match) on the same pixels, and reports for each: the spread of the errors of
the tilts, the principal point, the focal lengths and the two combinations
cy − fy·tilt_x and cx + fx·tilt_y that a small tilt leaves almost unchanged; how
strongly the tilt errors go with the principal-point errors (correlation and slope);
and the spread of the tilts over noise draws alone (within a scene).

OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.

    LUMETRA_BUILD_DIR=build python3 bench/scheimpflug_tilt_spread.py [--scenes 10] [--draws 6]
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
if os.environ.get("LUMETRA_BUILD_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["LUMETRA_BUILD_DIR"]))

import _lumetra  # noqa: E402
from planar_synth import to_payload  # noqa: E402
from scheimpflug_intrinsics_opencv import TRUTH_VALUES, lumetra_values, run_opencv  # noqa: E402
from scheimpflug_synth import make_scene, noisy  # noqa: E402

NAMES = ("tilt_x", "tilt_y", "cx", "cy", "fx", "fy", "cy-fy*tilt_x", "cx+fx*tilt_y")


def report(label, scene_of, errors):
    print(f"\n{label}: {len(scene_of)} calibrations")
    print(f"  {'':14}{'mean':>10}{'sd':>10}{'median|e|':>11}{'max|e|':>10}")
    for n in NAMES:
        e = errors[n]
        print(f"  {n:14}{e.mean():10.5f}{e.std(ddof=1):10.5f}{np.median(np.abs(e)):11.5f}{np.abs(e).max():10.5f}")
    for tilt, centre in (("tilt_x", "cy"), ("tilt_y", "cx")):
        r = np.corrcoef(errors[tilt], errors[centre])[0, 1]
        slope = np.polyfit(errors[tilt], errors[centre], 1)[0]
        within = np.sqrt(np.mean([np.var(errors[tilt][scene_of == s], ddof=1) for s in np.unique(scene_of)]))
        print(f"  {tilt} error against {centre} error: correlation {r:+.3f}, slope {slope:.0f} px/rad; "
              f"{tilt} sd over noise draws alone {within:.5f} rad")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenes", type=int, default=10)
    ap.add_argument("--draws", type=int, default=6)
    ap.add_argument("--views", type=int, default=20)
    ap.add_argument("--noise", type=float, default=0.3)
    args = ap.parse_args()

    scene_of = []
    errors = {"lumetra": {n: [] for n in NAMES}, "opencv": {n: [] for n in NAMES}}
    for s in range(args.scenes):
        target, views = make_scene(num_views=args.views, seed=2000 + s)
        for d in range(args.draws):
            pixels = noisy(views, args.noise, seed=7000 + 100 * s + d)
            values = {"lumetra": lumetra_values(_lumetra.run_scheimpflug_intrinsics(to_payload(target, pixels)))[0],
                      "opencv": run_opencv(target, pixels)[0]}
            for who, v in values.items():
                for n in NAMES:
                    errors[who][n].append(v[n] - TRUTH_VALUES[n])
            scene_of.append(s)
    scene_of = np.array(scene_of)
    print(f"{args.views} views, {args.noise} px noise, {args.scenes} scenes × {args.draws} noise draws")
    for who in ("lumetra", "opencv"):
        report(who, scene_of, {n: np.array(v) for n, v in errors[who].items()})


if __name__ == "__main__":
    main()
