"""A strong-barrel lens (fx 600 on 1280 × 960, k1 −0.3, k2 0.1) seen in eight views of an
11 × 8 board turned up to 15° from facing the camera: on exact pixels the closed form
leads the refinement into a false optimum (fx 2.7 times the true one at a mean error of
0.8 px), which the calibrations now leave for the truth; so do the same views with noise.
Sound data, whose residuals are noise, are left alone."""
import numpy as np
import pytest

import _lumetra
import handeye_synth
import planar_synth

CAMERA = {"fx": 600.0, "fy": 600.0, "cx": 642.5019093320933, "cy": 487.9442760193915, "k1": -0.3, "k2": 0.1}
# camera_se3_target of each view: quaternion (w, x, y, z) and translation (m).
POSES = [
    ((0.99878149504719793, 0.0013020625528172435, 0.046395964980446729, -0.016770337442217242),
     (-0.4157970732209198, -0.32354549828537271, 0.56531488959953125)),
    ((0.99279028813790715, -0.11676654047967375, 0.025944470388651754, 0.0077397196145805548),
     (0.41326480615146066, 0.018998541722980627, 0.66540337595024646)),
    ((0.99082266586414958, -0.089132027445935236, -0.018262024526302802, 0.099962117591803026),
     (-0.26777654252091376, -0.53531271094426325, 0.51647728568366746)),
    ((0.99853808349220863, -0.052901568241356813, -0.0098445754736471713, 0.0051190064519991774),
     (0.093044315681281131, 0.20158545582626569, 0.83181098041807711)),
    ((0.98961390668754123, 0.12166178558047223, 0.026013039316552976, -0.072014216690242355),
     (-0.82411730045049936, -0.21531759328677863, 0.68455308058210251)),
    ((0.96314328360184998, -0.0020436403754175428, 0.10737463434540016, 0.24662020737533641),
     (0.074497205385370302, -0.019170734657477984, 0.72102458320059326)),
    ((0.99594075577465047, 0.01167061814936279, -0.073322179251833972, -0.050888757980438994),
     (0.28752683990600658, -0.29934822105851777, 0.42339840499102205)),
    ((0.97870711668651889, 0.036299206514419834, -0.065379913123258027, -0.1911549484412568),
     (0.60079615779187223, 0.48047527045492922, 0.79533741945330905)),
]


def poses():
    out = []
    for (w, x, y, z), t in POSES:
        out.append((handeye_synth.matrix_from_quat([x, y, z, w]), np.array(t)))
    return out


def views(noise_px, seed=0):
    target = planar_synth.grid(11, 8, 0.03)
    rng = np.random.default_rng(seed)
    pixels = [planar_synth.project(CAMERA, r, t, target) for r, t in poses()]
    return target, [p + rng.normal(0.0, noise_px, p.shape) for p in pixels] if noise_px else pixels


def fx_error(export):
    fx = export["params"]["camera"]["intrinsics"]["fx"] if "params" in export else export["camera"]["k"]["fx"]
    return abs(fx / CAMERA["fx"] - 1.0)


def handeye_payload(noise_px):
    target, pixels = views(noise_px)
    truth = handeye_synth.EYE_IN_HAND
    stations = []
    for (r, t), px in zip(poses(), pixels):
        base_se3_gripper = handeye_synth.compose(handeye_synth.compose(truth["target"], handeye_synth.inverse((r, t))),
                                                 handeye_synth.inverse(truth["handeye"]))
        stations.append({"obs": {"points_3d": target.tolist(), "points_2d": px.tolist()},
                         "meta": {"base_se3_gripper": handeye_synth.to_iso3(base_se3_gripper)}})
    return {"views": stations}


def test_exact_pixels_of_a_strong_barrel_come_back_at_the_truth():
    target, pixels = views(0.0)
    cal = _lumetra.run_planar_intrinsics(planar_synth.to_payload(target, pixels))
    assert fx_error(cal) < 1e-4
    assert cal["mean_reproj_error"] < 1e-6


def test_the_hand_eye_camera_comes_back_at_the_truth():
    cal = _lumetra.run_single_cam_handeye(handeye_payload(0.0), handeye_synth.default_config("EyeInHand", refine=False))
    assert fx_error(cal) < 1e-4


def smoothness(export, cols, rows):
    """Neighbouring points' residual differences against the residuals themselves, over
    the rows and columns of every view's grid: about 1 for noise, near 0 for a misfit
    that varies smoothly over the target."""
    residuals = {}
    for f in export["per_feature_residuals"]["target"]:
        residuals.setdefault(f["pose"], {})[f["feature"]] = np.subtract(f["projected_px"], f["observed_px"])
    diff = power = 0.0
    for view in residuals.values():
        grid = np.array([view[k] for k in range(cols * rows)]).reshape(rows, cols, 2)
        for a, b in ((grid[:, 1:], grid[:, :-1]), (grid[1:], grid[:-1])):
            diff += np.sum((a - b) ** 2)
            power += np.sum(a ** 2) + np.sum(b ** 2)
    return diff / power


@pytest.mark.parametrize("noise_px", [0.3, 1.0])
def test_noisy_pixels_of_the_strong_barrel_come_back(noise_px):
    # With noise the closed form leads to the same false optimum; where it has settled
    # there, its residuals are smooth beside the noise (a ratio of 0.2–0.75), and the
    # restart finds the camera the pixels fix.
    target, pixels = views(noise_px, seed=3)
    cal = _lumetra.run_planar_intrinsics(planar_synth.to_payload(target, pixels))
    assert fx_error(cal) < 0.05
    assert smoothness(cal, 11, 8) > 0.9


@pytest.mark.parametrize("noise_px", [0.3, 1.0])
def test_noisy_sound_data_are_left_alone(noise_px):
    payload = planar_synth.noisy_dataset(num_views=15, noise_px=noise_px, seed=4)
    cal = _lumetra.run_planar_intrinsics(payload, planar_synth.default_config())
    assert abs(cal["params"]["camera"]["intrinsics"]["fx"] / planar_synth.TRUTH["fx"] - 1.0) < 0.02
    assert smoothness(cal, 9, 6) > 0.9


# Eight views of the same lens turned up to 15° from facing the camera, whose closed form
# is sound but far off (fx about 260): the refinement from it crawls along the valley
# where focal length and distortion trade off and is still short of the optimum at its
# cap, so the calibration starts again from a refined start. Both closed forms with the
# principal point at the image centre settle in a false optimum (fx about 1460); the
# refined start must still try the closed form itself, which reaches the truth.
CRAWL_CAMERA = {"fx": 600.0, "fy": 600.0, "cx": 642.7392337464291, "cy": 475.3957342752774, "k1": -0.3, "k2": 0.1}
CRAWL_POSES = [
    ((0.9734405596036719, 0.035505100122696386, 0.01502593334378138, 0.22567030400767332),
     (-0.9493911297540948, 0.3081066050908116, 0.8019409665176724)),
    ((0.9914997041535439, -0.11200898141454049, -0.06260091512408575, 0.021527892872711653),
     (-0.23887557284464217, -0.5215255436757753, 0.5555636567501251)),
    ((0.9906718043208885, -0.1112683503904786, 0.05038865031376204, -0.06041286489262346),
     (0.7581360303195132, 0.1916651826036233, 0.9353515939214256)),
    ((0.9903209007466565, -0.07686886262099062, -0.00680688101136256, 0.1153661903444138),
     (-0.3933993468463791, -0.14532931672495927, 0.679466408920662)),
    ((0.9947158493389077, 0.016502417792440317, 0.040130731014840014, -0.09304608379289127),
     (-0.410744922365331, -0.19109980368122187, 0.70692320903459)),
    ((0.9839493594112415, 0.031425431226147736, 0.02969592004665408, 0.173130738804641),
     (-0.5500108466717063, 0.3342199612319794, 0.7931096407635366)),
    ((0.9800322638215327, -0.11388715519058483, 0.055398321654463734, 0.15328895494883427),
     (-0.6039960093041975, -0.21526131713040736, 0.5585014786668843)),
    ((0.9891244636530742, 0.10903958845638873, -0.04201631853792168, 0.08931848928861026),
     (0.3415151621924121, -0.2299820862415114, 0.4625069490546479)),
]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_a_closed_form_far_off_still_starts_the_refinement_that_reaches_the_truth(seed):
    target = planar_synth.grid(11, 8, 0.03)
    rng = np.random.default_rng(seed)
    pixels = []
    for (w, x, y, z), t in CRAWL_POSES:
        exact = planar_synth.project(CRAWL_CAMERA, handeye_synth.matrix_from_quat([x, y, z, w]), np.array(t), target)
        pixels.append(exact + rng.normal(0.0, 0.3, exact.shape))
    cal = _lumetra.run_planar_intrinsics(planar_synth.to_payload(target, pixels))
    # The optimum the pixels fix lies within 2 % of the truth; the false one 140 % off.
    assert abs(cal["params"]["camera"]["intrinsics"]["fx"] / CRAWL_CAMERA["fx"] - 1.0) < 0.05
