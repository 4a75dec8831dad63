"""A fisheye-like lens fitted in the rational model (fx 500 on 1280 × 960, k1 0.52, k2 0.03,
k4 0.85, k5 0.12, k6 0.0015) through a few views of an 11 × 8 board turned little from
facing the camera, anywhere in the image the lens images. The focal length and the
distortion trade off along a valley that such views barely close: the start walks it
(the focal length's profile) and searches its candidate starts, and the calibration
comes back where the whole search does: at the truth on exact pixels, at the pixels'
optimum with noise, or refused where the views do not fix the focal length. Never at a
neighbouring optimum that a shortcut of the start, or a false-optimum test, let
through."""
import numpy as np
import pytest

import _lumetra
import handeye_synth
import planar_synth

LENS = {"fx": 500.0, "fy": 500.0, "k1": 0.52, "k2": 0.03, "k4": 0.85, "k5": 0.12, "k6": 0.0015}
CONFIG = {"init": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
          "solver": {"max_iters": 50, "verbosity": 0, "robust_loss": "None"},
          "distortion_model": "rational8",
          "fix_camera": {"intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
                         "distortion": {"k1": False, "k2": False, "k3": True, "p1": False, "p2": False}},
          "fix_poses": []}

# Each scene: the principal point, then camera_se3_target of each view as a quaternion
# (w, x, y, z) and a translation (m).
FACING_2 = ((635.2322426849863, 475.96982286828245), [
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
])
# Four views within 2° of facing the camera: the profile's lowest point settles 0.003 px
# from the exact pixels, fx 0.2 % short, where the whole search reaches the truth.
FOUR_WITHIN_2 = ((646.1000584749077, 486.1588157947299), [
    ((0.3159308979940489, -0.008557235014283997, 0.005714665448168754, 0.9487264010347767),
     (-0.0602281624487557, -0.027614273883166056, 0.8245218796550935)),
    ((0.3691250704566833, -0.009680163857718546, 0.0021841436169126567, 0.9293267489450076),
     (0.4345795337420225, 0.3698170107785197, 0.4353720115648323)),
    ((0.7948592508237061, -0.012091952307049954, -0.009441028972662595, 0.6065998871095494),
     (0.06019963938927974, -0.2263468572782411, 0.4037700968246336)),
    ((0.4512424923376301, 0.010668012297066156, -0.011352177590894541, -0.8922653947601568),
     (-0.11735039081069619, 0.6579616317517667, 0.7474367958552323)),
])
# Four views within 4°: at 0.1 px the seed's refinement can settle in a false optimum
# (fx three times too long) whose misfit is smooth but shows little perspective.
FOUR_WITHIN_4 = ((636.5394455321112, 489.7455368667585), [
    ((0.9806115167136381, 0.0012745495262223795, -0.02877791864421663, -0.19383307305666506),
     (-1.0881588784401113, -0.09459028779774925, 0.5765487093915213)),
    ((0.5518422198335604, 0.02426369740958662, 0.018310844069811965, 0.8333943546644862),
     (-0.283532685228972, 0.012893859252739753, 0.6024406583798075)),
    ((0.9433403488266909, -0.00585174871666313, -0.026514816480791268, 0.3307139365365243),
     (-0.7830457583134547, -0.4487987672680982, 0.5076075123965909)),
    ((0.4054849613504942, 0.030984554886100912, -0.011869059430185094, 0.9134993316392416),
     (1.3533147515473718, 0.362718242106556, 0.4156212051045682)),
])
# Four views within 8°, two of them far out in the field: on exact pixels the seed's
# refinement settles in a false optimum.
FOUR_WITHIN_8 = ((640.7632870294389, 476.86541739626676), [
    ((0.843169208732195, 0.02309621403358972, 0.05036528589034255, 0.5347855535823896),
     (-1.6728659466453706, 0.8258230956421027, 0.46077485323723216)),
    ((0.15012158094547995, 0.034299070846545744, -0.060384208898509456, -0.9862255482338685),
     (0.7426845526956368, 0.057570920294308964, 0.4975608163612859)),
    ((0.6851459113513357, 0.007455702256434323, -0.041918262538476324, 0.7271604719236094),
     (-1.4358518484708487, 0.9473238466243379, 0.6650144592510824)),
    ((0.9650184909028038, -0.04975227822490323, 0.04136545644429915, -0.2540726707858637),
     (-0.2821953838601952, 0.052573724351947314, 0.863955123351658)),
])
# Eight views within 12°, three of them far out in the field.
EIGHT_WITHIN_12 = ((634.7159760962506, 478.5821399733162), [
    ((0.8507687547958355, -0.0090963423164956, -0.09917289342329864, -0.5160179450655333),
     (-0.27618875593251546, 0.16625823688335367, 0.4189484805223233)),
    ((0.9937327368333218, 0.05175130609724127, 0.07426009521441047, -0.06559335577428975),
     (0.09642789157222764, 0.32679934198120747, 0.797016866075321)),
    ((0.2912430892650955, -0.0727694910326763, -0.00961663755566292, -0.9538289073058606),
     (-0.10677926924907125, -0.6175392995821946, 0.8635262189042149)),
    ((0.543625238169398, 0.0320631618998752, 0.006251638130734263, -0.8386921193709465),
     (-0.0651938287581417, -0.06628101984722318, 0.6015396754989679)),
    ((0.0520677411454528, 0.08506973960779822, 0.01064175504078968, 0.9949567039749636),
     (0.9550961733622426, 0.819880775422798, 0.45924182111952266)),
    ((0.1436264256192377, 0.051394923609601184, -0.03705211676608107, 0.9876017174621344),
     (1.7500113053713986, 0.856104817421169, 0.5198712641855028)),
    ((0.5189736937433438, 0.0326311233010232, -0.00830159522811492, -0.8541268047024235),
     (-0.9465745797577626, 0.44004301475772234, 0.6195275961765299)),
    ((0.6006987127748613, -0.08297138473279665, 0.03782116231020321, 0.794258374502688),
     (2.3804135869700094, -0.26873257887528185, 0.9301744749591222)),
])
# Four views within 8° at 0.5 px: the profile runs the focal length down along the
# valley to a fraction of a pixel.
FOUR_WITHIN_8_FAR = ((646.6196663777822, 477.21893333668515), [
    ((0.6787396341844365, -0.02899298789883788, 0.02461436520920383, 0.7333935155598412),
     (0.041717541816298664, -0.03018547043232099, 0.7698897972627942)),
    ((0.9492579508882537, -0.03500803857793855, 0.0029705069637264215, -0.31252992816486797),
     (-0.7631173009081987, 0.24575256695166864, 0.6583284870040731)),
    ((0.22870773794577923, 0.007108687256412076, 0.06377353770472581, 0.9713779764117773),
     (2.8969492413037465, 1.1591614903432483, 0.7653460677618669)),
    ((0.5253696873735749, 0.0097144374545121, -0.016770256251200762, 0.8506533252737001),
     (-0.7974122690428543, -0.80428174051254, 0.7629577739302372)),
])


def payload(scene, noise_px, noise_seed=0):
    """The scene's pixels through the lens, with Gaussian noise of `noise_px` drawn view
    by view from `noise_seed`."""
    (cx, cy), poses = scene
    camera = dict(LENS, cx=cx, cy=cy)
    target = planar_synth.grid(11, 8, 0.03)
    rng = np.random.default_rng(noise_seed)
    pixels = []
    for (w, x, y, z), t in poses:
        px = planar_synth.project(camera, handeye_synth.matrix_from_quat([x, y, z, w]), np.array(t), target)
        pixels.append(px + rng.normal(0.0, noise_px, px.shape) if noise_px else px)
    return planar_synth.to_payload(target, pixels)


def calibrated_fx(scene, noise_px, noise_seed=0):
    cal = _lumetra.run_planar_intrinsics(payload(scene, noise_px, noise_seed), CONFIG)
    return cal["params"]["camera"]["intrinsics"], cal["mean_reproj_error"]


# Exact pixels come back at the truth, whatever turn the start took on the way: the
# crawl along the valley, a shortcut's false optimum, or a false optimum a hundredth of
# a pixel from the pixels.
@pytest.mark.parametrize("scene", [FACING_2, FOUR_WITHIN_2, FOUR_WITHIN_8],
                         ids=["eight within 2°", "four within 2°", "four within 8°"])
def test_exact_pixels_come_back_at_the_truth(scene):
    k, error = calibrated_fx(scene, 0.0)
    (cx, cy), _ = scene
    for name, value in (("fx", LENS["fx"]), ("fy", LENS["fy"]), ("cx", cx), ("cy", cy)):
        assert k[name] == pytest.approx(value, rel=1e-6)
    assert error < 1e-6


# With noise, the calibration reaches the pixels' optimum: where a refinement from the
# true camera ends, fx 1.74 % short here.
def test_noisy_pixels_come_back_at_their_optimum():
    k, error = calibrated_fx(EIGHT_WITHIN_12, 0.1, noise_seed=7807)
    assert k["fx"] / LENS["fx"] - 1.0 == pytest.approx(-0.01739, abs=2e-4)
    assert error < 0.15


# Views that do not fix the focal length are refused, not returned from a false optimum
# (fx three times the truth's at 0.1 px), and not failed for a start that ran the focal
# length below a pixel (0.5 px): the search goes on, and the judge names what the
# views lack. Two draws of the noise of the facing views: in one the profile finds a
# lower basin whose camera the judge refuses, in the other it finds none and the views
# leave the focal length free.
@pytest.mark.parametrize("scene,noise_px,noise_seed,views", [
    (FACING_2, 0.3, 0, 8), (FACING_2, 0.3, 4, 8), (FOUR_WITHIN_4, 0.1, 0, 4), (FOUR_WITHIN_8_FAR, 0.5, 7791, 4)],
    ids=["eight within 2°, lower basin", "eight within 2°, none", "four within 4°", "four within 8°, 0.5 px"])
def test_views_that_leave_the_focal_length_free_are_refused(scene, noise_px, noise_seed, views):
    with pytest.raises(RuntimeError, match=f"the {views} views do not fix the focal length"):
        calibrated_fx(scene, noise_px, noise_seed)
