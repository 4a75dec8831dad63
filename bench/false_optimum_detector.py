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

The second test, the perspective misfit (src/optim/problems/misfit.hpp), asks how much of
each view's misfit a homography of its normalised image takes up beyond its pose: one
Gauss–Newton step on the eight entries of H = I + E (the camera held) takes up
gain_v = gᵀN⁻¹g of the view's Σ w·|r|², noise two rows' worth (2σ²). Summed over the
views (the view of the largest gain left out of eight or more), the gain beyond the
noise's, at least 2.5 standard deviations of that (a χ² over two degrees of freedom a
view), must stand for 0.1 px or 8 % of the residuals. The calibration starts again
where the first test fires under noise (ratio 0.8–0.99), or fires and the second does
too. This script recomputes the second test from each result's camera and projected
pixels (undistorted by Newton steps; Brown–Conrady, rational and no distortion).

Real corners (`real`): besides the robot's set, the stereo pair of
../shared/data/stereo_pairs_13 (each camera, and subsets of 4–5 views).

For each group it prints the number of results, the ratio's min / median / max, the
median RMS error, the largest misfit, the largest perspective misfit beyond the noise
(px), how many the first test fires on, and how many would start again. Run with the
build under test as LUMETRA_BUILD_DIR:

    LUMETRA_BUILD_DIR=build .venv/bin/python bench/false_optimum_detector.py \\
        --reference /path/to/build-without-the-restart [--runs 10]
"""
import argparse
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
from timing import load_build  # noqa: E402

RATIO = 0.8
NOISY_RATIO = 0.99
MISFIT_PX = 0.2
FLOOR_PX = 1e-2
MISFIT_FLOOR_PX = 0.03
MIN_PAIRS = 20
PERSPECTIVE_SIGMAS = 2.5
PERSPECTIVE_PX = 0.1
PERSPECTIVE_SHARE = 0.08
PERSPECTIVE_LEAVE_OUT = 8
REAL = os.path.join(HERE, "..", "..", "shared", "data", "handeye_real_28", "corners.json")
STEREO = os.path.join(HERE, "..", "..", "shared", "data", "stereo_pairs_13", "corners.json")


def statistic(cal, payload):
    """(ratio, rms px, pairs, misfit px, perspective sums) of a result, weights from the
    payload."""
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
    return (diff / power if power > 0 else 1.0), math.sqrt(squares / max(count, 1)), pairs, misfit, perspective(
        cal, weights)


def smooth_fires(stat):
    """Whether the first test fires."""
    ratio, rms, pairs, misfit = stat[:4]
    if misfit < MISFIT_FLOOR_PX:
        return False
    return pairs >= MIN_PAIRS and rms >= FLOOR_PX and (ratio < RATIO or (ratio < NOISY_RATIO and misfit >= MISFIT_PX))


def fires(stat):
    """Whether the library starts again: the first test under noise, or both tests."""
    if not smooth_fires(stat):
        return False
    return stat[0] >= RATIO or perspective_fires(stat[4])


def camera_parts(camera):
    """(intrinsics, distortion) of a calibration's camera record in either of its forms."""
    if "intrinsics" in camera:
        return camera["intrinsics"], camera["distortion"]
    return camera["k"], camera["dist"]


def pixel_of(camera, n):
    """Pixels of normalised points n (N × 2) through the camera."""
    k, d = camera_parts(camera)
    g = lambda name: d.get(name, 0.0)  # noqa: E731
    x, y = n[:, 0], n[:, 1]
    r2 = x * x + y * y
    radial = (1 + g("k1") * r2 + g("k2") * r2 ** 2 + g("k3") * r2 ** 3) / (
        1 + g("k4") * r2 + g("k5") * r2 ** 2 + g("k6") * r2 ** 3)
    xd = x * radial + 2 * g("p1") * x * y + g("p2") * (r2 + 2 * x * x)
    yd = y * radial + g("p1") * (r2 + 2 * y * y) + 2 * g("p2") * x * y
    return np.stack([k["fx"] * xd + k.get("skew", 0.0) * yd + k["cx"], k["fy"] * yd + k["cy"]], 1)


def pixel_jacobian(camera, n, step=1e-7):
    at = pixel_of(camera, n)
    out = np.empty((len(n), 2, 2))
    for j in range(2):
        moved = n.copy()
        moved[:, j] += step
        out[:, :, j] = (pixel_of(camera, moved) - at) / step
    return out


def normalised_of(camera, pixels):
    """The normalised points the camera images at `pixels` (Newton steps)."""
    k = camera_parts(camera)[0]
    y = (pixels[:, 1] - k["cy"]) / k["fy"]
    n = np.stack([(pixels[:, 0] - k["cx"] - k.get("skew", 0.0) * y) / k["fx"], y], 1)
    for _ in range(20):
        step = np.linalg.solve(pixel_jacobian(camera, n), (pixel_of(camera, n) - pixels)[:, :, None])[:, :, 0]
        n = n - step
    return n


def perspective(cal, weights):
    """Per view (gain, Σ w·|r|², Σ w, rows): the second test's sums."""
    camera = cal["params"]["camera"] if "params" in cal else cal["camera"]
    by_view = {}
    for f in cal["per_feature_residuals"]["target"]:
        w = weights.get((f["pose"], f["feature"]), 1.0)
        if f["projected_px"] is None or not w > 0:
            continue
        by_view.setdefault(f["pose"], []).append((f["projected_px"], f["observed_px"], w))
    views = []
    for pts in by_view.values():
        projected = np.array([p[0] for p in pts])
        r = projected - np.array([p[1] for p in pts])
        w = np.array([p[2] for p in pts])
        n = normalised_of(camera, projected)
        x, y = n[:, 0], n[:, 1]
        zero, one = np.zeros_like(x), np.ones_like(x)
        by_e = np.stack([np.stack([x, y, one, zero, zero, zero, -x * x, -x * y], 1),
                         np.stack([zero, zero, zero, x, y, one, -x * y, -y * y], 1)], 1)
        j = np.einsum("nij,njk->nik", pixel_jacobian(camera, n), by_e)
        normal = np.einsum("n,nik,nil->kl", w, j, j)
        gradient = np.einsum("n,nik,ni->k", w, j, r)
        if len(pts) < 5:
            continue
        gain = float(gradient @ np.linalg.solve(normal, gradient))
        cost = float((w[:, None] * r * r).sum())
        views.append((min(gain, cost), cost, float(w.sum()), 2 * len(pts)))
    return views


def perspective_fires(views):
    """The second test on perspective()'s sums."""
    if len(views) >= PERSPECTIVE_LEAVE_OUT:
        worst = max(range(len(views)), key=lambda v: views[v][0])
        views = [v for i, v in enumerate(views) if i != worst]
    if not views:
        return False
    gain = sum(v[0] for v in views)
    cost = sum(v[1] for v in views)
    scatter = sum(v[1] - v[0] for v in views) / sum(v[3] - 8 for v in views)
    noise = 2 * len(views) * scatter
    if noise <= 0:
        return gain > 0
    excess = max(gain - noise, 0.0)
    sigmas = (gain / noise - 1.0) * math.sqrt(len(views))
    return sigmas >= PERSPECTIVE_SIGMAS and (
        math.sqrt(excess / sum(v[2] for v in views)) >= PERSPECTIVE_PX or excess / cost >= PERSPECTIVE_SHARE)


def perspective_excess(views):
    """(px, share of the residuals) of the perspective misfit beyond the noise."""
    if len(views) >= PERSPECTIVE_LEAVE_OUT:
        worst = max(range(len(views)), key=lambda v: views[v][0])
        views = [v for i, v in enumerate(views) if i != worst]
    scatter = sum(v[1] - v[0] for v in views) / max(sum(v[3] - 8 for v in views), 1)
    excess = max(sum(v[0] for v in views) - 2 * len(views) * scatter, 0.0)
    return (math.sqrt(excess / max(sum(v[2] for v in views), 1e-300)),
            excess / max(sum(v[1] for v in views), 1e-300))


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
    if os.path.exists(STEREO):
        stereo = json.load(open(STEREO))
        board = [list(p) for p in stereo["board"]["points_m"]]
        for side in ("left", "right"):
            views = [{"obs": {"points_3d": board, "points_2d": v["pixels"]}, "meta": None} for v in stereo[side]]
            for model in ("brown_conrady5", "rational8"):
                yield f"real stereo pair, 13 views {model}", {"views": views}, planar_config(model), "planar"
            for start in range(3):
                yield "real stereo pair, 4–5 views", {"views": views[start::3]}, planar_config(), "planar"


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
    build = load_build(os.environ.get("LUMETRA_BUILD_DIR", "build"))
    reference = load_build(args.reference)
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

    # Of the results the first test fires on: the perspective misfit's share of the
    # residuals, and of the smooth misfit's power ((persp px / misfit px)²).
    print(f"{'group':48}{'n':>5}{'min':>8}{'median':>8}{'max':>8}{'rms px med':>11}{'misfit px max':>14}"
          f"{'persp px max':>13}{'share':>7}{'of smooth':>10}{'first':>7}{'fires':>7}")
    for name, stats in groups.items():
        ratios = [s[0] for s in stats]
        fired = [perspective_excess(s[4]) + (s[3],) for s in stats if smooth_fires(s)]
        share = max((f[1] for f in fired), default=math.nan)
        of_smooth = max(((f[0] / f[2]) ** 2 for f in fired if f[2] > 0), default=math.nan)
        print(f"{name:48}{len(stats):>5}{min(ratios):>8.3f}{statistics.median(ratios):>8.3f}{max(ratios):>8.3f}"
              f"{statistics.median(s[1] for s in stats):>11.3g}{max(s[3] for s in stats):>14.3g}"
              f"{max(perspective_excess(s[4])[0] for s in stats):>13.3g}{share:>7.3f}{of_smooth:>10.3f}"
              f"{sum(smooth_fires(s) for s in stats):>7}{sum(fires(s) for s in stats):>7}")


if __name__ == "__main__":
    main()
