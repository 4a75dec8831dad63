"""Example: calibrate a synthetic laser-line device.

A camera with Brown–Conrady distortion and a tilted (Scheimpflug) sensor looks at a
9×7 target (2 cm squares) in 10 poses about 0.5 m away; a laser plane, known in the
camera frame, draws a line on the target in every view. Target pixels and laser pixels
get Gaussian noise. `run_laserline_device` then calibrates the camera, the target poses
and the laser plane from those observations alone, with the default configuration
(only the sensor's known tilt and the laser residual set), and the example prints the
plane and its error against the truth.

With `--table` it also prints the plane's normal-angle and distance errors for both
laser residual types at 0.1, 0.3 and 1 px of noise (mean and worst over five seeds).

    .venv/bin/python examples/laserline_device.py [--table]
"""
import copy
import sys
import time

import numpy as np

import _lumetra
from synthetic import grid, project_tilted, rotation, same_side


TRUTH = {"fx": 1250.0, "fy": 1240.0, "cx": 640.0, "cy": 512.0,
         "k1": -0.08, "k2": 0.03, "k3": 0.0, "p1": 4e-4, "p2": -3e-4,
         "tilt_x": 0.02, "tilt_y": -0.015}
NOISE_PX = 0.3


def laser_plane():
    """n·X + d = 0 in the camera frame: through (0, 0, 0.5 m), leaning towards the camera."""
    n = np.array([1.0, 0.05, 0.3])
    n /= np.linalg.norm(n)
    return n, float(-n @ np.array([0.0, 0.0, 0.5]))


def rot(axis, angle):
    """Rotation by `angle` about the camera axis 0 (x), 1 (y) or 2 (z)."""
    v = np.zeros(3)
    v[axis] = angle
    return rotation(v)


def synthesise(num_views=10, noise_px=NOISE_PX, seed=7):
    """The input payload: one view per target pose with its laser pixels."""
    rng = np.random.default_rng(seed)
    n, d = laser_plane()
    target = grid(9, 7, 0.02)
    target -= target.mean(axis=0)
    views = []
    for _ in range(num_views):
        r = rot(0, rng.uniform(-0.4, 0.4)) @ rot(1, rng.uniform(-0.4, 0.4)) @ rot(2, rng.uniform(-0.3, 0.3))
        t = np.array([rng.uniform(-0.03, 0.03), rng.uniform(-0.03, 0.03), rng.uniform(0.45, 0.55)])
        pixels = project_tilted(TRUTH, r, t, target) + rng.normal(0.0, noise_px, (len(target), 2))
        # The laser line on the target: n_t·X + d_t = 0 with z = 0 in the target frame.
        n_t, d_t = r.T @ n, d + n @ t
        a = np.linspace(-0.09, 0.09, 40)
        line = np.stack([-(n_t[1] * a + d_t) / n_t[0], a, np.zeros_like(a)], axis=1)
        laser = project_tilted(TRUTH, r, t, line) + rng.normal(0.0, noise_px, (len(a), 2))
        views.append({"obs": {"points_3d": target.tolist(), "points_2d": pixels.tolist()},
                      "meta": {"laser_pixels": laser.tolist()}})
    return views


# The configuration a calibration runs with when it is given none (docs/payloads.md).
DEFAULT_CONFIG = {
    "init": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
    "sensor_init": {"tilt_x": 0.0, "tilt_y": 0.0},
    "solver": {"max_iters": 50, "verbosity": 0, "robust_loss": "None"},
    "optimize": {
        "calib_loss": {"Huber": {"scale": 1.0}},
        "laser_loss": {"Huber": {"scale": 0.01}},
        "calib_weight": 1.0,
        "laser_weight": 1.0,
        "fix_camera": {"intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
                       "distortion": {"k1": False, "k2": False, "k3": True, "p1": False, "p2": False}},
        "fix_sensor": True,
        "fix_poses": [],
        "fix_plane": False,
        "laser_residual_type": "LineDistNormalized",
    },
}


def config(residual_type):
    """The default configuration with what a user of this device sets: the sensor tilt,
    known from the device's design (and held, as by default), and the laser residual."""
    cfg = copy.deepcopy(DEFAULT_CONFIG)
    cfg["sensor_init"] = {"tilt_x": TRUTH["tilt_x"], "tilt_y": TRUTH["tilt_y"]}
    cfg["optimize"]["laser_residual_type"] = residual_type
    return cfg


def plane_errors(plane):
    """(normal angle in degrees, |distance error| in metres) against the truth."""
    n_true, d_true = laser_plane()
    n, d = same_side(plane, n_true)
    return np.degrees(np.arctan2(np.linalg.norm(np.cross(n, n_true)), n @ n_true)), abs(d - d_true)


def main():
    print(f"lumetra {_lumetra.library_version()}")
    views = synthesise()
    print(f"synthetic device: {len(views)} views, {sum(len(v['meta']['laser_pixels']) for v in views)} laser pixels, "
          f"{NOISE_PX} px noise, sensor tilt ({TRUTH['tilt_x']}, {TRUTH['tilt_y']}) rad")
    print("a plane n·X + d = 0 is the same plane as (−n)·X − d = 0: each fitted plane is shown "
          "with its normal on the truth's side")
    for residual_type in ("LineDistNormalized", "PointToPlane"):
        start = time.perf_counter()
        out = _lumetra.run_laserline_device(views, config(residual_type))
        elapsed = time.perf_counter() - start
        params, stats = out["estimate"]["params"], out["stats"]
        unit = "m" if residual_type == "PointToPlane" else "px"
        angle, dist = plane_errors(params["plane"])
        n_true, d_true = laser_plane()
        print(f"\n{residual_type}: calibrated in {elapsed * 1e3:.0f} ms "
              f"({out['estimate']['report']['num_iters']} iterations)")
        n, d = same_side(params["plane"], n_true)
        print(f"  plane normal   {np.round(n, 6)}  truth {np.round(n_true, 6)}")
        print(f"  plane distance {d:.6f} m  truth {d_true:.6f} m")
        print(f"  plane error: normal {angle:.4f} deg, distance {dist * 1e3:.4f} mm")
        print(f"  fx {params['intrinsics']['fx']:.2f} (truth {TRUTH['fx']}), "
              f"fy {params['intrinsics']['fy']:.2f} (truth {TRUTH['fy']})")
        print(f"  mean reprojection error {stats['mean_reproj_error']:.4f} px, "
              f"mean laser error {stats['mean_laser_error']:.4g} {unit}")

    if "--table" in sys.argv:
        print("\nplane error over five seeds (mean / worst):")
        print(f"{'residual':20}{'noise px':>9}{'normal deg':>22}{'distance mm':>22}")
        for residual_type in ("LineDistNormalized", "PointToPlane"):
            for noise in (0.1, 0.3, 1.0):
                errs = np.array([plane_errors(_lumetra.run_laserline_device(
                    synthesise(noise_px=noise, seed=100 + s), config(residual_type))["estimate"]["params"]["plane"])
                    for s in range(5)])
                print(f"{residual_type:20}{noise:9.1f}{errs[:, 0].mean():12.4f} / {errs[:, 0].max():7.4f}"
                      f"{errs[:, 1].mean() * 1e3:12.4f} / {errs[:, 1].max() * 1e3:7.4f}")


if __name__ == "__main__":
    main()
