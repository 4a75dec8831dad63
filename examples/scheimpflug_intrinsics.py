"""Example: calibrate a camera with a tilted (Scheimpflug) sensor from synthetic views.

A known camera (fx ≈ 800, Brown–Conrady lens with k1 and k2, sensor tilted by 0.1 rad
about x and −0.05 rad about y) looks at a 9×6 grid of target points from 20 poses; its
pixels get 0.3 px of Gaussian noise. `run_scheimpflug_intrinsics` then calibrates the
camera from those observations alone (closed-form tilt search, staged refinement), and
the example prints the calibrated camera, its fit and how far each parameter landed
from the truth.

A small tilt moves the image almost as a shifted principal point does, so the example
also prints the two combinations cy − fy·tilt_x and cx + fx·tilt_y, which the views
pin down more tightly than the principal point or the tilt alone.

    .venv/bin/python examples/scheimpflug_intrinsics.py
"""
import math
import time

import numpy as np

import _lumetra
from synthetic import planar_dataset, project_tilted


TRUTH = {"fx": 800.0, "fy": 790.0, "cx": 640.0, "cy": 360.0, "k1": -0.2, "k2": 0.05,
         "tilt_x": 0.1, "tilt_y": -0.05}
NOISE_PX = 0.3


def synthesise():
    """A planar dataset payload: target points in metres, noisy pixels, no metadata."""
    return planar_dataset(TRUTH, num_views=20, noise_px=NOISE_PX, seed=3, projection=project_tilted)


def with_combinations(values):
    return {**values,
            "cy-fy*tilt_x": values["cy"] - values["fy"] * values["tilt_x"],
            "cx+fx*tilt_y": values["cx"] + values["fx"] * values["tilt_y"]}


def main():
    print(f"lumetra {_lumetra.library_version()}")
    dataset = synthesise()
    n_points = sum(len(v["obs"]["points_3d"]) for v in dataset["views"])
    print(f"synthetic dataset: {len(dataset['views'])} views of a 9x6 target, {n_points} points, "
          f"{NOISE_PX} px noise, sensor tilted by ({TRUTH['tilt_x']}, {TRUTH['tilt_y']}) rad")

    start = time.perf_counter()
    result = _lumetra.run_scheimpflug_intrinsics(dataset)
    elapsed = time.perf_counter() - start

    camera = result["params"]["camera"]
    k, d, s = camera["intrinsics"], camera["distortion"], camera["sensor"]
    estimate = with_combinations({**{n: k[n] for n in ("fx", "fy", "cx", "cy")}, "k1": d["k1"], "k2": d["k2"],
                                  "tilt_x": s["tilt_x"], "tilt_y": s["tilt_y"]})
    truth = with_combinations(TRUTH)
    report = result["report"]
    residuals = result["per_feature_residuals"]
    hist = residuals["target_hist_per_camera"][0]
    rms = math.sqrt(np.mean([r["error_px"] ** 2 for r in residuals["target"]]))

    print(f"\ncalibrated in {elapsed * 1e3:.1f} ms (final refinement: {report['num_iters']} iterations, "
          f"final cost {report['final_cost']:.4g})")
    print(f"camera: {camera['projection']['type']} projection, {d['type']} distortion "
          f"(k3, p1, p2 held at {d['k3']}, {d['p1']}, {d['p2']}), {s['type']} sensor")
    print(f"mean reprojection error: {result['mean_reproj_error']:.4f} px, RMS {rms:.4f} px "
          f"(noise of {NOISE_PX} px gives a mean of about {NOISE_PX * math.sqrt(math.pi / 2):.4f} px)")
    print(f"residuals: {hist['count']} points, max {hist['max']:.3f} px, "
          f"buckets <=1/2/5/10/>10 px: {'/'.join(map(str, hist['counts']))}")
    print(f"\n{'':14}{'estimate':>14}{'truth':>14}{'error':>14}")
    for name, value in estimate.items():
        print(f"{name:14}{value:14.6g}{truth[name]:14.6g}{value - truth[name]:14.3g}")


if __name__ == "__main__":
    main()
