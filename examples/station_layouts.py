"""Where a robot takes its camera (or rig): observer_se3_target poses of hand-eye stations
laid out the way real data sets often are, rather than each drawn at random.

In both mounting modes two stations share the robot's orientation exactly when they
share the observer's orientation towards the target, so these layouts set the robot's
orientations too:

  shared    `shared` stations (the first ones) share one orientation and differ only
            by translation, on a raster 0.1–0.15 m apart (the robot moved in pure
            translations); the others are drawn as planar_synth.random_pose draws them,
            or, given `turns` [(axis, degrees), ...], turned from the shared orientation
            about those axes of the observer's frame
  groups    the stations fall into `groups` rasters of one orientation each
  two_axes  every station is turned from one orientation about one of two fixed axes,
            by 10–30° either way
  small     every station is turned from one orientation by 10–20° about a random axis
  flip      random stations, but station `flip` is station flip − 1 turned by 179–180°
            about its optical axis (a wrist flip)
  distances random orientations as planar_synth.random_pose draws them, with the grid
            centre at the given `distances` (one per station, metres; see
            `station_distances`) and up to 0.05 m off the optical axis

Rasters keep the grid centre within a modest angle of the optical axis, at depths of
`distance` ± 0.1 m.

wrist_layout gives one more: the robot turns its wrist with the camera (or rig) on the
flange. From one pose drawn as planar_synth.random_pose draws it, every station turns
the observer by up to `max_turn` radians about each of its axes (uniform, the axes
independent) about a point `pivot` metres behind it on its optical axis: the
orientations of two stations differ by up to about 30° at the default 0.25 rad, and the
observer's centre moves by a few centimetres.

first_in_view draws a layout again until every view sees the whole target.

far_station draws a station 2–2.5 m from the target, where its view fits a second pose
(the target tilted the other way about the line of sight) nearly as well.

partial_layout draws random stations of which some see only part of the target, in a
corner of the image (corner_station): the target hangs over the image's edges, and a
detector reports the 12–20 corners inside it (keep_seen cuts a payload's observations
of those stations to them).
"""
import numpy as np

from planar_synth import grid, project, random_pose, rodrigues

IMAGE = (1280, 720)


def _unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v)


def _looking(rot, centre, offset):
    """observer_se3_target with rotation `rot` and the grid centre at `offset` in the
    observer's frame."""
    return rot, np.asarray(offset, float) - rot @ centre


def _raster(count, rng, distance):
    """`count` grid-centre offsets in the observer's frame on a raster: steps of
    0.10–0.15 m across, rows and depth layers alternating."""
    step = rng.uniform(0.10, 0.15)
    cols = 3
    out = []
    for k in range(count):
        col, row = k % cols, (k // cols) % 3
        layer = k // (3 * cols)
        x = (col - 1) * step
        y = (row - 1) * step * 0.8
        z = distance + (-0.1 if layer % 2 == 0 else 0.1) * min(1.0, layer)
        out.append(np.array([x, y, z]))
    return out


def station_distances(spread, num_views, rng):
    """Distances from observer to target (metres), one per station, for a `spread`:
    (near, far) uniform between the two; ("log", near, far) log-uniform between them;
    a list of ((near, far), count) ranges, uniform within each, in order (the last
    range takes the stations left over)."""
    if isinstance(spread, tuple) and spread[0] == "log":
        return list(np.exp(rng.uniform(np.log(spread[1]), np.log(spread[2]), num_views)))
    if isinstance(spread, tuple):
        return list(rng.uniform(spread[0], spread[1], num_views))
    out = []
    for k, ((near, far), count) in enumerate(spread):
        count = num_views - len(out) if k == len(spread) - 1 else count
        out += list(rng.uniform(near, far, count))
    return out


def station_layout(kind, num_views, rng, centre, distance=0.6, shared=None, groups=3, flip=1, turns=None,
                   distances=None):
    """`num_views` observer_se3_target poses of the layout `kind` (see the module)."""
    if kind == "distances":
        poses = []
        for d in distances:
            rot, _ = random_pose(rng, centre, d)
            poses.append(_looking(rot, centre, [rng.uniform(-0.05, 0.05), rng.uniform(-0.05, 0.05), d]))
        return poses
    base, _ = random_pose(rng, centre, distance)
    if kind == "shared":
        shared = num_views - 2 if shared is None else shared
        poses = [_looking(base, centre, off) for off in _raster(shared, rng, distance)]
        if turns is None:
            return poses + [random_pose(rng, centre, distance) for _ in range(num_views - shared)]
        return poses + [_looking(rodrigues(_unit(axis) * np.radians(degrees)) @ base, centre, [0.0, 0.0, distance])
                        for axis, degrees in turns]
    if kind == "groups":
        sizes = [num_views // groups + (1 if g < num_views % groups else 0) for g in range(groups)]
        poses = []
        for size in sizes:
            rot, _ = random_pose(rng, centre, distance)
            poses += [_looking(rot, centre, off) for off in _raster(size, rng, distance)]
        return poses
    if kind == "two_axes":
        axes = [_unit([1.0, 0.2, 0.0]), _unit([-0.1, 1.0, 0.3])]
        poses = []
        for k in range(num_views):
            angle = np.radians(rng.uniform(10.0, 30.0)) * rng.choice([-1.0, 1.0])
            rot = base @ rodrigues(axes[k % 2] * angle) if k else base
            poses.append(_looking(rot, centre, [rng.uniform(-0.05, 0.05), rng.uniform(-0.05, 0.05),
                                                distance * rng.uniform(0.85, 1.15)]))
        return poses
    if kind == "small":
        poses = []
        for k in range(num_views):
            turn = rodrigues(_unit(rng.normal(size=3)) * np.radians(rng.uniform(10.0, 20.0))) if k else np.eye(3)
            poses.append(_looking(turn @ base, centre, [rng.uniform(-0.05, 0.05), rng.uniform(-0.05, 0.05),
                                                        distance * rng.uniform(0.85, 1.15)]))
        return poses
    if kind == "flip":
        poses = [random_pose(rng, centre, distance) for _ in range(num_views)]
        rot, t = poses[flip - 1]
        half_turn = rodrigues(np.array([0.0, 0.0, np.radians(rng.uniform(179.0, 180.0))]))
        poses[flip] = _looking(half_turn @ rot, centre, half_turn @ (rot @ centre + t))
        return poses
    raise ValueError(f"unknown layout {kind!r}")


def wrist_layout(num_views, rng, centre, distance=0.6, max_turn=0.25, pivot=0.12):
    """`num_views` observer_se3_target poses of the wrist turns (see the module)."""
    base_rot, base_t = random_pose(rng, centre, distance)
    p = np.array([0.0, 0.0, -pivot])  # the pivot, in the nominal observer frame
    poses = []
    for _ in range(num_views):
        turn = rodrigues(rng.uniform(-max_turn, max_turn, 3))
        # The turned observer keeps the pivot in place: x_nominal = turn·x + (p − turn·p).
        shift = p - turn @ p
        poses.append((turn.T @ base_rot, turn.T @ (base_t - shift)))
    return poses


def far_station(rng, centre, distances=(2.0, 2.5)):
    """observer_se3_target of a far station: the target tilted by 5–30° about an axis
    across the line of sight and turned about its normal by up to 0.5 rad, its centre
    `centre` (target frame) distances[0]–distances[1] metres ahead and within 0.1 m of
    the optical axis. Small in the image, such a view fits a second pose nearly as well:
    the target tilted the other way about the line of sight."""
    angle = rng.uniform(-np.pi, np.pi)
    axis = np.array([np.cos(angle), np.sin(angle), 0.0])
    tilt = rodrigues(axis * np.radians(rng.uniform(5.0, 30.0)))
    rot = tilt @ rodrigues(np.array([0.0, 0.0, 0.5 * rng.uniform(-1, 1)]))
    ahead = np.array([rng.uniform(-0.1, 0.1), rng.uniform(-0.1, 0.1), rng.uniform(*distances)])
    return rot, ahead - rot @ centre


def _seen(cam, pose, points, size):
    """Which points lie in front of a camera at camera_se3_target `pose` and project
    into its image, and their pixels."""
    depth = (points @ pose[0].T + pose[1])[:, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        px = project(cam, pose[0], pose[1], points)
    inside = (depth > 0.05) & np.all(np.isfinite(px), axis=1) & (px[:, 0] > 0) & (px[:, 0] < size[0]) \
        & (px[:, 1] > 0) & (px[:, 1] < size[1])
    return inside, px


def _in_one_corner(px, size):
    left, top = px[:, 0] < size[0] / 2, px[:, 1] < size[1] / 2
    return bool((left.all() or not left.any()) and (top.all() or not top.any()))


def corner_station(rng, cameras, distance=0.6, seen=(12, 20), size=IMAGE, attempts=200000):
    """observer_se3_target of a station at about `distance` whose first camera sees
    seen[0]–seen[1] of the target's corners (planar_synth.grid), all in one corner of its
    image, and every other camera as many likewise, or none. `cameras`: per camera of the
    observer, its camera (planar_synth.project's dict) and its pose in the observer's
    frame, cam_se3_observer as (R, t) (the identity for a single camera)."""
    points = grid()
    centre = points.mean(axis=0)
    first = cameras[0][0]
    for _ in range(attempts):
        rot, _ = random_pose(rng, centre, distance)
        z = distance * rng.uniform(0.85, 1.15)
        # The target's centre anywhere about a corner of the first camera's image.
        u = rng.choice([-1.0, 1.0]) * rng.uniform(0.8, 1.25) * first["cx"]
        v = rng.choice([-1.0, 1.0]) * rng.uniform(0.8, 1.3) * first["cy"]
        rot_t = (rot, np.array([u / first["fx"] * z, v / first["fy"] * z, z]) - rot @ centre)
        for c, (cam, (rc, tc)) in enumerate(cameras):
            inside, px = _seen(cam, (rc @ rot_t[0], rc @ rot_t[1] + tc), points, size)
            n = int(inside.sum())
            if (n or c == 0) and not (seen[0] <= n <= seen[1] and _in_one_corner(px[inside], size)):
                break
        else:
            return rot_t
    raise RuntimeError("no station sees part of the target in a corner of the image")


def partial_layout(num_views, stations, cameras, rng, distance=0.6):
    """`num_views` observer_se3_target poses drawn as planar_synth.random_pose draws them,
    those listed in `stations` seeing part of the target in a corner of the image
    (corner_station)."""
    centre = grid().mean(axis=0)
    return [corner_station(rng, cameras, distance) if k in stations else random_pose(rng, centre, distance)
            for k in range(num_views)]


def _inside(px, size):
    return (px[:, 0] > 0) & (px[:, 0] < size[0]) & (px[:, 1] > 0) & (px[:, 1] < size[1])


def first_in_view(draw, seed, size=IMAGE, attempts=200):
    """The first draw(rng) of a generator seeded with `seed` whose last element, a list of
    pixel arrays (None for a camera that saw nothing), lies wholly inside the image: a
    layout (wrist_layout, say) whose views all see the whole target."""
    rng = np.random.default_rng(seed)
    for _ in range(attempts):
        made = draw(rng)
        if all(px is None or _inside(px, size).all() for px in made[-1]):
            return made
    raise RuntimeError("no layout keeps the target inside the image")


def keep_seen(payload, stations, size=IMAGE, min_laser_pixels=8):
    """The payload (single camera, rig or joint laser call) with the observations of
    `stations` cut to what each camera saw: the target corners whose pixels lie inside
    its image, and the laser pixels likewise (none when fewer than `min_laser_pixels`
    are left); a camera that saw no corner is left without observation."""
    views = list(payload["views"])
    for k in stations:
        obs = views[k]["obs"]
        slots = obs["cameras"] if "cameras" in obs else [obs]
        kept = []
        for slot in slots:
            px = np.asarray(slot["points_2d"]) if slot is not None else np.zeros((0, 2))
            inside = _inside(px, size)
            kept.append({**slot, "points_3d": [p for p, i in zip(slot["points_3d"], inside) if i],
                         "points_2d": px[inside].tolist()} if inside.any() else None)
        if "cameras" not in obs:
            views[k] = {**views[k], "obs": kept[0]}
            continue
        cut = {**obs, "cameras": kept}
        if "laser_pixels" in obs:
            lasers = []
            for slot, line in zip(kept, obs["laser_pixels"]):
                line = np.asarray(line) if line is not None and slot is not None else np.zeros((0, 2))
                inside = _inside(line, size)
                lasers.append(line[inside].tolist() if inside.sum() >= min_laser_pixels else None)
            cut["laser_pixels"] = lasers
        views[k] = {**views[k], "obs": cut}
    return {**payload, "views": views}
