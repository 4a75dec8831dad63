"""A fisheye-like lens fitted in the rational model (fx 500 on 1280 × 960, k1 0.52, k2 0.03,
k4 0.85, k5 0.12, k6 0.0015) through eight views of an 11 × 8 board turned at most 2°
from facing the camera. The focal length and the distortion trade off along a valley
that such views barely close: on exact pixels the start walks it (the focal length's
profile) and the calibration comes back at the truth, where a refinement crawling along
it stopped 11 % off; with 0.3 px of noise the views do not fix the focal length, and
the calibration says so."""
import numpy as np
import pytest

import _lumetra
import handeye_synth
import planar_synth

CAMERA = {"fx": 500.0, "fy": 500.0, "cx": 635.2322426849863, "cy": 475.96982286828245,
          "k1": 0.52, "k2": 0.03, "k4": 0.85, "k5": 0.12, "k6": 0.0015}
# camera_se3_target of each view: quaternion (w, x, y, z) and translation (m).
POSES = [
    ((0.986649602988532, -0.006700440219134046, 0.0034188346784478833, -0.162683670332592),
     (-0.4179979900100566, 0.08141726077186143, 0.429763362371398)),
    ((0.9991162131860536, -0.007582513932548893, -0.008708240234790464, -0.04041614260708534),
     (0.7063521604449227, 0.1650964277971739, 0.7154071100624452)),
    ((0.9790034815087618, -0.007796642694133418, 0.011158638791107, 0.2033884960777114),
     (-0.4549553386033099, 0.4919859103801402, 0.7926613136652911)),
    ((0.9877644843173664, -0.007192142417514146, -0.010460726006368486, -0.15543542009501254),
     (0.22074477124643732, 0.5176508055296964, 0.8399400595079757)),
    ((0.9820256647234572, 0.0077665589969053705, -0.006926793648027882, 0.1884603245130316),
     (0.527102390561927, -0.012873684666136309, 0.6152857676285188)),
    ((0.9999025776339212, -0.006430461185557618, -0.00325959931567472, 0.011952381448169678),
     (-0.6619946490098956, -0.5545834335654541, 0.5085154156643941)),
    ((0.9981453796113423, -0.009517141845175192, 0.00045406394241524306, -0.06012502804626706),
     (0.055948302213183115, 0.37365969272097144, 0.8888043121454534)),
    ((0.9984331185922307, -0.009801615371224927, 0.009191785788707949, 0.05432077971017687),
     (-0.6941556943684338, 0.1748220440258842, 0.4611796319881959)),
]
CONFIG = {"init": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
          "solver": {"max_iters": 50, "verbosity": 0, "robust_loss": "None"},
          "distortion_model": "rational8",
          "fix_camera": {"intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
                         "distortion": {"k1": False, "k2": False, "k3": True, "p1": False, "p2": False}},
          "fix_poses": []}


def payload(noise_px, seed=0):
    target = planar_synth.grid(11, 8, 0.03)
    rng = np.random.default_rng(seed)
    pixels = []
    for (w, x, y, z), t in POSES:
        px = planar_synth.project(CAMERA, handeye_synth.matrix_from_quat([x, y, z, w]), np.array(t), target)
        pixels.append(px + rng.normal(0.0, noise_px, px.shape) if noise_px else px)
    return planar_synth.to_payload(target, pixels)


def test_exact_pixels_come_back_at_the_truth():
    cal = _lumetra.run_planar_intrinsics(payload(0.0), CONFIG)
    k = cal["params"]["camera"]["intrinsics"]
    for name in ("fx", "fy", "cx", "cy"):
        assert k[name] == pytest.approx(CAMERA[name], rel=1e-6)
    assert cal["mean_reproj_error"] < 1e-6


# Two draws of the noise: in one the profile finds a lower basin whose camera the judge
# refuses, in the other it finds none and the views leave the focal length free.
@pytest.mark.parametrize("seed", [0, 4])
def test_noisy_pixels_do_not_fix_the_focal_length(seed):
    with pytest.raises(RuntimeError, match="the 8 views do not fix the focal length"):
        _lumetra.run_planar_intrinsics(payload(0.3, seed), CONFIG)
