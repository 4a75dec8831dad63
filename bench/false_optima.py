"""Benchmark: strong-barrel and fisheye-like lenses whose refinement can settle in a
false optimum, beside OpenCV and OpenCV started at the true camera.

Lenses (1280 × 960, principal point within 10 px of the centre, drawn per run):
  barrel   fx 600, fy 600, Brown–Conrady k1 −0.3, k2 0.1 (brown_conrady5, k3 held)
  fisheye  fx 500, fy 495, rational k1 0.1, k2 −0.02, k4 0.4, k5 0.05 (rational8, k3
           held, k4–k6 free)
Views: an 11 × 8 board of 30 mm whose centre lies 0.4–0.9 m away, every view seeing
the whole board inside the image, through the part of the lens that images radii with a
slope above 0.2 (--min-slope; 0 keeps the whole monotonic field; a view that does not is
drawn again); the board's
normals spread uniformly over a cone of `cone` degrees about the optical axis (axis 0)
or about a direction turned 25° from it (axis 25), each view rolled by up to ±30°.
Pixels are exact or carry Gaussian noise of `noise` px per coordinate.

For every run (one seed), every build of lumetra given by --builds calls
run_planar_intrinsics on the same pixels, and OpenCV calls calibrateCamera twice: from
its own start (cv) and from the true camera (CALIB_USE_INTRINSIC_GUESS, truth), the
"truth-started fit" that shows whether the pixels fix the camera. The model flags match
lumetra's (FIX_K3; RATIONAL_MODEL | FIX_K3). Per cell the table gives, for each side,
the runs returned with an fx off by more than 0.01 % (exact pixels) or 10 % (noise), the
same counted only over runs whose truth-started fit is within 5 % (off/ok5), the median
and worst fx error (%) of the returned runs, the runs refused (ref: lumetra's judge of
views that do not fix the focal length, OpenCV's exceptions), and lumetra's median wall
time (ms). `spread` is the largest angle between
two views' normals in the cell (median over runs).

    LUMETRA_BUILD_DIR=build .venv/bin/python bench/false_optima.py \\
        [--builds branch=build before=/path/to/other/build] [--lens barrel fisheye] \\
        [--views 4 8 20] [--cones 4 7 15 25] [--axes 0 25] [--noise 0 0.1 0.3 1] \\
        [--runs 20] [--seed0 0] [--workers 3] [--dump DIR] [--detail] [--min-slope 0.2]

--dump DIR writes every run that one build gets wrong as DIR/<cell>-<seed>.npz (the
pixels, the truth), for study. --detail prints each wrong run. OpenCV is a
benchmark-only dependency: `pip install opencv-python-headless`.
"""
import argparse
import itertools
import math
import multiprocessing
import os
import statistics
import sys
import time

import numpy as np

os.environ.setdefault("OMP_NUM_THREADS", "1")
import cv2  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from planar_synth import grid, rodrigues  # noqa: E402
from timing import load_build  # noqa: E402

IMAGE = (1280, 960)
BOARD = (11, 8, 0.03)
LENSES = {
    "barrel": ({"fx": 600.0, "fy": 600.0, "cx": 640.0, "cy": 480.0, "k1": -0.3, "k2": 0.1},
               "brown_conrady5", cv2.CALIB_FIX_K3),
    "fisheye": ({"fx": 500.0, "fy": 495.0, "cx": 640.0, "cy": 480.0, "k1": 0.1, "k2": -0.02, "k4": 0.4, "k5": 0.05},
                "rational8", cv2.CALIB_RATIONAL_MODEL | cv2.CALIB_FIX_K3),
}




def project(cam, rot, t, points):
    pc = points @ rot.T + t
    x, y = pc[:, 0] / pc[:, 2], pc[:, 1] / pc[:, 2]
    c = lambda name: cam.get(name, 0.0)  # noqa: E731
    r2 = x * x + y * y
    radial = (1 + c("k1") * r2 + c("k2") * r2 ** 2 + c("k3") * r2 ** 3) / (
        1 + c("k4") * r2 + c("k5") * r2 ** 2 + c("k6") * r2 ** 3)
    xd = x * radial + 2 * c("p1") * x * y + c("p2") * (r2 + 2 * x * x)
    yd = y * radial + c("p1") * (r2 + 2 * y * y) + 2 * c("p2") * x * y
    return np.stack([cam["fx"] * xd + cam["cx"], cam["fy"] * yd + cam["cy"]], axis=1)


def unfolded(cam, pc, min_slope=0.2):
    """Whether the lens maps every point's radius monotonically, the slope of its radius
    map above `min_slope` (a fisheye-like rational lens folds back beyond some field
    angle, where no real lens images a point, and flattens before it)."""
    c = lambda name: cam.get(name, 0.0)  # noqa: E731
    r = np.linalg.norm(pc[:, :2] / pc[:, 2:3], axis=1)
    def radius(r):
        r2 = r * r
        return r * (1 + c("k1") * r2 + c("k2") * r2 ** 2) / (1 + c("k4") * r2 + c("k5") * r2 ** 2)
    slope = (radius(r * 1.01 + 1e-3) - radius(r)) / (r * 0.01 + 1e-3)
    return bool((slope > min_slope).all())


def random_perpendicular(rng, axis):
    v = rng.normal(size=3)
    v -= axis * (v @ axis)
    return v / np.linalg.norm(v)


def draw_scene(lens, n, cone_deg, axis_deg, seed, target, min_slope=0.2):
    """The true camera and n views (rot, t, exact pixels), every view seeing the whole
    board; the normals within `cone_deg` of a direction turned `axis_deg` from the axis."""
    rng = np.random.default_rng(seed)
    cam = dict(LENSES[lens][0])
    cam["cx"] += rng.uniform(-10, 10)
    cam["cy"] += rng.uniform(-10, 10)
    z = np.array([0.0, 0.0, 1.0])
    base = rodrigues(random_perpendicular(rng, z) * math.radians(axis_deg))
    centre = target.mean(axis=0)
    views = []
    for _ in range(200000):
        # Uniform over the cone's solid angle, then a roll about the normal.
        cos_t = rng.uniform(math.cos(math.radians(cone_deg)), 1.0)
        tilt = rodrigues(random_perpendicular(rng, z) * math.acos(cos_t))
        rot = base @ tilt @ rodrigues(z * math.radians(rng.uniform(-30, 30)))
        depth = rng.uniform(0.4, 0.9)
        u, v = rng.uniform(0, IMAGE[0]), rng.uniform(0, IMAGE[1])
        offset = np.array([(u - cam["cx"]) / cam["fx"] * depth, (v - cam["cy"]) / cam["fy"] * depth, depth])
        t = offset - rot @ centre
        pc = target @ rot.T + t
        if (pc[:, 2] < 0.05).any():
            continue
        if not unfolded(cam, target @ rot.T + t, min_slope):
            continue
        px = project(cam, rot, t, target)
        if not (np.isfinite(px).all() and (px[:, 0] > 2).all() and (px[:, 0] < IMAGE[0] - 2).all()
                and (px[:, 1] > 2).all() and (px[:, 1] < IMAGE[1] - 2).all()):
            continue
        views.append((rot, t, px))
        if len(views) == n:
            return cam, views
    raise RuntimeError("no layout")


def spread_deg(views):
    normals = [rot[:, 2] for rot, _, _ in views]
    return max(math.degrees(math.acos(min(1.0, abs(a @ b)))) for a, b in itertools.combinations(normals, 2))


def lumetra_config(model, max_iters=50):
    return {"init": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
            "solver": {"max_iters": max_iters, "verbosity": 0, "robust_loss": "None"},
            "distortion_model": model,
            "fix_camera": {"intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
                           "distortion": {"k1": False, "k2": False, "k3": True, "p1": False, "p2": False}},
            "fix_poses": []}


def smoothness(cal):
    """The residuals' smoothness over the target, per view: the power of the differences
    of neighbouring points' residuals against twice the residuals' own power (about 1
    for noise, near 0 where a smooth misfit dominates)."""
    by_view = {}
    for f in cal["per_feature_residuals"]["target"]:
        if f["projected_px"] is None:
            continue
        r = (f["projected_px"][0] - f["observed_px"][0], f["projected_px"][1] - f["observed_px"][1])
        by_view.setdefault(f["pose"], []).append((f["target_xyz_m"][0], f["target_xyz_m"][1], r))
    diff = power = 0.0
    for pts in by_view.values():
        for key in ((1, 0), (0, 1)):
            s = sorted(pts, key=lambda p: (p[key[0]], p[key[1]]))
            steps = [math.hypot(a[0] - b[0], a[1] - b[1]) for a, b in zip(s, s[1:])]
            if not steps:
                continue
            limit = 1.5 * statistics.median(steps)
            for (a, b), d in zip(zip(s, s[1:]), steps):
                if d <= limit:
                    diff += (a[2][0] - b[2][0]) ** 2 + (a[2][1] - b[2][1]) ** 2
                    power += a[2][0] ** 2 + a[2][1] ** 2 + b[2][0] ** 2 + b[2][1] ** 2
    return diff / power if power > 0 else 1.0


# ---------------------------------------------------------------------------------
# One run, in a worker process

BUILDS = {}


def load_builds(builds):
    for name, path in builds:
        BUILDS[name] = load_build(path)
    cv2.setNumThreads(1)


def fx_err(fx, truth):
    return 100.0 * abs(fx / truth - 1.0)


def opencv(obj, img, cam, flags, from_truth):
    k = np.array([[cam["fx"], 0, cam["cx"]], [0, cam["fy"], cam["cy"]], [0, 0, 1.0]])
    d = np.zeros(14)
    for i, name in enumerate(("k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6")):
        d[i] = cam.get(name, 0.0)
    if from_truth:
        flags |= cv2.CALIB_USE_INTRINSIC_GUESS
        init_k, init_d = k.copy(), d[:8].copy() if flags & cv2.CALIB_RATIONAL_MODEL else d[:5].copy()
    else:
        init_k, init_d = None, None
    crit = (cv2.TERM_CRITERIA_COUNT + cv2.TERM_CRITERIA_EPS, 200, 1e-15)
    t0 = time.perf_counter()
    try:
        _, kk, _, _, _ = cv2.calibrateCamera(obj, img, IMAGE, init_k, init_d, flags=flags, criteria=crit)
        return fx_err(kk[0, 0], cam["fx"]), time.perf_counter() - t0
    except cv2.error:
        return math.inf, time.perf_counter() - t0


def barrel_runs(runs, noises=(0.0, 0.3, 1.0)):
    """The strong-barrel runs the other benches read: for 4, 8 and 20 views, every cone
    and axis and the given noise levels, `runs` seeds each, as (views, cone, axis, noise,
    true camera, target, pixels)."""
    target = grid(*BOARD)
    for n in (4, 8, 20):
        for cone in (4, 7, 15, 25):
            for axis in (0, 25):
                for noise in noises:
                    for seed in range(runs):
                        cam, views = draw_scene("barrel", n, cone, axis, seed, target)
                        rng = np.random.default_rng(seed + 7777)
                        px = [p + rng.normal(0.0, noise, p.shape) if noise else p for _, _, p in views]
                        yield n, cone, axis, noise, cam, target, px


def one_run(job):
    lens, n, cone, axis, noise, seed, dump, min_slope = job
    target = grid(*BOARD)
    cam, views = draw_scene(lens, n, cone, axis, seed, target, min_slope)
    rng = np.random.default_rng(seed + 7777)
    pixels = [px + rng.normal(0.0, noise, px.shape) if noise > 0 else px for _, _, px in views]
    model, flags = LENSES[lens][1], LENSES[lens][2]
    payload = {"views": [{"obs": {"points_3d": target.tolist(), "points_2d": p.tolist()}, "meta": None}
                         for p in pixels]}
    config = lumetra_config(model)
    out = {"spread": spread_deg(views)}
    for name, module in BUILDS.items():
        t0 = time.perf_counter()
        try:
            cal = module.run_planar_intrinsics(payload, config)
            seconds = time.perf_counter() - t0
            out[name] = (fx_err(cal["params"]["camera"]["intrinsics"]["fx"], cam["fx"]), seconds,
                         cal["mean_reproj_error"], smoothness(cal))
        except (RuntimeError, ValueError) as e:
            out[name] = (math.inf, time.perf_counter() - t0, math.nan, math.nan, str(e)[:80])
    obj = [target.astype(np.float32)] * n
    img = [p.astype(np.float32).reshape(-1, 1, 2) for p in pixels]
    out["cv"] = opencv(obj, img, cam, flags, False)
    out["truth"] = opencv(obj, img, cam, flags, True)
    limit = 0.01 if noise == 0 else 10.0
    if dump and any(out[b][0] > limit for b in BUILDS):
        os.makedirs(dump, exist_ok=True)
        np.savez(os.path.join(dump, f"{lens}-{n}-{cone}-{axis}-{noise}-{seed}.npz"), target=target,
                 pixels=np.array(pixels), truth=np.array(list(cam.items()), dtype=object), model=model)
    return job, out


def init_worker(builds):
    load_builds(builds)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--builds", nargs="+", default=None)
    ap.add_argument("--lens", nargs="+", default=["barrel", "fisheye"])
    ap.add_argument("--views", nargs="+", type=int, default=[4, 8, 20])
    ap.add_argument("--cones", nargs="+", type=float, default=[4, 7, 15, 25])
    ap.add_argument("--axes", nargs="+", type=float, default=[0, 25])
    ap.add_argument("--noise", nargs="+", type=float, default=[0.0, 0.1, 0.3, 1.0])
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--seed0", type=int, default=0)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--dump", default=None)
    ap.add_argument("--detail", action="store_true")
    ap.add_argument("--min-slope", type=float, default=0.2,
                    help="keep views whose every point the lens images with a radius slope above this (0: monotonic)")
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in (args.builds or [f"branch={os.environ.get('LUMETRA_BUILD_DIR', 'build')}"])]
    names = [b[0] for b in builds]
    cells = list(itertools.product(args.lens, args.views, args.cones, args.axes, args.noise))
    jobs = [(*c, args.seed0 + r, args.dump, args.min_slope) for c in cells for r in range(args.runs)]
    results = {}
    with multiprocessing.Pool(args.workers, initializer=init_worker, initargs=(builds,)) as pool:
        for job, out in pool.imap_unordered(one_run, jobs, chunksize=1):
            results.setdefault(job[:5], []).append((job[5], out))
    sides = names + ["cv", "truth"]
    head = f"{'lens':8}{'n':>3}{'cone':>5}{'axis':>5}{'noise':>6}{'spread':>7} | " + " | ".join(
        f"{s:>6} off/ok5 med% max% ref" + ("   ms" if s in names else "") for s in sides) + " | smooth(min,med)"
    print(head)
    for cell in cells:
        rows = sorted(results[cell])
        noise = cell[4]
        limit = 0.01 if noise == 0 else 10.0
        ok5 = [o for _, o in rows if o["truth"][0] <= 5.0]
        line = f"{cell[0]:8}{cell[1]:>3}{cell[2]:>5g}{cell[3]:>5g}{noise:>6g}"
        line += f"{statistics.median(o['spread'] for _, o in rows):>7.1f} | "
        parts = []
        for s in sides:
            errs = [o[s][0] for _, o in rows]
            off = sum(limit < e < math.inf for e in errs)
            off5 = sum(limit < o[s][0] < math.inf for o in ok5)
            refused = sum(e == math.inf for e in errs)
            finite = [e for e in errs if math.isfinite(e)]
            med = statistics.median(finite) if finite else math.nan
            worst = max(errs)
            worst = max(finite, default=math.nan)
            text = f"{off:>3}/{off5:<3}{med:>8.2g}{worst:>7.3g}{refused:>3}"
            if s in names:
                text += f"{1e3 * statistics.median(o[s][1] for _, o in rows):>6.1f}"
            parts.append(f"{s:>6} {text}")
        line += " | ".join(parts)
        smooth = [o[names[0]][3] for _, o in rows if not math.isnan(o[names[0]][3])]
        if smooth:
            line += f" | {min(smooth):.3f} {statistics.median(smooth):.3f}"
        print(line, flush=True)
        if args.detail:
            for seed, o in rows:
                if any(o[s][0] > limit for s in names):
                    print("    seed", seed, " ".join(f"{s}: fx {o[s][0]:.3g}% err {o[s][2]:.3g}px "
                                                    f"smooth {o[s][3]:.3g}" for s in names),
                          f"cv {o['cv'][0]:.3g}% truth {o['truth'][0]:.3g}%")


if __name__ == "__main__":
    main()
