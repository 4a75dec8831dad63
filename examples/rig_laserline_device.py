"""Example: the laser planes of a calibrated camera rig.

Three cameras sit on a bar (camera 0 is the rig frame, the others 12 cm and 24 cm to
its sides), each with its own intrinsics, Brown–Conrady distortion and a laser whose
light plane crosses the target about 0.7 m in front of it. In 12 views of a 9×6 target
every camera sees the target (camera 2 misses it in every third view) and the line its
laser draws on it. All pixels get 0.2 px of Gaussian noise.

1. `run_rig_extrinsics` calibrates the rig from the target pixels alone.
2. `run_rig_laserline_device` takes that calibration as known (it is held fixed) and
   fits each camera's laser plane to its laser pixels, once with the normalised
   line-distance residual (pixels) and once with the point-to-plane residual (metres).

The example prints every plane in its camera's frame and in the rig frame with its
error against the truth, and the same errors when the planes are fitted under the true
rig calibration (what the laser pixels' own noise leaves). A plane n·X + d = 0 is also
(−n)·X − d = 0: each is shown with its normal on the truth's side.

    .venv/bin/python examples/rig_laserline_device.py
"""
import time

import _lumetra
from laser_synth import plane_errors
from rig_laser_synth import make_rig_laser
from rig_synth import default_config
from synthetic import plane_text


NUM_CAMERAS = 3


def upstream_from(ex):
    """The rig calibration a run_rig_extrinsics export holds, as the known calibration
    of run_rig_laserline_device."""
    return {
        "intrinsics": [cam["k"] for cam in ex["cameras"]],
        "distortion": [cam["dist"] for cam in ex["cameras"]],
        "sensors": [{"tilt_x": 0.0, "tilt_y": 0.0}] * len(ex["cameras"]),
        "cam_se3_rig": ex["cam_se3_rig"],
        "rig_se3_target": ex["rig_se3_target"],
    }


def main():
    print(f"lumetra {_lumetra.library_version()}\n")
    data, truth = make_rig_laser(num_cameras=NUM_CAMERAS, num_views=12, noise_px=0.2, seed=1)
    views = data["dataset"]["views"]

    rig_input = {"num_cameras": NUM_CAMERAS,
                 "views": [{"obs": {"cameras": v["cameras"]}, "meta": None} for v in views]}
    start = time.perf_counter()
    rig = _lumetra.run_rig_extrinsics(rig_input, default_config(refine_intrinsics=True))
    print(f"rig: {NUM_CAMERAS} cameras, 12 views, calibrated in {time.perf_counter() - start:.3f} s, "
          f"mean reprojection error {rig['mean_reproj_error']:.3f} px")

    calibrated = {"dataset": data["dataset"], "upstream": upstream_from(rig)}
    for residual in ("LineDistNormalized", "PointToPlane"):
        config = {"solver": {"max_iters": 200, "verbosity": 0, "robust_loss": "None"},
                  "laser_residual_type": residual}
        start = time.perf_counter()
        ex = _lumetra.run_rig_laserline_device(calibrated, config)
        seconds = time.perf_counter() - start
        ideal = _lumetra.run_rig_laserline_device(data, config)
        print(f"\n{residual}: planes fitted in {seconds:.3f} s")
        for c in range(NUM_CAMERAS):
            pixels = sum(len(v["laser_pixels"][c]) for v in views if v["laser_pixels"][c] is not None)
            print(f"  camera {c} ({pixels} laser pixels):")
            for frame, key, want in (("camera", "laser_planes_cam", truth.planes_cam[c]),
                                     ("rig", "laser_planes_rig", truth.planes_rig[c])):
                angle, dist = plane_errors(ex[key][c], want)
                angle0, dist0 = plane_errors(ideal[key][c], want)
                print(f"    {frame + ' frame:':13s} {plane_text(ex[key][c], like=want['normal'])}")
                print(f"      error: normal {angle:.4f} deg, distance {1000 * dist:.3f} mm "
                      f"(under the true rig: {angle0:.4f} deg, {1000 * dist0:.3f} mm)")


if __name__ == "__main__":
    main()
