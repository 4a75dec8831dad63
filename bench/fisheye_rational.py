"""Benchmark: a fisheye-like lens in the rational model, beside OpenCV, one thread.

The lens: fx = fy = 500 on 1280 × 960 (principal point within 10 px of the centre,
drawn per run), rational k1 0.52, k2 0.03, k4 0.85, k5 0.12, k6 0.0015, the rest 0.
Views: a whole 11 × 8 board of 30 mm whose centre lies 0.4–0.9 m away, every point
inside the image, the normals spread uniformly over a cone of `cone` degrees about the
optical axis (axis 0) or about a direction turned 25° from it (axis 25, --axes); a
view is drawn again until the lens images all its points monotonically (the slope of
its radius map above --min-slope). Two kinds of scene (--scenes):
  anywhere  each view rolled anywhere about its normal, its centre on the ray of a pixel
            drawn anywhere in the image (the lens undone), so that boards reach the
            corners of the field;
  centred   each view rolled by up to ±30°, its centre on the ray of a drawn pixel's
            normalised coordinates without undoing the lens, which lands boards nearer
            the middle (the scenes this bench drew first).
Pixels are exact or carry Gaussian noise of `noise` px per coordinate.

Every run calls run_planar_intrinsics (distortion_model "rational8", the examples'
configuration with k3 held, as bench/false_optima.py's `lumetra_config`) through every
build given by --builds, and OpenCV's calibrateCamera (CALIB_RATIONAL_MODEL |
CALIB_FIX_K3, its default stop rules) on the same points, in turn, the fastest of
--repeats calls each (the order rotates from repeat to repeat), and once more OpenCV
started at the true camera (CALIB_USE_INTRINSIC_GUESS, stop rules of 200 iterations
or 1e-15): the fit the pixels allow. Per cell and build the table gives the median and
90th percentile of the per-run ratio of its time to OpenCV's, its median time, the
runs returned with an fx off by more than 0.01 % (exact pixels) or 1 % (noise), the
worst fx error (%) and the runs refused; and the same counts for OpenCV.

A run is right where it comes back at the truth on exact pixels (fx within 0.01 %) or,
with noise, within one point of the truth-started fit's fx error (%). With two builds
or more, the verdicts of every build are compared run by run with the first one's: the
runs right there and wrong or refused here, those refused there and returned here more
than 10 % off, and those wrong or refused there and right here, each listed.

    .venv/bin/python bench/fisheye_rational.py [--builds new=build old=/path/to/other/build] \\
        [--scenes anywhere] [--views 4 8 20] [--cones 2 4 6 8 12 25] [--axes 0 25] \\
        [--noise 0 0.1 0.5 1] [--runs 20] [--repeats 3] [--workers 1] [--save FILE.json] \\
        [--detail RATIO]

--workers N runs the runs in N processes (each with every build and OpenCV on one
thread, all of them timed in turn within its process): quicker, and the ratios hold,
but the processes share the machine. --save writes every run's fx error, time and
final cost (or refusal) per side; --detail lists the runs slower than RATIO times
OpenCV. OpenCV is a benchmark-only dependency: `pip install opencv-python-headless`.
"""
import argparse
import itertools
import math
import multiprocessing
import os
import statistics
import sys
import time

os.environ["OMP_NUM_THREADS"] = "1"
import numpy as np  # noqa: E402
import cv2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
sys.path.insert(0, HERE)
from planar_synth import grid, project, rodrigues  # noqa: E402
from false_optima import lumetra_config, random_perpendicular  # noqa: E402
from timing import load_build  # noqa: E402

IMAGE = (1280, 960)
BOARD = (11, 8, 0.03)
LENS = {"fx": 500.0, "fy": 500.0, "cx": 640.0, "cy": 480.0,
        "k1": 0.52, "k2": 0.03, "k4": 0.85, "k5": 0.12, "k6": 0.0015}
FLAGS = cv2.CALIB_RATIONAL_MODEL | cv2.CALIB_FIX_K3


def lens_radius(cam, r):
    """The distorted radius (normalised) of a ray at normalised radius `r` (the lens has
    no tangential terms)."""
    c = lambda name: cam.get(name, 0.0)  # noqa: E731
    r2 = r * r
    return r * (1 + c("k1") * r2 + c("k2") * r2 ** 2) / (1 + c("k4") * r2 + c("k5") * r2 ** 2 + c("k6") * r2 ** 3)


def radius_slope_ok(cam, pc, min_slope):
    """Whether the lens maps every point's radius with a slope above `min_slope`."""
    r = np.linalg.norm(pc[:, :2] / pc[:, 2:3], axis=1)
    slope = (lens_radius(cam, r * 1.01 + 1e-3) - lens_radius(cam, r)) / (r * 0.01 + 1e-3)
    return bool((slope > min_slope).all())


def rising_radius(cam, min_slope):
    """The largest normalised radius up to which the lens's radius map rises with a slope
    above `min_slope`."""
    rs = np.linspace(0.0, 20.0, 20001)
    slope = np.diff(lens_radius(cam, rs)) / np.diff(rs)
    falling = np.nonzero(slope <= min_slope)[0]
    return rs[falling[0]] if falling.size else rs[-1]


def undistorted(cam, u, v, top):
    """The normalised ray (x, y) that the lens images at pixel (u, v), on the rising part
    of its radius map (up to radius `top`); None beyond it."""
    xd, yd = (u - cam["cx"]) / cam["fx"], (v - cam["cy"]) / cam["fy"]
    rd = math.hypot(xd, yd)
    if rd == 0.0:
        return 0.0, 0.0
    if lens_radius(cam, top) <= rd:
        return None
    lo, hi = 0.0, top
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if lens_radius(cam, mid) < rd else (lo, mid)
    r = 0.5 * (lo + hi)
    return xd / rd * r, yd / rd * r


def draw_scene(n, cone_deg, seed, target, min_slope, scenes="centred", axis_deg=0.0):
    rng = np.random.default_rng(seed)
    cam = dict(LENS)
    cam["cx"] += rng.uniform(-10, 10)
    cam["cy"] += rng.uniform(-10, 10)
    z = np.array([0.0, 0.0, 1.0])
    # The centred scenes keep the draws they always made (no axis turn).
    base = rodrigues(random_perpendicular(rng, z) * math.radians(axis_deg)) if axis_deg else np.eye(3)
    roll = 180.0 if scenes == "anywhere" else 30.0
    centre = target.mean(axis=0)
    top = rising_radius(cam, min_slope)
    views = []
    for _ in range(200000):
        cos_t = rng.uniform(math.cos(math.radians(cone_deg)), 1.0)
        tilt = rodrigues(random_perpendicular(rng, z) * math.acos(cos_t))
        rot = base @ tilt @ rodrigues(z * math.radians(rng.uniform(-roll, roll)))
        depth = rng.uniform(0.4, 0.9)
        u, v = rng.uniform(0, IMAGE[0]), rng.uniform(0, IMAGE[1])
        if scenes == "anywhere":
            ray = undistorted(cam, u, v, top)
            if ray is None:
                continue
        else:
            ray = ((u - cam["cx"]) / cam["fx"], (v - cam["cy"]) / cam["fy"])
        offset = np.array([ray[0] * depth, ray[1] * depth, depth])
        t = offset - rot @ centre
        pc = target @ rot.T + t
        if (pc[:, 2] < 0.05).any() or not radius_slope_ok(cam, pc, min_slope):
            continue
        px = project(cam, rot, t, target)
        if not (np.isfinite(px).all() and (px[:, 0] > 2).all() and (px[:, 0] < IMAGE[0] - 2).all()
                and (px[:, 1] > 2).all() and (px[:, 1] < IMAGE[1] - 2).all()):
            continue
        views.append(px)
        if len(views) == n:
            return cam, views
    raise RuntimeError("no layout")


BUILDS = {}


def load_builds(builds):
    for name, path in builds:
        BUILDS[name] = load_build(path)
    cv2.setNumThreads(1)


def opencv_from_truth(obj, img, cam):
    """OpenCV's fit started at the true camera: fx's signed error (%), inf where it fails."""
    k = np.array([[cam["fx"], 0, cam["cx"]], [0, cam["fy"], cam["cy"]], [0, 0, 1.0]])
    d = np.array([cam.get(name, 0.0) for name in ("k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6")])
    crit = (cv2.TERM_CRITERIA_COUNT + cv2.TERM_CRITERIA_EPS, 200, 1e-15)
    try:
        _, kk, _, _, _ = cv2.calibrateCamera(obj, img, IMAGE, k, d, flags=FLAGS | cv2.CALIB_USE_INTRINSIC_GUESS,
                                             criteria=crit)
        return 100.0 * (kk[0, 0] / cam["fx"] - 1.0)
    except cv2.error:
        return math.inf


def one_run(job):
    n, cone, axis, noise, seed, repeats, min_slope, scenes = job
    target = grid(*BOARD)
    cam, views = draw_scene(n, cone, seed, target, min_slope, scenes, axis)
    rng = np.random.default_rng(seed + 7777)
    pixels = [px + rng.normal(0.0, noise, px.shape) if noise > 0 else px for px in views]
    payload = {"views": [{"obs": {"points_3d": target.tolist(), "points_2d": p.tolist()}, "meta": None}
                         for p in pixels]}
    config = lumetra_config("rational8")
    obj = [target.astype(np.float32)] * n
    img = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]

    costs = {}

    # Each side gives fx's signed error (%), inf where it refuses the views.
    def call_lumetra(name, module):
        try:
            cal = module.run_planar_intrinsics(payload, config)
            costs[name] = cal["report"]["final_cost"]
            return 100.0 * (cal["params"]["camera"]["intrinsics"]["fx"] / cam["fx"] - 1.0)
        except (RuntimeError, ValueError) as e:
            costs[name] = str(e)
            return math.inf

    def call_cv():
        try:
            _, k, _, _, _ = cv2.calibrateCamera(obj, img, IMAGE, None, None, flags=FLAGS)
            return 100.0 * (k[0, 0] / cam["fx"] - 1.0)
        except cv2.error:
            return math.inf

    calls = {name: (lambda n=name, m=module: call_lumetra(n, m)) for name, module in BUILDS.items()}
    calls["cv"] = call_cv
    names = list(calls)
    best = {name: math.inf for name in names}
    err = {}
    for r in range(repeats):
        for name in names[r % len(names):] + names[:r % len(names)]:
            t0 = time.perf_counter()
            err[name] = calls[name]()
            best[name] = min(best[name], time.perf_counter() - t0)
    out = {name: (err[name], best[name], costs.get(name)) for name in names}
    out["truth"] = (opencv_from_truth(obj, img, cam), 0.0, None)
    return job, out


def percentile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, math.ceil(q * len(s)) - 1))]


def verdict(err, truth_err, noise):
    """'refused', 'right' (at the truth on exact pixels, within a point of the
    truth-started fit with noise) or 'wrong'."""
    if not math.isfinite(err):
        return "refused"
    if noise == 0:
        return "right" if abs(err) <= 0.01 else "wrong"
    if math.isfinite(truth_err):
        return "right" if abs(err - truth_err) <= 1.0 else "wrong"
    return "right" if abs(err) <= 1.0 else "wrong"


def compare_verdicts(names, cells, results, seeds):
    """Every build's verdicts beside the first build's, run by run."""
    base = names[0]
    for other in names[1:]:
        lost, returned, gained = [], [], []
        for cell in cells:
            for seed, o in zip(seeds[cell], results[cell]):
                before = verdict(o[base][0], o["truth"][0], cell[3])
                now = verdict(o[other][0], o["truth"][0], cell[3])
                what = (cell, seed, o[base], o[other], o["truth"][0])
                if before == "right" and now != "right":
                    lost.append(what)
                if before == "refused" and now != "refused" and abs(o[other][0]) > 10.0:
                    returned.append(what)
                if before != "right" and now == "right":
                    gained.append(what)
        print(f"\n{other} against {base}, run by run: {len(lost)} right there and wrong or refused here, "
              f"{len(returned)} refused there and returned here more than 10 % off, {len(gained)} right here only")

        def show(title, rows):
            for cell, seed, b, o, t in rows:
                side = lambda x: "refused: " + str(x[2])[:70] if not math.isfinite(x[0]) else (  # noqa: E731
                    f"fx {x[0]:+.3f} % cost {x[2]:.6g}")
                print(f"  {title} n {cell[0]} cone {cell[1]:g} axis {cell[2]:g} noise {cell[3]:g} seed {seed}: "
                      f"{base} {side(b)} | {other} {side(o)} | truth-started {t:+.3f} %")
        show("lost", lost)
        show("returned", returned)
        show("gained", gained)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--builds", nargs="+", default=["branch=build"])
    ap.add_argument("--scenes", choices=("anywhere", "centred"), default="anywhere")
    ap.add_argument("--views", nargs="+", type=int, default=[4, 8, 20])
    ap.add_argument("--cones", nargs="+", type=float, default=[2, 4, 6, 8, 12, 25])
    ap.add_argument("--axes", nargs="+", type=float, default=[0, 25])
    ap.add_argument("--noise", nargs="+", type=float, default=[0.0, 0.1, 0.5, 1.0])
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--seed0", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--min-slope", type=float, default=0.0)
    ap.add_argument("--save", default=None, help="write every run's results to this JSON file")
    ap.add_argument("--detail", type=float, default=None,
                    help="also list every run whose time ratio to OpenCV exceeds this in some build")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    names = [b[0] for b in builds]
    cells = list(itertools.product(args.views, args.cones, args.axes, args.noise))
    jobs = [(*c, args.seed0 + r, args.repeats, args.min_slope, args.scenes) for c in cells for r in range(args.runs)]
    results, seeds = {}, {}
    if args.workers > 1:
        with multiprocessing.Pool(args.workers, initializer=load_builds, initargs=(builds,)) as pool:
            for job, out in pool.imap_unordered(one_run, jobs, chunksize=1):
                results.setdefault(job[:4], []).append(out)
                seeds.setdefault(job[:4], []).append(job[4])
    else:
        load_builds(builds)
        for job in jobs:
            results.setdefault(job[:4], []).append(one_run(job)[1])
            seeds.setdefault(job[:4], []).append(job[4])
    if args.save:
        import json
        with open(args.save, "w") as out:
            json.dump([{"cell": list(c), "seed": seed, "runs": {k: list(v) for k, v in o.items()}}
                       for c in cells for seed, o in zip(seeds[c], results[c])], out)
    head = f"{'n':>3}{'cone':>5}{'axis':>5}{'noise':>6} | " + " | ".join(
        f"{s:>4} med/cv p90/cv    ms off  max% ref" for s in names) + " |   cv    ms off  max% ref"
    print(head)
    everything = {s: [] for s in names}
    for cell in cells:
        rows = results[cell]
        limit = 0.01 if cell[3] == 0 else 1.0
        line = f"{cell[0]:>3}{cell[1]:>5g}{cell[2]:>5g}{cell[3]:>6g} | "
        parts = []
        for s in names + ["cv"]:
            errs = [abs(o[s][0]) for o in rows]
            off = sum(limit < e < math.inf for e in errs)
            refused = sum(e == math.inf for e in errs)
            worst = max((e for e in errs if math.isfinite(e)), default=math.nan)
            ms = 1e3 * statistics.median(o[s][1] for o in rows)
            text = f"{ms:>6.1f}{off:>4}{worst:>6.2g}{refused:>4}"
            if s != "cv":
                ratios = [o[s][1] / o["cv"][1] for o in rows]
                everything[s] += ratios
                text = f"{statistics.median(ratios):>7.2f}{percentile(ratios, 0.9):>7.2f}" + text
            parts.append(f"{s:>4} {text}")
        print(line + " | ".join(parts), flush=True)
        if args.detail is not None:
            for seed, o in sorted(zip(seeds[cell], rows), key=lambda x: x[0]):
                if any(o[s][1] / o["cv"][1] > args.detail for s in names):
                    print("    seed", seed, " ".join(f"{s}: {o[s][1] / o['cv'][1]:.2f}x fx {o[s][0]:.3g}%"
                                                    for s in names), f"cv {1e3 * o['cv'][1]:.0f} ms fx {o['cv'][0]:.3g}%")
    for s in names:
        r = everything[s]
        print(f"{s}: all runs median {statistics.median(r):.2f}, p90 {percentile(r, 0.9):.2f}, "
              f"within 3x {sum(x <= 3 for x in r) / len(r):.1%}")
    if len(names) > 1:
        compare_verdicts(names, cells, results, seeds)


if __name__ == "__main__":
    main()
