"""The rig pipelines' records from Python: the sensor mode, the two rig configurations
with their nested readers, and the rig extrinsics input and configuration checks."""
import copy
import dataclasses

import pytest

import _lumetra
import _lumetra_testing as t
from rig_synth import default_config, make_rig

run = _lumetra.run_rig_extrinsics


@pytest.fixture(scope="module")
def rig_payload():
    payload, _, _ = make_rig(num_cameras=2, num_views=4, noise_px=0.0, seed=2)
    return payload


def config_error(config, payload):
    with pytest.raises(TypeError) as info:
        run(payload, config)
    text = str(info.value)
    assert text.startswith("invalid config payload: ")
    return text[len("invalid config payload: "):]


def read_fails(kind, payload):
    with pytest.raises(TypeError) as info:
        t.roundtrip(kind, payload, False)
    text = str(info.value)
    assert text.startswith("invalid input payload: ")
    return text[len("invalid input payload: "):]


# ---------------------------------------------------------------------------------
# SensorMode

SCHEIMPFLUG_DEFAULTS = {
    "kind": "Scheimpflug",
    "init_tilt_x": 0.0,
    "init_tilt_y": 0.0,
    "fix_scheimpflug": {"tilt_x": False, "tilt_y": False},
    "distortion_mask_in_percam_ba": {"k1": False, "k2": False, "k3": True, "p1": True, "p2": True},
    "refine_scheimpflug_in_rig_ba": False,
    "distortion_model": "brown_conrady5",
}


@pytest.mark.parametrize(
    "payload, expected",
    [
        ({"kind": "Pinhole"}, {"kind": "Pinhole"}),
        ({"kind": "Pinhole", "init_tilt_x": 0.3}, {"kind": "Pinhole"}),
        (["Pinhole", "anything", 3], {"kind": "Pinhole"}),
        ({"kind": "Scheimpflug"}, SCHEIMPFLUG_DEFAULTS),
        ({"kind": "Scheimpflug", "init_tilt_x": 1}, {**SCHEIMPFLUG_DEFAULTS, "init_tilt_x": 1.0}),
        ({"kind": "Scheimpflug", "x": [1], "tilt": "y"}, SCHEIMPFLUG_DEFAULTS),
        ({"kind": "Scheimpflug", "distortion_model": "rational8"},
         {**SCHEIMPFLUG_DEFAULTS, "distortion_model": "rational8"}),
        (["Scheimpflug", 0.1, -0.2, {"tilt_x": True, "tilt_y": False}],
         {**SCHEIMPFLUG_DEFAULTS, "init_tilt_x": 0.1, "init_tilt_y": -0.2,
          "fix_scheimpflug": {"tilt_x": True, "tilt_y": False}}),
        (("Scheimpflug", 0, 0, [False, True], [True, True, True, True, True], True, "brown_conrady5"),
         {**SCHEIMPFLUG_DEFAULTS, "fix_scheimpflug": {"tilt_x": False, "tilt_y": True},
          "distortion_mask_in_percam_ba": {"k1": True, "k2": True, "k3": True, "p1": True, "p2": True},
          "refine_scheimpflug_in_rig_ba": True}),
    ],
)
def test_sensor_mode_reads(payload, expected):
    assert t.roundtrip("rig_sensor", payload) == expected


@pytest.mark.parametrize(
    "payload, message",
    [
        ({"init_tilt_x": 0.1}, "missing field `kind`"),
        ([], "missing field `kind`"),
        ({"kind": "scheimpflug"}, "unknown variant `scheimpflug`, expected `Pinhole` or `Scheimpflug`"),
        ({"kind": "pinhole"}, "unknown variant `pinhole`, expected `Pinhole` or `Scheimpflug`"),
        # the tag is read by the neutral rules: a name, or a variant index
        ({"kind": 3}, "invalid value: integer `3`, expected variant index 0 <= i < 2"),
        ({"kind": 1.5}, "invalid type: floating point `1.5`, expected variant identifier"),
        ("Scheimpflug", 'invalid type: string "Scheimpflug", expected internally tagged enum SensorMode'),
        ("Pinhole", 'invalid type: string "Pinhole", expected internally tagged enum SensorMode'),
        (None, "invalid type: unit value, expected internally tagged enum SensorMode"),
        (2.5, "invalid type: floating point `2.5`, expected internally tagged enum SensorMode"),
        ({"kind": "Scheimpflug", "init_tilt_x": "0.1"}, 'invalid type: string "0.1", expected f64'),
        ({"kind": "Scheimpflug", "init_tilt_y": None}, "invalid type: unit value, expected f64"),
        ({"kind": "Scheimpflug", "refine_scheimpflug_in_rig_ba": 1}, "invalid type: integer `1`, expected a boolean"),
        ({"kind": "Scheimpflug", "fix_scheimpflug": {"tilt_x": True}}, "missing field `tilt_y`"),
        ({"kind": "Scheimpflug", "distortion_mask_in_percam_ba": {"k1": False}}, "missing field `k2`"),
        ({"kind": "Scheimpflug", "distortion_model": "brown_conrady"},
         "unknown variant `brown_conrady`, expected one of `none`, `brown_conrady5`, `rational8`, `thin_prism9`, "
         "`division1`"),
        (["Scheimpflug", 0, 0, [False, False], [False] * 5, False, "brown_conrady5", 7],
         "invalid length 7, expected 6 elements in sequence"),
    ],
)
def test_sensor_mode_errors(payload, message):
    assert read_fails("rig_sensor", payload) == message


def test_sensor_mode_errors_reach_the_caller_as_config_errors(rig_payload):
    assert config_error(default_config("Scheimpflug"), rig_payload) == (
        'invalid type: string "Scheimpflug", expected internally tagged enum SensorMode')
    assert config_error(default_config({"kind": "scheimpflug"}), rig_payload) == (
        "unknown variant `scheimpflug`, expected `Pinhole` or `Scheimpflug`")


# ---------------------------------------------------------------------------------
# RigExtrinsicsConfig


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda c: c.update(extra=1), "unknown field `extra`, expected one of `intrinsics`, `sensor`, `rig`, `solver`"),
        (lambda c: c.pop("solver"), "missing field `solver`"),
        (lambda c: (c.pop("solver"), c.pop("intrinsics")), "missing field `intrinsics`"),
        (lambda c: (c.pop("solver"), c.pop("rig")), "missing field `rig`"),
        (lambda c: c["rig"].update(refine=True),
         "unknown field `refine`, expected `reference_camera_idx` or `refine_intrinsics_in_rig_ba`"),
        (lambda c: c["solver"].pop("robust_loss"), "missing field `robust_loss`"),
    ],
)
def test_rig_extrinsics_config_reader(rig_payload, edit, message):
    config = default_config()
    edit(config)
    assert config_error(config, rig_payload) == message


def test_rig_extrinsics_config_as_dataclass(rig_payload):
    @dataclasses.dataclass
    class Config:
        intrinsics: dict
        rig: dict
        solver: dict

    # A dataclass serves as a mapping of its fields; max_iters 0 then reaches the check.
    c = default_config(max_iters=0)
    with pytest.raises(ValueError, match="^invalid config: invalid input: max_iters must be positive$"):
        run(rig_payload, Config(c["intrinsics"], c["rig"], c["solver"]))


@pytest.mark.parametrize(
    "config, message",
    [
        (default_config(max_iters=0), "max_iters must be positive"),
        ({**default_config(max_iters=0), "intrinsics": {"init_iterations": 0, "fix_k3": True, "fix_tangential": False,
                                                         "zero_skew": True}}, "max_iters must be positive"),
        ({**default_config(), "intrinsics": {"init_iterations": 0, "fix_k3": True, "fix_tangential": False,
                                             "zero_skew": True}}, "intrinsics_init_iterations must be positive"),
        (default_config({"kind": "Scheimpflug", "distortion_model": "rational8"}),
         "rig Scheimpflug calibration supports only the BrownConrady5 distortion model, got Rational8"),
        (default_config({"kind": "Scheimpflug", "distortion_model": "none"}),
         "rig Scheimpflug calibration supports only the BrownConrady5 distortion model, got None"),
    ],
)
def test_rig_extrinsics_config_checks(rig_payload, config, message):
    with pytest.raises(ValueError) as info:
        run(rig_payload, config)
    assert str(info.value) == "invalid config: invalid input: " + message


def test_pinhole_sensor_ignores_the_distortion_model(rig_payload):
    # Read and accepted: the model is looked at only in Scheimpflug mode.
    config = default_config({"kind": "Pinhole", "distortion_model": "rational8"})
    assert run(rig_payload, config)["sensors"] is None


# ---------------------------------------------------------------------------------
# Input checks


def _view(*slots):
    return {"obs": {"cameras": list(slots)}, "meta": None}


OBS = {"points_3d": [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]],
       "points_2d": [[0, 0], [1, 0], [0, 1], [1, 1]]}


@pytest.mark.parametrize(
    "payload, message",
    [
        ({"num_cameras": 2, "views": [_view(OBS, OBS)] * 2}, "insufficient data: need 3, got 2"),
        ({"num_cameras": 1, "views": [_view(OBS)] * 3}, "insufficient data: need 2, got 1"),
        ({"num_cameras": 1, "views": [_view(OBS)] * 2}, "insufficient data: need 3, got 2"),
        ({"num_cameras": 2, "views": [_view(OBS, OBS), _view(OBS, OBS, OBS), _view(OBS, OBS)]},
         "invalid input: view 1 has 3 cameras, expected 2"),
        ({"num_cameras": 2, "views": [_view(OBS, OBS), _view(OBS, OBS), _view(None, None)]},
         "invalid input: view 2 has no observations from any camera"),
        ({"num_cameras": 2, "views": [_view(OBS, OBS), _view(None, None), _view(OBS)]},
         "invalid input: view 1 has no observations from any camera"),
    ],
)
def test_rig_input_checks(payload, message):
    with pytest.raises(ValueError) as info:
        run(payload)
    assert str(info.value) == "invalid input: " + message


def test_a_view_with_only_a_later_camera_is_accepted():
    payload = {"num_cameras": 2, "views": [_view(None, OBS), _view(OBS, OBS), _view(OBS, OBS)]}
    # Accepted by the input check; the tiny dataset then fails in the per-camera stage.
    with pytest.raises(RuntimeError, match=r"^calibration failed: numerical failure: camera 0 has insufficient views: "
                                           r"insufficient data: need 3, got 2$"):
        run(payload)


def test_reference_camera_out_of_range_fails_the_first_step(rig_payload):
    config = default_config(reference=2)
    with pytest.raises(RuntimeError) as info:
        run(rig_payload, config)
    assert str(info.value) == (
        "calibration failed: invalid input: reference_camera_idx 2 is out of range (num_cameras = 2)")


# ---------------------------------------------------------------------------------
# RigHandeyeConfig and its nested readers


def handeye_config():
    return {
        "intrinsics": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
        "rig": {"reference_camera_idx": 0, "refine_intrinsics_in_rig_ba": False},
        "handeye_init": {"handeye_mode": "EyeInHand", "min_motion_angle_deg": 5.0},
        "solver": {"max_iters": 50, "verbosity": 0, "robust_loss": "None"},
        "handeye_ba": {"robot_poses": {"refine": True, "rot_sigma": 0.01, "trans_sigma": 0.001},
                       "refine_cam_se3_rig": False},
    }


def test_rig_handeye_config_defaults_for_left_out_keys():
    out = t.roundtrip("rig_handeye_config", handeye_config())
    assert list(out) == ["intrinsics", "manual_init", "sensor", "rig", "handeye_init", "solver", "handeye_ba"]
    assert out["manual_init"] is None
    assert out["sensor"] == {"kind": "Pinhole"}
    assert out["handeye_ba"]["refine_scheimpflug"] is False


def test_rig_handeye_manual_init_reads_leniently():
    config = handeye_config()
    config["manual_init"] = {"per_cam_intrinsics": [], "per_cam_distortion": None, "note": object()}
    out = t.roundtrip("rig_handeye_config", config)
    assert out["manual_init"] == {"per_cam_intrinsics": [], "per_cam_distortion": None, "per_cam_sensors": None}
    config["manual_init"] = None
    assert t.roundtrip("rig_handeye_config", config)["manual_init"] is None
    config["manual_init"] = {}
    assert t.roundtrip("rig_handeye_config", config)["manual_init"] == {
        "per_cam_intrinsics": None, "per_cam_distortion": None, "per_cam_sensors": None}
    config["manual_init"] = {"per_cam_sensors": [{"tilt_x": 0.1, "tilt_y": 0.0}]}
    assert t.roundtrip("rig_handeye_config", config)["manual_init"]["per_cam_sensors"] == [
        {"tilt_x": 0.1, "tilt_y": 0.0}]


HANDEYE_KEYS = "one of `intrinsics`, `manual_init`, `sensor`, `rig`, `handeye_init`, `solver`, `handeye_ba`"


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda c: c.clear(), "missing field `intrinsics`"),
        (lambda c: c.update(extra=1), f"unknown field `extra`, expected {HANDEYE_KEYS}"),
        (lambda c: (c.pop("handeye_ba"), c.pop("rig")), "missing field `rig`"),
        (lambda c: c.pop("handeye_init"), "missing field `handeye_init`"),
        (lambda c: c.pop("handeye_ba"), "missing field `handeye_ba`"),
        (lambda c: c["handeye_ba"].update(extra=1),
         "unknown field `extra`, expected one of `robot_poses`, `refine_cam_se3_rig`, `refine_scheimpflug`"),
        (lambda c: c["handeye_ba"].pop("refine_cam_se3_rig"), "missing field `refine_cam_se3_rig`"),
        (lambda c: c["handeye_ba"].pop("robot_poses"), "missing field `robot_poses`"),
        (lambda c: c["handeye_ba"]["robot_poses"].pop("trans_sigma"), "missing field `trans_sigma`"),
        (lambda c: c.update(sensor="Pinhole"),
         'invalid type: string "Pinhole", expected internally tagged enum SensorMode'),
        (lambda c: c.update(manual_init={"per_cam_intrinsics": [{"fx": 1.0}]}), "missing field `fy`"),
        (lambda c: c.update(manual_init=[]), "unexpected type: 'list' object is not an instance of 'Mapping'"),
    ],
)
def test_rig_handeye_config_reader_errors(edit, message):
    config = handeye_config()
    edit(config)
    got = read_fails("rig_handeye_config", config)
    if message.startswith("unexpected type"):
        assert got.startswith("unexpected type")
    else:
        assert got == message


def test_rig_handeye_bool_fields_take_truth_values():
    config = handeye_config()
    config["handeye_ba"]["refine_cam_se3_rig"] = "no"
    config["handeye_ba"]["refine_scheimpflug"] = [0]
    out = t.roundtrip("rig_handeye_config", copy.deepcopy(config))
    assert out["handeye_ba"]["refine_cam_se3_rig"] is True
    assert out["handeye_ba"]["refine_scheimpflug"] is True
