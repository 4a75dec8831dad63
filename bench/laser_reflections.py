"""Benchmark: the laser-line calibrations on extractor-like laser pixels, with
reflections, heavy laser weights and weak views, against the truth.

A line extractor reports one laser pixel per image column, and among them a few
reflections of the laser off the part, tens of pixels off the line. Each part below
draws such data from a known truth, runs the calls and counts, per cell over --seeds
seeds (20 by default), exact pixels and 0.3 px of noise:

  starts       the first fit of a laser plane, in numpy, on the rig device's camera 1
               (its laser in 2 views at nearly one depth): the plain least-squares plane
               (the old start), the plane refitted without the points far from a first
               plane ("reject"), a Tukey-weighted plane ("tukey"), and the plane through
               the points that lie on their own view's line ("view lines", lumetra's first
               fit since this change). 1–5 % reflections 15–150 px off the line, then
               10–30 % and contiguous ghost segments of 5–30 % of a view.
  reflections  run_laserline_device (default configuration), run_rig_laserline_device
               ("LineDistNormalized" and "PointToPlane", camera 1 with its laser in 2
               and in 3 views) and run_rig_handeye_laserline (default configuration,
               EyeInHand and EyeToHand; EyeToHand, given as a configuration, with the
               defaults and the default laser loss of the build, --joint-laser-loss), 0,
               1, 3 and 5 % reflections. Each run with
               reflections is compared with the same run without them (same seed, same
               noise): "beyond" counts results returned as a success whose plane is
               more than 3 times as far off as the reflection-free result's, and beyond
               0.01° / 0.1 mm; refusals are counted with their messages. For the rig
               device the same call started at the true planes (initial_planes_cam) is
               the reference of the data's optimum ("truth start").
  weights      run_laserline_device with laser_weight 1, 1e2, … 1e8, both residuals:
               the worst plane and fx error, runs at the iteration cap, and runs whose
               objective ends above its value at the truth (the objective, evaluated
               here in numpy, is at least as low at the data's optimum as at the truth:
               a result above it has not reached the optimum).
  weak         run_laserline_device on 6 views turned only about the laser line's
               direction (±35°, the other axes within 2°, 6 cm off the axis), exact
               pixels: results beyond 0.01° and runs at the iteration cap.

The scenes. Device: fx = fy 1200 px on 1280 × 1024 (cx 640, cy 512, k1 −0.08), a
14 × 10 board of 25 mm (its plate 25 mm wider on every side) at 0.45–0.60 m turned up
to 0.35 rad, 10 views, the laser plane at 25° to the optical axis through it at
0.52 m: 630–1070 laser pixels a view, one per column. Rig device: two such cameras
10 cm apart, the second turned 0.12 rad inwards with its own plane (22° through
0.50 m), the true rig as upstream; camera 1 sees its laser only in the first 2 (or 3)
views, whose boards stand 0.515–0.525 m away, so that its lines run close together.
Joint: the 2-camera cells of examples/rig_laser_synth.py (15 stations), their laser
pixels drawn one per column. Reflections replace a fraction of a view's laser pixels
by the pixel 15–150 px above or below the line in the same column.

    .venv/bin/python bench/laser_reflections.py [--seeds N] [--parts starts,reflections,weights,weak]

The figures of the previous build come from the same script run against that build's
module (PYTHONPATH=<its build directory>).
"""
import argparse
import json
import os
import sys
import time
from collections import Counter

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import _lumetra  # noqa: E402
import laser_synth as ls  # noqa: E402
import rig_laser_synth as rls  # noqa: E402
import rig_synth  # noqa: E402

CAM = {"fx": 1200.0, "fy": 1200.0, "cx": 640.0, "cy": 512.0, "k1": -0.08, "k2": 0.0, "k3": 0.0,
       "p1": 0.0, "p2": 0.0, "tilt_x": 0.0, "tilt_y": 0.0}
W, H = 1280, 1024
COLS, ROWS, PITCH, MARGIN = 14, 10, 0.025, 0.025
HALF_X = (COLS - 1) / 2 * PITCH + MARGIN
HALF_Y = (ROWS - 1) / 2 * PITCH + MARGIN
FLOOR_DEG, FLOOR_MM = 0.01, 0.1  # "beyond" also needs this much error
# The joint call's default laser loss, which EyeToHand (given as a configuration) takes.
JOINT_LASER_LOSS = {"Huber": {"scale": 0.001}}


# ---------------------------------------------------------------- scenes

def board():
    xs, ys = np.meshgrid((np.arange(COLS) - (COLS - 1) / 2) * PITCH, (np.arange(ROWS) - (ROWS - 1) / 2) * PITCH)
    return np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], axis=1)


def plane_at(depth, angle_deg):
    """n·X + d = 0 in the camera frame: contains the camera's x axis, at `angle_deg` to
    the optical axis, through it at `depth`."""
    a = np.radians(angle_deg)
    n = np.array([0.0, np.cos(a), -np.sin(a)])
    return n, float(-n @ np.array([0.0, 0.0, depth]))


def segment_on_plate(r, t, n, d):
    """End points (target frame) of the laser line on the board's plate, or None."""
    n_t, d_t = r.T @ n, d + n @ t
    pts = []
    for x in (-HALF_X, HALF_X):
        if abs(n_t[1]) > 1e-12 and abs(y := -(n_t[0] * x + d_t) / n_t[1]) <= HALF_Y:
            pts.append((x, y))
    for y in (-HALF_Y, HALF_Y):
        if abs(n_t[0]) > 1e-12 and abs(x := -(n_t[1] * y + d_t) / n_t[0]) <= HALF_X:
            pts.append((x, y))
    if len(pts) < 2:
        return None
    pts = sorted(pts)
    return np.array([*pts[0], 0.0]), np.array([*pts[-1], 0.0])


def column_pixels(project, p0, p1, width, height):
    """One pixel per image column along the image of the segment p0–p1 (target frame;
    `project` maps target points to pixels), solved per column to ~1e-9 px."""
    s = np.linspace(0.0, 1.0, 4001)
    px = project(p0 + s[:, None] * (p1 - p0))
    inside = (px[:, 0] >= 0) & (px[:, 0] <= width - 1) & (px[:, 1] >= 0) & (px[:, 1] <= height - 1)
    if inside.sum() < 2:
        return np.zeros((0, 2))
    s, u = s[inside], px[inside, 0]
    if u[-1] < u[0]:
        s, u = s[::-1], u[::-1]
    cols = np.arange(np.ceil(u.min()), np.floor(u.max()) + 1)
    sc = np.interp(cols, u, s)
    for _ in range(4):
        uc = project(p0 + sc[:, None] * (p1 - p0))[:, 0]
        du = (project(p0 + (sc + 1e-7)[:, None] * (p1 - p0))[:, 0] - uc) / 1e-7
        sc -= (uc - cols) / du
    out = project(p0 + sc[:, None] * (p1 - p0))
    out[:, 0] = cols
    return out[(out[:, 1] >= 0) & (out[:, 1] <= height - 1)]


def add_reflections(px, fraction, rng, height):
    """`fraction` of the pixels moved 15–150 px up or down their column (kept in the
    image)."""
    px = px.copy()
    m = int(round(fraction * len(px)))
    if m == 0:
        return px
    idx = rng.choice(len(px), m, replace=False)
    off = rng.uniform(15.0, 150.0, m) * rng.choice([-1.0, 1.0], m)
    v = px[idx, 1] + off
    out = (v < 0) | (v > height - 1)
    v[out] = px[idx[out], 1] - off[out]
    px[idx, 1] = v
    return px


def laser_pixels(rng, refl_rng, r, t, plane, noise, reflections):
    seg = segment_on_plate(r, t, *plane)
    if seg is None:
        return None
    px = column_pixels(lambda p: ls.project(CAM, p @ r.T + t), *seg, W, H)
    if noise > 0:
        px[:, 1] += rng.normal(0.0, noise, len(px))
    return add_reflections(px, reflections, refl_rng, H)


def random_pose(rng):
    return ls.random_poses(rng, 1, turn=0.35, depth=(0.45, 0.60), offset=0.03)[0]


def device(seed, noise, reflections, poses=None):
    """(input payload, truth) of the device scene; `poses` replace the drawn ones."""
    rng = np.random.default_rng(seed)
    plane = plane_at(0.52, 25.0)
    poses = poses if poses is not None else [random_pose(rng) for _ in range(10)]
    refl_rng = np.random.default_rng(seed + 9000)
    target = board()
    views = []
    for r, t in poses:
        px = ls.project(CAM, target @ r.T + t) + rng.normal(0.0, noise, (len(target), 2))
        laser = laser_pixels(rng, refl_rng, r, t, plane, noise, reflections)
        views.append({"obs": {"points_3d": target.tolist(), "points_2d": px.tolist()},
                      "meta": {"laser_pixels": laser.tolist()}})
    return views, {"normal": plane[0], "distance": plane[1], "poses": poses}


def about_line_poses(rng, num_views=6):
    """Boards turned only about the laser line's direction (the camera's x axis)."""
    out = []
    for _ in range(num_views):
        r = ls.rot(0, np.radians(rng.uniform(-35, 35))) @ ls.rot(1, np.radians(rng.uniform(-2, 2))) \
            @ ls.rot(2, np.radians(rng.uniform(-2, 2)))
        out.append((r, np.array([rng.uniform(-0.06, 0.06), rng.uniform(-0.06, 0.06), rng.uniform(0.45, 0.6)])))
    return out


def rig_device(seed, noise, reflections, laser_views):
    """(input payload, true planes in the camera frames) of the 2-camera rig."""
    rng = np.random.default_rng(seed)
    r1 = ls.rot(1, -0.12)
    cam_se3_rig = [(np.eye(3), np.zeros(3)), (r1.T, -r1.T @ np.array([0.10, 0.0, 0.0]))]
    planes = [plane_at(0.52, 25.0), plane_at(0.50, 22.0)]
    rig_poses = []
    for v in range(10):
        r, t = random_pose(rng)
        if v < laser_views:
            t[2] = 0.515 + 0.01 * v / max(laser_views - 1, 1)
        rig_poses.append((r, t + np.array([0.05, 0.0, 0.0])))
    refl_rng = np.random.default_rng(seed + 9000)
    target = board()
    views = []
    for v, (r, t) in enumerate(rig_poses):
        cams, lasers = [], []
        for c in range(2):
            rc, tc = cam_se3_rig[c]
            cr, ct = rc @ r, rc @ t + tc
            px = ls.project(CAM, target @ cr.T + ct)
            seen = (px[:, 0] >= 0) & (px[:, 0] < W) & (px[:, 1] >= 0) & (px[:, 1] < H)
            px = px + rng.normal(0.0, noise, px.shape)
            cams.append({"points_3d": target[seen].tolist(), "points_2d": px[seen].tolist()})
            laser = None if c == 1 and v >= laser_views else laser_pixels(rng, refl_rng, cr, ct, planes[c], noise,
                                                                          reflections)
            lasers.append(None if laser is None else laser.tolist())
        views.append({"cameras": cams, "laser_pixels": lasers})
    upstream = {
        "intrinsics": [{k: CAM[k] for k in ("fx", "fy", "cx", "cy")} | {"skew": 0.0}] * 2,
        "distortion": [{k: CAM[k] for k in ("k1", "k2", "k3", "p1", "p2")} | {"iters": 8}] * 2,
        "sensors": [{"tilt_x": 0.0, "tilt_y": 0.0}] * 2,
        "cam_se3_rig": [rig_synth.iso3(r, t) for r, t in cam_se3_rig],
        "rig_se3_target": [rig_synth.iso3(r, t) for r, t in rig_poses],
    }
    return ({"dataset": {"views": views, "num_cameras": 2}, "upstream": upstream},
            [{"normal": n, "distance": d} for n, d in planes])


def joint(seed, mode, noise, reflections):
    """The RigLaserCell of the mode with its laser pixels drawn one per column."""
    cell = rls.RigLaserCell(mode, num_cameras=2, num_views=15, noise_px=noise, seed=seed)
    rig = cell.rig
    rng, refl_rng = np.random.default_rng(seed + 4321), np.random.default_rng(seed + 9000)
    for v, (rot, t) in enumerate(rig.rig_se3_target):
        for c in range(rig.num_cameras):
            if cell.payload["views"][v]["obs"]["laser_pixels"][c] is None:
                continue
            rc, tc = rig.cam_se3_rig[c]
            cr, ct = rc @ rot, rc @ t + tc
            plane = (cell.truth.planes_cam[c]["normal"], cell.truth.planes_cam[c]["distance"])
            ends = rls.line_on_target(cr, ct, plane, 2000)
            px = column_pixels(lambda p, c=c, cr=cr, ct=ct: rig_synth.project(rig.cameras[c], cr, ct, p, rig.tilts[c]),
                               ends[0], ends[-1], 1280, 720)
            if noise > 0:
                px[:, 1] += rng.normal(0.0, noise, len(px))
            px = add_reflections(px, reflections, refl_rng, 720)
            cell.payload["views"][v]["obs"]["laser_pixels"][c] = px.tolist()
    return cell


def plane_error(plane, truth):
    """(degrees, millimetres)."""
    a, d = ls.plane_errors(plane, {"normal": np.asarray(truth["normal"]), "distance": truth["distance"]})
    return a, 1e3 * d


# ---------------------------------------------------------------- the objective at the truth

def undistort(x, y, k1):
    xu, yu = x.copy(), y.copy()
    for _ in range(60):
        rad = 1 + k1 * (xu * xu + yu * yu)
        xu, yu = x / rad, y / rad
    return xu, yu


def huber_cost(s, scale):
    """The loss-corrected squared residual the solver sums: s below scale², else
    scale·√s."""
    return np.where(s <= scale * scale, s, scale * np.sqrt(s))


def device_objective_at_truth(views, truth, config):
    """final_cost of run_laserline_device's objective at the true camera, poses and
    plane (the device scene: k1 only, no tilt, Huber losses)."""
    opt = config["optimize"]
    cw, lw = opt["calib_weight"], opt["laser_weight"]
    cs, lsc = opt["calib_loss"]["Huber"]["scale"], opt["laser_loss"]["Huber"]["scale"]
    n, d = truth["normal"], truth["distance"]
    total = 0.0
    for view, (r, t) in zip(views, truth["poses"]):
        pts = np.asarray(view["obs"]["points_3d"])
        e = ls.project(CAM, pts @ r.T + t) - np.asarray(view["obs"]["points_2d"])
        total += huber_cost(cw * (e * e).sum(axis=1), cs).sum()
        px = np.asarray(view["meta"]["laser_pixels"])
        x, y = undistort((px[:, 0] - CAM["cx"]) / CAM["fx"], (px[:, 1] - CAM["cy"]) / CAM["fy"], CAM["k1"])
        n_t = r[:, 2]
        if opt["laser_residual_type"] == "PointToPlane":
            rays = np.stack([x, y, np.ones_like(x)], axis=1)
            rays /= np.linalg.norm(rays, axis=1)[:, None]
            points = rays * ((n_t @ t) / (rays @ n_t))[:, None]
            res = points @ n + d
        else:
            u = np.cross(n, n_t)
            u /= np.linalg.norm(u)
            origin = np.linalg.lstsq(np.stack([n, n_t]), np.array([-d, n_t @ t]), rcond=None)[0]
            p = origin[:2] / origin[2]
            m = (u[:2] * origin[2] - u[2] * origin[:2]) / origin[2] ** 2
            m /= np.linalg.norm(m)
            res = np.sqrt(CAM["fx"] * CAM["fy"]) * (m[0] * (y - p[1]) - m[1] * (x - p[0]))
        total += huber_cost(lw * res * res, lsc).sum()
    return 0.5 * total


# ---------------------------------------------------------------- first-fit candidates

def back_project(r, t, px):
    x, y = undistort((px[:, 0] - CAM["cx"]) / CAM["fx"], (px[:, 1] - CAM["cy"]) / CAM["fy"], CAM["k1"])
    rays = np.stack([x, y, np.ones_like(x)], axis=1)
    return rays * ((r[:, 2] @ t) / (rays @ r[:, 2]))[:, None]


def ls_plane(points, weights=None):
    w = np.ones(len(points)) if weights is None else weights
    c = (w[:, None] * points).sum(axis=0) / w.sum()
    normal = np.linalg.svd((points - c) * np.sqrt(w)[:, None], full_matrices=False)[2][2]
    return normal, -normal @ c


def reject_plane(views, floor):
    points = np.vstack(views)
    keep = np.ones(len(points), bool)
    for _ in range(10):
        n, d = ls_plane(points[keep])
        dist = np.abs(points @ n + d)
        new = dist <= max(8 * np.median(dist), floor)
        if (new == keep).all():
            break
        keep = new
    return ls_plane(points[keep])


def tukey_plane(views, floor):
    points = np.vstack(views)
    n, d = ls_plane(points)
    for _ in range(30):
        r = points @ n + d
        u = r / (4.685 * max(1.4826 * np.median(np.abs(r)), floor))
        n, d = ls_plane(points, np.where(np.abs(u) < 1, (1 - u * u) ** 2, 0.0) + 1e-300)
    return n, d


def line_distances(points, origin, direction):
    q = points - origin
    return np.linalg.norm(q - np.outer(q @ direction, direction), axis=1)


def view_lines_plane(views, floor):
    kept = []
    for p in views:
        half = len(p) // 2
        chords = [(p[k], (p[k + half] - p[k]) / np.linalg.norm(p[k + half] - p[k]))
                  for k in range(0, half, max(1, half // 32))]
        origin, direction = min(chords, key=lambda line: np.median(line_distances(p, *line)))
        keep = None
        for _ in range(10):
            dist = line_distances(p, origin, direction)
            new = dist <= max(8 * np.median(dist), floor)
            if keep is not None and (new == keep).all():
                break
            keep = new
            origin = p[keep].mean(axis=0)
            direction = np.linalg.svd(p[keep] - origin, full_matrices=False)[2][0]
        kept.append(p[keep])
    return ls_plane(np.vstack(kept))


def part_starts(seeds):
    print("== first fit of camera 1's plane (2 views with laser), start error: median / worst degrees")
    fits = {"plain": lambda v, f: ls_plane(np.vstack(v)), "reject": reject_plane, "tukey": tukey_plane,
            "view lines": view_lines_plane}
    print(f"{'pixels off the line':34s}" + "".join(f"{k:>20s}" for k in fits))
    cells = [("1 % scattered", 0.01, False), ("3 % scattered", 0.03, False), ("5 % scattered", 0.05, False),
             ("10 % scattered", 0.10, False), ("30 % scattered", 0.30, False),
             ("5 % ghost segment", 0.05, True), ("10 % ghost segment", 0.10, True), ("30 % ghost segment", 0.30, True)]
    for name, fraction, ghost in cells:
        for noise in (0.0, 0.3):
            errs = {k: [] for k in fits}
            for seed in range(seeds):
                data, truth = rig_device(seed, noise, 0.0, laser_views=2)
                up = data["upstream"]
                rc, tc = rig_synth.from_iso3(up["cam_se3_rig"][1])
                rng = np.random.default_rng(seed + 77)
                views = []
                for v, view in enumerate(data["dataset"]["views"]):
                    if view["laser_pixels"][1] is None:
                        continue
                    px = np.asarray(view["laser_pixels"][1])
                    if ghost:
                        m = int(fraction * len(px))
                        first = rng.integers(0, len(px) - m)
                        px[first:first + m, 1] += rng.uniform(15, 150) * rng.choice([-1, 1])
                    else:
                        px = add_reflections(px, fraction, rng, H)
                    r, t = rig_synth.from_iso3(up["rig_se3_target"][v])
                    views.append(back_project(rc @ r, rc @ t + tc, px))
                floor = 2.0 * np.median(np.linalg.norm(np.vstack(views), axis=1)) / CAM["fx"]
                for k, fit in fits.items():
                    n, d = fit(views, floor)
                    errs[k].append(plane_error({"normal": n, "distance": d}, truth[1])[0])
            print(f"{name + f', {noise} px':34s}" +
                  "".join(f"{np.median(e):9.3f} /{max(e):8.3f}" for e in errs.values()))


# ---------------------------------------------------------------- calibrations

def call(fn):
    """(result, None) or (None, message)."""
    try:
        return fn(), None
    except Exception as e:  # noqa: BLE001 - every refusal is counted with its text
        return None, str(e)


class Cell:
    def __init__(self, name):
        self.name, self.errors, self.clean, self.refused, self.beyond = name, [], [], Counter(), 0
        self.truth_start = []  # degrees, the same call started at the true planes

    def add(self, result, clean):
        """`result`, `clean`: (deg, mm) of the runs with and without reflections, or a
        refusal message."""
        if isinstance(result, str):
            self.refused[result.split(":")[-1].strip()[:60]] += 1
            return
        self.errors.append(result)
        if not isinstance(clean, str):
            self.clean.append(clean)
            if (result[0] > max(3 * clean[0], FLOOR_DEG)) or (result[1] > max(3 * clean[1], FLOOR_MM)):
                self.beyond += 1

    def row(self):
        e = np.array(self.errors) if self.errors else np.full((1, 2), np.nan)
        c = np.array(self.clean) if self.clean else np.full((1, 2), np.nan)
        refused = sum(self.refused.values())
        truth = f"{max(self.truth_start):8.4f}" if self.truth_start else f"{'-':>8s}"
        return (f"{self.name:40s} {np.median(e[:, 0]):8.4f} {e[:, 0].max():8.4f} {e[:, 1].max():8.3f}"
                f"   {c[:, 0].max():8.4f} {c[:, 1].max():8.3f}   {truth}   {self.beyond:6d} {refused:7d}")


def table_header(title):
    print(f"== {title}")
    print(f"{'cell':40s} {'deg med':>8s} {'deg max':>8s} {'mm max':>8s}   {'clean°':>8s} {'clean mm':>8s}   "
          f"{'truth°':>8s}   {'beyond':>6s} {'refused':>7s}")


def part_reflections(seeds):
    table_header("reflections: plane errors with reflections (worst reflection-free; worst from the true planes), "
                 "beyond 3× and refusals")
    refusals = Counter()
    for noise in (0.0, 0.3):
        for fraction in (0.01, 0.03, 0.05):
            cells = []
            dev = Cell(f"device {fraction:.0%} {noise} px")
            for seed in range(seeds):
                runs = []
                for refl in (fraction, 0.0):
                    views, truth = device(seed, noise, refl)
                    out, err = call(lambda: _lumetra.run_laserline_device(views))
                    runs.append(err if err else plane_error(out["estimate"]["params"]["plane"], truth))
                dev.add(*runs)
            cells.append(dev)
            for residual in ("LineDistNormalized", "PointToPlane"):
                for laser_views in (2, 3):
                    short = "line" if residual == "LineDistNormalized" else "p2p"
                    config = rls.device_config(residual)
                    cell = Cell(f"rig {short}, laser in {laser_views} views {fraction:.0%} {noise} px")
                    for seed in range(seeds):
                        runs = []
                        for refl in (fraction, 0.0):
                            data, planes = rig_device(seed, noise, refl, laser_views)
                            out, err = call(lambda: _lumetra.run_rig_laserline_device(data, config))
                            runs.append(err if err else max(plane_error(out["laser_planes_cam"][c], planes[c])
                                                             for c in range(2)))
                            if refl > 0:
                                data["initial_planes_cam"] = [{"normal": list(map(float, p["normal"])),
                                                               "distance": p["distance"]} for p in planes]
                                ts, _ = call(lambda: _lumetra.run_rig_laserline_device(data, config))
                                if ts:
                                    cell.truth_start.append(max(plane_error(ts["laser_planes_cam"][c], planes[c])[0]
                                                                for c in range(2)))
                        cell.add(*runs)
                    cells.append(cell)
            for mode in ("EyeInHand", "EyeToHand"):
                cell = Cell(f"joint {mode} {fraction:.0%} {noise} px")
                for seed in range(seeds):
                    runs = []
                    for refl in (fraction, 0.0):
                        jc = joint(seed, mode, noise, refl)
                        config = None if mode == "EyeInHand" else rls.joint_config(mode, laser_loss=JOINT_LASER_LOSS)
                        out, err = call(lambda: _lumetra.run_rig_handeye_laserline(jc.payload, config))
                        runs.append(err if err else max(plane_error(out["laser_planes_cam"][c], jc.truth.planes_cam[c])
                                                         for c in range(2)))
                    cell.add(*runs)
                cells.append(cell)
            for cell in cells:
                print(cell.row(), flush=True)
                refusals.update(cell.refused)
    for message, count in refusals.most_common():
        print(f"   refused {count}×: …{message}")


def part_weights(seeds):
    print("== laser_weight: worst plane (deg, mm) and fx (px) error, runs at the cap, runs above the truth's objective")
    print(f"{'cell':40s} {'deg max':>9s} {'mm max':>9s} {'fx max':>9s} {'capped':>7s} {'above':>6s} {'refused':>8s}")
    for residual in ("LineDistNormalized", "PointToPlane"):
        for noise in (0.0, 0.3):
            for weight in (1.0, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8):
                config = ls.device_config(ls.optimize_config(laser_residual_type=residual, laser_weight=weight))
                rows, capped, above, refused = [], 0, 0, 0
                for seed in range(seeds):
                    views, truth = device(seed, noise, 0.0)
                    out, err = call(lambda: _lumetra.run_laserline_device(views, config))
                    if err:
                        refused += 1
                        continue
                    est = out["estimate"]
                    fx_error = abs(est["params"]["intrinsics"]["fx"] - CAM["fx"])
                    rows.append((*plane_error(est["params"]["plane"], truth), fx_error))
                    capped += est["report"]["num_iters"] >= config["solver"]["max_iters"]
                    if noise > 0:
                        at_truth = device_objective_at_truth(views, truth, config)
                        above += est["report"]["final_cost"] > at_truth * (1 + 1e-6)
                r = np.array(rows) if rows else np.full((1, 3), np.nan)
                print(f"{residual} w={weight:<8g} {noise} px".ljust(40) +
                      f" {r[:, 0].max():9.5f} {r[:, 1].max():9.4f} {r[:, 2].max():9.3f} {capped:7d} "
                      f"{above if noise > 0 else '-':>6} {refused:8d}", flush=True)


def part_weak(seeds):
    print("== weak views: 6 boards turned only about the laser line, exact pixels, default configuration")
    wrong, capped, refused, worst = 0, 0, Counter(), 0.0
    for seed in range(seeds):
        rng = np.random.default_rng(seed + 100)
        views, truth = device(seed, 0.0, 0.0, poses=about_line_poses(rng))
        out, err = call(lambda: _lumetra.run_laserline_device(views))
        if err:
            refused[err.split(":")[-1].strip()[:60]] += 1
            continue
        deg, _ = plane_error(out["estimate"]["params"]["plane"], truth)
        worst = max(worst, deg)
        wrong += deg > FLOOR_DEG
        capped += out["estimate"]["report"]["num_iters"] >= 50
    print(f"runs {seeds}: beyond {FLOOR_DEG}° {wrong}, at the cap {capped}, worst {worst:.4f}°, refused "
          f"{sum(refused.values())} {dict(refused)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", type=int, default=20)
    ap.add_argument("--parts", default="starts,reflections,weights,weak")
    ap.add_argument("--joint-laser-loss", default=None,
                    help='the joint default laser loss of the build measured, as JSON (the previous build: \'"None"\')')
    args = ap.parse_args()
    if args.joint_laser_loss is not None:
        global JOINT_LASER_LOSS
        JOINT_LASER_LOSS = json.loads(args.joint_laser_loss)
    parts = {"starts": part_starts, "reflections": part_reflections, "weights": part_weights, "weak": part_weak}
    for name in args.parts.split(","):
        t = time.time()
        parts[name](args.seeds)
        print(f"   ({name}: {time.time() - t:.0f} s)\n", flush=True)


if __name__ == "__main__":
    main()
