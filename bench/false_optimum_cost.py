"""Benchmark: what a call pays where the false-optimum test fires, against the same call
on a build without the restart (one refinement of the same data).

Runs whose result on the reference build (--before, a build without the restart, such
as e19cbe4) shows a false optimum by the test's statistic (bench/false_optimum_detector.py),
its floor on the misfit's size left out (so that the unfit rows show what it saves),
are timed on every build, calls alternated, the fastest of --repeats each. Cases:

  barrel    bench/false_optima.py's strong-barrel views (4–20 views turned 4–25° about
            the optical axis or about a direction turned 25° from it), exact and at
            0.3 and 1 px: the test fires on a false optimum, and the restart returns
            the camera the pixels fix
  unfit     data the model cannot fit, where the test fires needlessly: the fisheye-like
            rational lens calibrated in brown_conrady5 (views turned 15–25° about a
            turned board, exact and 0.3 px), and the real corners of
            ../shared/data/handeye_real_28 with no distortion model

Per case group it prints, for each build, the median and largest ratio of its call
time to the reference build's, and how many runs stay within 3 times. The thread count
is the process's: run it with OMP_NUM_THREADS=1 and OMP_NUM_THREADS=2.

    OMP_NUM_THREADS=1 LUMETRA_BUILD_DIR=build .venv/bin/python bench/false_optimum_cost.py \\
        --before /path/to/build-without-the-restart [--builds other=/path/to/build] [--runs 3] [--detail]
"""
import argparse
import json
import math
import os
import statistics
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import false_optima as fo  # noqa: E402
import false_optimum_detector as fd  # noqa: E402
import numpy as np  # noqa: E402


def payload_of(target, pixels):
    return {"views": [{"obs": {"points_3d": target.tolist(), "points_2d": p.tolist()}, "meta": None} for p in pixels]}


def barrel_cases(runs):
    for n, cone, axis, _, _, target, px in fo.barrel_runs(runs):
        turn = "4–7°" if cone < 10 else "15–25°"
        about = "facing" if axis == 0 else "about a turned board"
        yield f"barrel {n} views turned {turn} {about}", payload_of(target, px), fo.lumetra_config("brown_conrady5")


def unfit_cases(runs):
    target = fo.grid(*fo.BOARD)
    for n in (4, 8, 20):
        for cone in (15, 25):
            for noise in (0.0, 0.3):
                for seed in range(runs):
                    _, views = fo.draw_scene("fisheye", n, cone, 25, seed, target)
                    rng = np.random.default_rng(seed + 7777)
                    px = [p + rng.normal(0.0, noise, p.shape) if noise else p for _, _, p in views]
                    yield f"unfit: fisheye in brown_conrady5, {n} views", payload_of(target, px), fo.lumetra_config(
                        "brown_conrady5")
    if os.path.exists(fd.REAL):
        data = json.load(open(fd.REAL))
        points = [list(p) for p in data["board"]["points_m"]]
        payload = {"views": [{"obs": {"points_3d": points, "points_2d": v["pixels"]}, "meta": None}
                             for v in data["views"]]}
        yield "unfit: real 28 views, model none", payload, fo.lumetra_config("none")


def timed(modules, payload, config, repeats):
    best = {name: math.inf for name in modules}
    for _ in range(repeats):
        for name, module in modules.items():
            t0 = time.perf_counter()
            try:
                module.run_planar_intrinsics(payload, config)
            except (RuntimeError, ValueError):
                pass
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True, help="a build without the restart: the reference")
    ap.add_argument("--builds", nargs="*", default=[], help="more builds as name=dir")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--detail", action="store_true")
    args = ap.parse_args()
    modules = {"before": fd.load(args.before), "branch": fd.load(os.environ.get("LUMETRA_BUILD_DIR", "build"))}
    for spec in args.builds:
        name, path = spec.split("=", 1)
        modules[name] = fd.load(path)
    names = [n for n in modules if n != "before"]
    groups = {}
    cases = list(barrel_cases(args.runs)) + list(unfit_cases(args.runs))
    for group, payload, config in cases:
        try:
            before = modules["before"].run_planar_intrinsics(payload, config)
        except (RuntimeError, ValueError):
            continue
        if not fd.fires(fd.statistic(before, payload), misfit_floor=False):
            continue
        t = timed(modules, payload, config, args.repeats)
        ratios = {n: t[n] / t["before"] for n in names}
        groups.setdefault(group, []).append(ratios)
        if args.detail:
            print(f"  {group}: before {1e3 * t['before']:.1f} ms " +
                  " ".join(f"{n} {1e3 * t[n]:.1f} ms (x{ratios[n]:.2f})" for n in names), flush=True)
    print(f"threads: OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}")
    print(f"{'group':44}{'runs':>5} | " + " | ".join(f"{n:>8} med   max  <=3x" for n in names))
    for group, rows in groups.items():
        line = f"{group:44}{len(rows):>5} | "
        parts = []
        for n in names:
            r = sorted(row[n] for row in rows)
            parts.append(f"{n:>8} {statistics.median(r):5.2f} {r[-1]:5.2f} {sum(x <= 3.0 for x in r):>3}")
        print(line + " | ".join(parts), flush=True)


if __name__ == "__main__":
    main()
