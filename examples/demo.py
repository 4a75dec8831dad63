"""Demo: calibrate a camera from synthetic views of a planar target.

A known camera (pinhole, fx ≈ 800, Brown–Conrady distortion) looks at a 9×6 grid of
target points from 20 poses; its pixels get 0.3 px of Gaussian noise. lumetra then
calibrates the camera from those observations alone, and the demo prints the result,
its mean reprojection error and how far each parameter landed from the truth.

    bash scripts/demo.sh             (builds the module first)
    .venv/bin/python examples/demo.py
"""
import time

import numpy as np

import _lumetra
from synthetic import CAMERA as TRUTH, planar_dataset


NOISE_PX = 0.3


def synthesise():
    """A planar dataset payload: target points in metres, noisy pixels, no metadata."""
    return planar_dataset(TRUTH, num_views=20, noise_px=NOISE_PX, seed=7)


def reach(dataset):
    """The largest r² = x² + y² of the pixels in the normalised image of the true camera."""
    px = np.concatenate([np.asarray(v["obs"]["points_2d"]) for v in dataset["views"]])
    x, y = (px[:, 0] - TRUTH["cx"]) / TRUTH["fx"], (px[:, 1] - TRUTH["cy"]) / TRUTH["fy"]
    return float(np.max(x * x + y * y))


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
    print(f"k2 is loosely determined: the 20 views reach only r² ≤ {reach(dataset):.2f} of the normalised "
          "image, where k1·r², k2·r⁴ and the focal lengths trade off (k3 is held at 0 by default).")


if __name__ == "__main__":
    main()
