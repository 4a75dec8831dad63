"""Benchmark: how far the false-optimum test's statistic keeps sound data from false
optima.

The statistic (src/optim/problems/misfit.hpp) reads a result's per-feature residuals:
per view, the points sorted along the target's rows and along its columns, each paired
with the next where that one lies within 1.5 median steps, and

    ratio = Σ |√w_a·r_a − √w_b·r_b|² / Σ (w_a·|r_a|² + w_b·|r_b|²)

over the pairs of every view: about 1 for noise, near 0 for a smooth misfit, and the
misfit's size √(Σ r_a·r_b / pairs) (unweighted, px). The calibration starts again where
there are at least 20 pairs, the RMS error is at least 0.01 px, the misfit at least
0.03 px, and ratio < 0.8 or (ratio < 0.99 and misfit ≥ 0.2 px) (src/pipeline/false_optimum.hpp, which reads at
most about 2000 points of every k-th view; this script reads all). It recomputes the
statistic from `per_feature_residuals` on:

  sound     the examples' camera (fx 800, 9 × 6 board, 20 random views) at 0–2 px; the
            same with point weights 0.2–5 (noise σ/√w); the wide lens (fx 500) fitted
            in brown_conrady5 and rational8 at 0.3 and 1 px; views that see part of a
            large board (examples/partial_synth.py) at 0, 0.3 and 1 px; the real
            corners of ../shared/data/handeye_real_28 (planar call on all 28 views and
            on subsets, brown_conrady5 and rational8, and the hand-eye call)
  unfit     data the model cannot fit: the fisheye-like rational lens fitted with
            brown_conrady5, the real corners with no distortion model
  false     the false optima that a build without the restart (--reference) returns on
            bench/false_optima.py's barrel views (4–20 views turned 4–25°) at 0–1 px:
            fx more than 10 % off where OpenCV started at the true camera is within 5 %

For each group it prints the number of results, the ratio's min / median / max, the
median RMS error, the largest misfit and how many would start again. Run with the build under test as LUMETRA_BUILD_DIR:

    LUMETRA_BUILD_DIR=build .venv/bin/python bench/false_optimum_detector.py \\
        --reference /path/to/build-without-the-restart [--runs 10]
"""
import argparse
import glob
import importlib.util
import json
import math
import os
import statistics
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import false_optima as fo  # noqa: E402
import handeye_synth  # noqa: E402
import partial_synth  # noqa: E402
import planar_synth as ps  # noqa: E402

RATIO = 0.8
NOISY_RATIO = 0.99
MISFIT_PX = 0.2
FLOOR_PX = 1e-2
MISFIT_FLOOR_PX = 0.03
MIN_PAIRS = 20
REAL = os.path.join(HERE, "..", "..", "shared", "data", "handeye_real_28", "corners.json")


def load(path):
    so = glob.glob(os.path.join(path, "_lumetra.cpython*.so"))[0]
    spec = importlib.util.spec_from_file_location("_lumetra", so)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules.pop("_lumetra", None)
    return module


def statistic(cal, payload):
    """(ratio, rms px, pairs) of a result, weights from the payload."""
    weights = {}
    for v, view in enumerate(payload["views"]):
        w = view["obs"].get("weights") or []
        for k, value in enumerate(w):
            weights[(v, k)] = value
    by_view = {}
    squares = count = 0
    for f in cal["per_feature_residuals"]["target"]:
        w = weights.get((f["pose"], f["feature"]), 1.0)
        if f["projected_px"] is None or not w > 0:
            continue
        r = np.subtract(f["projected_px"], f["observed_px"])
        squares += r @ r
        count += 1
        by_view.setdefault(f["pose"], []).append((f["target_xyz_m"][0], f["target_xyz_m"][1], math.sqrt(w) * r, r))
    diff = power = cross = 0.0
    pairs = 0
    for pts in by_view.values():
        for major, minor in ((1, 0), (0, 1)):
            s = sorted(pts, key=lambda p: (p[major], p[minor]))
            steps = [math.hypot(a[0] - b[0], a[1] - b[1]) for a, b in zip(s, s[1:])]
            if not steps:
                continue
            limit = 1.5 * sorted(steps)[len(steps) // 2]
            for (a, b), d in zip(zip(s, s[1:]), steps):
                if d <= limit:
                    diff += (a[2] - b[2]) @ (a[2] - b[2])
                    power += a[2] @ a[2] + b[2] @ b[2]
                    cross += a[3] @ b[3]
                    pairs += 1
    misfit = math.sqrt(max(cross, 0.0) / max(pairs, 1))
    return (diff / power if power > 0 else 1.0), math.sqrt(squares / max(count, 1)), pairs, misfit


def fires(stat, misfit_floor=True):
    """Whether the library's test starts again; without `misfit_floor`, as it did before
    it ignored a smooth misfit below MISFIT_FLOOR_PX."""
    ratio, rms, pairs, misfit = stat
    if misfit_floor and misfit < MISFIT_FLOOR_PX:
        return False
    return pairs >= MIN_PAIRS and rms >= FLOOR_PX and (ratio < RATIO or (ratio < NOISY_RATIO and misfit >= MISFIT_PX))


def planar_config(model="brown_conrady5"):
    return fo.lumetra_config(model)


def sound_cases(runs):
    for noise in (0.0, 0.1, 0.3, 1.0, 2.0):
        for seed in range(runs):
            target, views = ps.make_scene(20, seed)
            rng = np.random.default_rng(seed + 99)
            px = [p + rng.normal(0, noise, p.shape) for _, _, p in views]
            yield f"examples camera {noise} px", ps.to_payload(target, px), planar_config()
    for noise in (0.3, 1.0):
        for seed in range(runs):
            target, views = ps.make_scene(20, seed)
            rng = np.random.default_rng(seed + 98)
            payload = ps.to_payload(target, [p for _, _, p in views])
            for view in payload["views"]:
                n = len(view["obs"]["points_2d"])
                w = rng.uniform(0.2, 5.0, n)
                p = np.array(view["obs"]["points_2d"]) + rng.normal(0, noise, (n, 2)) / np.sqrt(w)[:, None]
                view["obs"]["points_2d"] = p.tolist()
                view["obs"]["weights"] = w.tolist()
            yield f"examples camera, weights, {noise} px", payload, planar_config()
    for model in ("brown_conrady5", "rational8"):
        for noise in (0.3, 1.0):
            for seed in range(runs):
                target, views = ps.make_wide_scene(24, seed)
                rng = np.random.default_rng(seed + 97)
                px = [p + rng.normal(0, noise, p.shape) for _, _, p in views]
                yield f"wide lens {model} {noise} px", ps.to_payload(target, px), planar_config(model)
    for noise in (0.0, 0.3, 1.0):
        for seed in range(runs):
            views = partial_synth.planar_views(10, seed)
            px = partial_synth.noisy([v.pixels for v in views], noise, seed)
            yield f"partial views {noise} px", partial_synth.planar_payload(views, px), planar_config()
    for lens in ("barrel", "fisheye"):
        for noise in (0.0, 0.3, 1.0):
            for seed in range(runs):
                target = fo.grid(*fo.BOARD)
                _, views = fo.draw_scene(lens, 20, 25, 25, seed, target)
                rng = np.random.default_rng(seed + 96)
                px = [p + rng.normal(0, noise, p.shape) if noise else p for _, _, p in views]
                yield f"{lens} 20 views 25°/25° {noise} px", ps.to_payload(target, px), planar_config(
                    fo.LENSES[lens][1])


def real_cases():
    data = json.load(open(REAL))
    points = [list(p) for p in data["board"]["points_m"]]
    pl = {"views": [{"obs": {"points_3d": points, "points_2d": v["pixels"]}, "meta": None} for v in data["views"]]}
    he = {"views": [{"obs": {"points_3d": points, "points_2d": v["pixels"]},
                     "meta": {"base_se3_gripper": v["base_se3_gripper"]}} for v in data["views"]]}
    for model in ("brown_conrady5", "rational8"):
        yield f"real 28 views {model}", pl, planar_config(model), "planar"
    for step, start in ((2, 0), (2, 1), (4, 0), (4, 2), (7, 3)):
        sub = {"views": pl["views"][start::step]}
        yield "real subsets (4–14 views)", sub, planar_config(), "planar"
    yield "real hand-eye", he, handeye_synth.default_config("EyeInHand"), "handeye"
    yield "unfit: real 28 views, model none", pl, planar_config("none"), "planar"


def false_cases(reference, runs):
    for n, _, _, noise, cam, target, px in fo.barrel_runs(runs):
        payload = ps.to_payload(target, px)
        try:
            cal = reference.run_planar_intrinsics(payload, planar_config())
        except RuntimeError:
            continue
        if fo.fx_err(cal["params"]["camera"]["intrinsics"]["fx"], cam["fx"]) <= 10.0:
            continue
        obj = [target.astype(np.float32)] * n
        img = [p.astype(np.float32).reshape(-1, 1, 2) for p in px]
        if fo.opencv(obj, img, cam, fo.LENSES["barrel"][2], True)[0] > 5.0:
            continue
        yield f"false optima {noise} px", cal, payload


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reference", required=True,
                    help="build directory of a commit without the restart, whose false optima are read")
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()
    build = load(os.environ.get("LUMETRA_BUILD_DIR", "build"))
    reference = load(args.reference)
    groups = {}

    def add(name, stat):
        groups.setdefault(name, []).append(stat)

    for name, payload, config in sound_cases(args.runs):
        try:
            add(name, statistic(build.run_planar_intrinsics(payload, config), payload))
        except RuntimeError:
            pass
    for lens, model in (("fisheye", "brown_conrady5"),):
        target = fo.grid(*fo.BOARD)
        for seed in range(args.runs):
            _, views = fo.draw_scene(lens, 20, 25, 25, seed, target)
            payload = ps.to_payload(target, [p for _, _, p in views])
            try:
                add("unfit: fisheye lens in brown_conrady5, exact", statistic(
                    build.run_planar_intrinsics(payload, planar_config(model)), payload))
            except RuntimeError:
                pass
    for name, payload, config, kind in real_cases():
        call = build.run_planar_intrinsics if kind == "planar" else build.run_single_cam_handeye
        add(name, statistic(call(payload, config), payload))
    for name, cal, payload in false_cases(reference, max(1, args.runs)):
        add(name, statistic(cal, payload))

    print(f"{'group':48}{'n':>5}{'min':>8}{'median':>8}{'max':>8}{'rms px med':>11}{'misfit px max':>14}{'fires':>7}")
    for name, stats in groups.items():
        ratios = [s[0] for s in stats]
        print(f"{name:48}{len(stats):>5}{min(ratios):>8.3f}{statistics.median(ratios):>8.3f}{max(ratios):>8.3f}"
              f"{statistics.median(s[1] for s in stats):>11.3g}{max(s[3] for s in stats):>14.3g}"
              f"{sum(fires(s) for s in stats):>7}")


if __name__ == "__main__":
    main()
