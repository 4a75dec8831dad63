"""pixel_to_gripper_point: a laser pixel of a calibrated rig camera back to its 3-D point
in the gripper frame; round trips in both modes, the argument checks and the exception
table, and the planes of a rig laser-line calibration fed to it."""
import copy

import numpy as np
import pytest

import _lumetra
from handeye_synth import EYE_IN_HAND, EYE_TO_HAND, compose, inverse, pose_aa, to_iso3
from rig_laser_synth import camera_planes, make_rig_laser, points_on_plane, rig_cal
from rig_synth import Rig, project

G = _lumetra.pixel_to_gripper_point

# A station of the robot (base_se3_gripper) for the EyeToHand cell.
ROBOT = pose_aa([0.2, -0.4, 0.9], 0.7, [0.3, -0.1, 0.4])
# Viewing rays (x, y, 1) of the laser points, across the field of view.
XY = [(-0.15, -0.2), (0.0, 0.0), (0.25, -0.1), (0.35, 0.3), (-0.1, 0.35), (0.1, 0.4)]


@pytest.fixture(scope="module")
def rig():
    return Rig(3, scheimpflug=True)


def planes_rig_payload(rig, planes):
    """The camera planes (n, d) in the rig frame, as payloads."""
    out = []
    for (n, d), (r, t) in zip(planes, rig.cam_se3_rig):
        n_rig = r.T @ n
        out.append({"normal": n_rig.tolist(), "distance": float(d + n_rig @ (r.T @ t))})
    return out


def gripper_truth(mode, p_rig, robot=ROBOT):
    if mode == "EyeInHand":
        r, t = EYE_IN_HAND["handeye"]
    else:
        r, t = compose(inverse(robot), inverse(EYE_TO_HAND["handeye"]))
    return r @ p_rig + t


@pytest.mark.parametrize("mode", ["EyeInHand", "EyeToHand"])
@pytest.mark.parametrize("tilts", [True, False])
def test_round_trip_through_tilt_and_distortion(rig, mode, tilts):
    cal = rig_cal(rig, mode, tilts=tilts)
    planes = camera_planes(3)
    truth_rig = copy.deepcopy(rig)
    if not tilts:
        truth_rig.tilts = [(0.0, 0.0)] * 3
    for c in range(3):
        points = points_on_plane(planes[c], rig.cam_se3_rig[c], XY)
        rc, tc = rig.cam_se3_rig[c]
        pixels = project(truth_rig.cameras[c], rc, tc, points, truth_rig.tilts[c])
        for p_rig, px in zip(points, pixels):
            got = G(c, px.tolist(), cal, planes_rig_payload(rig, planes), to_iso3(ROBOT))
            assert isinstance(got, list) and len(got) == 3 and all(isinstance(x, float) for x in got)
            assert np.linalg.norm(np.array(got) - gripper_truth(mode, p_rig)) < 1e-9


def test_principal_point_meets_the_plane_on_the_optical_axis(rig):
    cal = rig_cal(rig, "EyeInHand", tilts=False)
    for cam in cal["cameras"]:
        cam["dist"] = {"k1": 0.0, "k2": 0.0, "k3": 0.0, "p1": 0.0, "p2": 0.0, "iters": 0}
    planes = camera_planes(3)
    k = cal["cameras"][1]["k"]
    got = np.array(G(1, [k["cx"], k["cy"]], cal, planes_rig_payload(rig, planes)))
    depth = -planes[1][1] / planes[1][0][2]  # the axis point (0, 0, z) of the plane
    p_rig = points_on_plane(planes[1], rig.cam_se3_rig[1], [(0.0, 0.0)])[0]
    assert np.linalg.norm(got - gripper_truth("EyeInHand", p_rig)) < 1e-12
    assert depth == pytest.approx(0.7)


def test_the_robot_pose_matters_only_when_the_rig_stands_still(rig):
    planes = planes_rig_payload(rig, camera_planes(3))
    other = to_iso3(pose_aa([1.0, 0.0, 0.0], 0.3, [0.1, 0.2, 0.3]))
    in_hand = rig_cal(rig, "EyeInHand")
    assert G(0, [600.0, 300.0], in_hand, planes) == G(0, [600.0, 300.0], in_hand, planes, other)
    to_hand = rig_cal(rig, "EyeToHand")
    to_hand["gripper_se3_rig"] = None
    assert G(0, [600.0, 300.0], to_hand, planes, to_iso3(ROBOT)) != G(0, [600.0, 300.0], to_hand, planes, other)


def test_error_table(rig):
    cal = rig_cal(rig, "EyeInHand")
    planes = planes_rig_payload(rig, camera_planes(3))
    px = [640.0, 360.0]

    def fails(exc, text, *args, cal=cal, planes=planes, cam=0, pixel=px):
        with pytest.raises(exc) as info:
            G(cam, pixel, cal, planes, *args)
        assert str(info.value) == text

    fails(ValueError, "invalid input: cam_idx 3 out of range (num_cameras = 3)", cam=3)
    fails(ValueError, "invalid input: cam_idx 5 out of range (num_cameras = 3)", cam=5, planes=planes[:1])
    fails(ValueError, "invalid input: laser_planes_rig has 2 entries, expected 3", planes=planes[:2])
    short = dict(cal, sensors=cal["sensors"][:2])
    fails(ValueError, "invalid input: rig calibration missing per-cam data", cal=short, cam=2)
    assert len(G(1, px, short, planes)) == 3  # the cameras that have their tilt still work
    fails(ValueError, "invalid input: rig calibration missing per-cam data",
          cal=dict(cal, cam_se3_rig=cal["cam_se3_rig"][:1]), cam=1)

    singular = copy.deepcopy(cal)
    singular["cameras"][0]["k"]["fx"] = 0.0
    fails(RuntimeError, "numerical failure: intrinsics matrix is singular", cal=singular)
    # A normal without length is no plane: refused on reading, with its place.
    no_handeye = dict(cal, gripper_se3_rig=None)
    zero = copy.deepcopy(planes)
    zero[1] = {"normal": [0.0, 0.0, 0.0], "distance": 0.5}
    fails(TypeError, "invalid laser_planes_rig payload: laser_planes_rig[1].normal: plane normal must have non-zero "
          "finite length", planes=zero)
    # A plane across the ray: no intersection. Reported before a missing hand-eye
    # transform.
    along = copy.deepcopy(planes)
    along[0] = {"normal": [1.0, 0.0, 0.0], "distance": 0.0}  # contains the optical axis of camera 0
    fails(RuntimeError, "numerical failure: ray is parallel to laser plane; no intersection", cal=no_handeye,
          planes=along, pixel=[rig.cameras[0]["cx"], rig.cameras[0]["cy"]])
    # A plane the ray meets behind the camera is no answer.
    behind = copy.deepcopy(planes)
    behind[0] = {"normal": [0.0, 0.0, 1.0], "distance": 0.5}
    fails(RuntimeError, "numerical failure: ray meets the laser plane behind the camera", planes=behind)
    # A plane out of range carries the point to infinity: no point rather than one of
    # inf and NaN (at +1e308 the intersection lies behind the camera).
    for distance, text in ((-1e308, "laser point is not finite"),
                           (1e308, "ray meets the laser plane behind the camera")):
        far = copy.deepcopy(planes)
        far[0] = dict(far[0], distance=distance)
        fails(RuntimeError, "numerical failure: " + text, planes=far)

    fails(ValueError, "invalid input: EyeInHand export missing gripper_se3_rig", cal=no_handeye)
    to_hand = rig_cal(rig, "EyeToHand")
    fails(ValueError, "invalid input: EyeToHand export missing rig_se3_base", to_iso3(ROBOT),
          cal=dict(to_hand, rig_se3_base=None))
    # The text says what to pass, and names no function the module lacks.
    missing_pose = ("invalid input: EyeToHand mode requires `base_se3_gripper` to map into the gripper frame; pass "
                    "the robot pose (gripper to base) at the time of the observation as base_se3_gripper")
    fails(ValueError, missing_pose, cal=to_hand)
    fails(ValueError, missing_pose, None, cal=to_hand)
    assert not hasattr(_lumetra, "pixel_to_rig_point")


def test_arguments_are_checked_before_use(rig):
    cal = rig_cal(rig, "EyeInHand")
    planes = planes_rig_payload(rig, camera_planes(3))
    px = [640.0, 360.0]
    assert G(True, px, cal, planes) == G(1, px, cal, planes)
    with pytest.raises(OverflowError) as info:
        G(-1, [float("nan"), 0.0], {}, None)  # the index is converted before anything else
    assert getattr(info.value, "__notes__", ["while processing 'cam_idx'"]) == ["while processing 'cam_idx'"]
    with pytest.raises(OverflowError):
        G(2 ** 64, px, cal, planes)
    with pytest.raises(TypeError) as info:
        G(1.0, px, cal, planes)
    assert str(info.value) == "'float' object cannot be interpreted as an integer"

    with pytest.raises(ValueError, match=r"^pixel\[1\]: non-finite float \(inf\); inputs must contain only finite "
                                         r"values$"):
        G(0, [1.0, float("inf")], cal, planes)
    with pytest.raises(ValueError, match=r"^laser_planes_rig\[0\]\.distance: non-finite float \(NaN\)"):
        G(0, px, cal, [dict(planes[0], distance=float("nan"))] + planes[1:])
    with pytest.raises(ValueError, match=r"^laser_planes_rig\[1\]\.normal\[2\]: non-finite float \(-inf\)"):
        G(0, px, cal, [planes[0], dict(planes[1], normal=[0.0, 0.0, float("-inf")])] + planes[2:])
    with pytest.raises(ValueError, match=r"^base_se3_gripper\.translation\[2\]: non-finite float"):
        G(0, px, cal, planes, {"rotation": [0, 0, 0, 1], "translation": [0, 0, float("nan")]})
    with pytest.raises(TypeError, match=r"^invalid pixel payload: expected sequence of length 2, got 3$"):
        G(0, [1.0, 2.0, 3.0], cal, planes)
    with pytest.raises(TypeError, match=r"^invalid rig_cal payload: missing field `kind`$"):
        G(0, px, {}, planes)
    with pytest.raises(TypeError, match=r"^invalid laser_planes_rig payload: "):
        G(0, px, cal, {"normal": [0, 0, 1], "distance": 0.0})
    with pytest.raises(TypeError, match=r"^invalid base_se3_gripper payload: missing field `translation`$"):
        G(0, px, cal, planes, {"rotation": [0, 0, 0, 1]})


def test_planes_of_a_rig_laser_calibration_map_new_laser_pixels():
    # Calibrate the planes of a rig whose calibration is known, then map the laser
    # pixels of a new view to gripper points and compare them with the truth.
    data, truth = make_rig_laser(num_cameras=2, num_views=10, noise_px=0.2, seed=8, scheimpflug=True)
    out = _lumetra.run_rig_laserline_device(data)
    cal = rig_cal(truth.rig, "EyeInHand")
    planes = [(np.asarray(p["normal"]), p["distance"]) for p in truth.planes_cam]
    worst = 0.0
    for c in range(2):
        points = points_on_plane(planes[c], truth.rig.cam_se3_rig[c], XY)
        rc, tc = truth.rig.cam_se3_rig[c]
        pixels = project(truth.rig.cameras[c], rc, tc, points, truth.rig.tilts[c])
        for p_rig, px in zip(points, pixels):
            got = np.array(G(c, px.tolist(), cal, out["laser_planes_rig"]))
            worst = max(worst, np.linalg.norm(got - gripper_truth("EyeInHand", p_rig)))
    # 0.2 px of laser noise leaves the planes a few hundredths of a degree and a few
    # hundredths of a millimetre off (0.14 mm worst here, across the field of view and
    # 0.3 to 2 m away).
    assert worst < 1e-3
