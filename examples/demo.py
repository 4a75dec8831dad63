"""Demo: calibrate a camera from synthetic views of a planar target.

A known camera (pinhole, fx ≈ 800, Brown–Conrady distortion) looks at a 9×6 grid of
target points from 20 poses; its pixels get 0.3 px of Gaussian noise. lumetra then
calibrates the camera from those observations alone, and the demo prints the result,
its mean reprojection error and how far each parameter landed from the truth.
"""
import time

import numpy as np

import _lumetra

TRUTH = {"fx": 800.0, "fy": 790.0, "cx": 640.0, "cy": 360.0,
         "k1": -0.2, "k2": 0.05, "k3": 0.0, "p1": 1e-3, "p2": -5e-4}
NOISE_PX = 0.3


def rotation(rvec):
    """Rotation matrix of an axis-angle vector (Rodrigues)."""
    theta = np.linalg.norm(rvec)
    if theta < 1e-15:
        return np.eye(3)
    k = rvec / theta
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(theta) * kx + (1 - np.cos(theta)) * kx @ kx


def project(cam, rot, t, points):
    """Pinhole projection with Brown–Conrady distortion of target points under a pose."""
    pc = points @ rot.T + t
    x, y = pc[:, 0] / pc[:, 2], pc[:, 1] / pc[:, 2]
    r2 = x * x + y * y
    radial = 1 + cam["k1"] * r2 + cam["k2"] * r2 ** 2 + cam["k3"] * r2 ** 3
    xd = x * radial + 2 * cam["p1"] * x * y + cam["p2"] * (r2 + 2 * x * x)
    yd = y * radial + cam["p1"] * (r2 + 2 * y * y) + 2 * cam["p2"] * x * y
    return np.stack([cam["fx"] * xd + cam["cx"], cam["fy"] * yd + cam["cy"]], axis=1)


def synthesise(num_views=20, cols=9, rows=6, square=0.03, seed=7):
    """A planar dataset payload: target points in metres, noisy pixels, no metadata."""
    rng = np.random.default_rng(seed)
    xs, ys = np.meshgrid(np.arange(cols) * square, np.arange(rows) * square)
    target = np.stack([xs.ravel(), ys.ravel(), np.zeros(xs.size)], axis=1)
    centre = target.mean(axis=0)
    views = []
    for _ in range(num_views):
        # Tilt the target up to ~0.5 rad about a random in-plane axis and turn it about
        # its normal; put its centre about 0.6 m in front of the camera.
        a = rng.uniform(-np.pi, np.pi)
        tilt = 0.5 * (0.4 + 0.6 * rng.uniform())
        rot = rotation(tilt * np.array([np.cos(a), np.sin(a), 0.0])) @ rotation(
            np.array([0.0, 0.0, 0.5 * rng.uniform(-1, 1)]))
        t = np.array([0.05 * rng.uniform(-1, 1), 0.05 * rng.uniform(-1, 1), 0.6 * (1 + 0.2 * rng.uniform(-1, 1))])
        pixels = project(TRUTH, rot, t - rot @ centre, target)
        pixels += rng.normal(0.0, NOISE_PX, pixels.shape)
        views.append({"obs": {"points_3d": target.tolist(), "points_2d": pixels.tolist()}, "meta": None})
    return {"views": views}


def main():
    print(f"lumetra {_lumetra.library_version()}")
    dataset = synthesise()
    n_points = sum(len(v["obs"]["points_3d"]) for v in dataset["views"])
    print(f"synthetic dataset: {len(dataset['views'])} views of a 9x6 target, {n_points} points, "
          f"{NOISE_PX} px noise")

    start = time.perf_counter()
    result = _lumetra.run_planar_intrinsics(dataset)
    elapsed = time.perf_counter() - start

    camera = result["params"]["camera"]
    k, d = camera["intrinsics"], camera["distortion"]
    estimate = {**{n: k[n] for n in ("fx", "fy", "cx", "cy")}, **{n: d[n] for n in ("k1", "k2", "k3", "p1", "p2")}}
    report = result["report"]
    hist = result["per_feature_residuals"]["target_hist_per_camera"][0]

    print(f"\ncalibrated in {elapsed * 1e3:.1f} ms ({report['num_iters']} iterations, "
          f"final cost {report['final_cost']:.4g})")
    print(f"camera: {camera['projection']['type']} projection, {d['type']} distortion, "
          f"{camera['sensor']['type']} sensor")
    print(f"mean reprojection error: {result['mean_reproj_error']:.4f} px "
          f"(noise of {NOISE_PX} px gives about {NOISE_PX * np.sqrt(np.pi / 2):.4f} px)")
    print(f"residuals: {hist['count']} points, max {hist['max']:.3f} px, "
          f"buckets <=1/2/5/10/>10 px: {'/'.join(map(str, hist['counts']))}")
    print(f"\n{'':6}{'estimate':>14}{'truth':>14}{'error':>14}")
    for name, value in estimate.items():
        print(f"{name:6}{value:14.6g}{TRUTH[name]:14.6g}{value - TRUTH[name]:14.3g}")


if __name__ == "__main__":
    main()
