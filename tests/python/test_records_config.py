"""The shared configuration records, the solver records, the fix masks and the
export kind, through the test-only module.

`library_record(kind, payload, neutral=False)` reads `payload` as the named library
record (TypeError "invalid input payload: ..." on failure) and writes it back; with
neutral=True the payload is first taken into the neutral form, as a record nested in
a key-tagged enumeration (the rig sensor mode) is.
"""
import collections
import collections.abc
import dataclasses

import pytest

import _lumetra_testing as t

IDENTITY = {"rotation": (0.0, 0.0, 0.0, 1.0), "translation": (0.0, 0.0, 0.0)}

VALID = {
    "SolverConfig": {"max_iters": 100, "verbosity": 0, "robust_loss": "None"},
    "IntrinsicsInitConfig": {"init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": True},
    "HandeyeInitConfig": {"handeye_mode": "EyeInHand", "min_motion_angle_deg": 5.0},
    "RobotPoseConfig": {"refine": True, "rot_sigma": 0.01, "trans_sigma": 0.002},
    "RigConfig": {"reference_camera_idx": 1, "refine_intrinsics_in_rig_ba": False},
}
KEYS = {
    "SolverConfig": "one of `max_iters`, `verbosity`, `robust_loss`",
    "IntrinsicsInitConfig": "one of `init_iterations`, `fix_k3`, `fix_tangential`, `zero_skew`",
    "HandeyeInitConfig": "`handeye_mode` or `min_motion_angle_deg`",
    "RobotPoseConfig": "one of `refine`, `rot_sigma`, `trans_sigma`",
    "RigConfig": "`reference_camera_idx` or `refine_intrinsics_in_rig_ba`",
}
LOSS_NAMES = "one of `None`, `Huber`, `Cauchy`, `Arctan`"
DIST_NAMES = "one of `none`, `brown_conrady5`, `rational8`, `thin_prism9`, `division1`"
EXPORT_KINDS = [
    "planar_intrinsics",
    "scheimpflug_intrinsics",
    "single_cam_handeye",
    "laserline_device",
    "rig_extrinsics",
    "rig_handeye",
    "rig_laserline_device",
    "rig_handeye_laserline",
]


def read(kind, payload, neutral=False):
    return t.library_record(kind, payload, neutral)


def fails(kind, payload, neutral=False):
    with pytest.raises(TypeError) as info:
        t.library_record(kind, payload, neutral)
    text = str(info.value)
    prefix = "invalid input payload: "
    assert text.startswith(prefix)
    return text[len(prefix):]


def changed(kind, **changes):
    payload = dict(VALID[kind])
    payload.update(changes)
    return payload


def without(kind, *keys):
    return {k: v for k, v in VALID[kind].items() if k not in keys}


class Pairs(collections.abc.Mapping):
    """A Mapping whose key listing may repeat a key."""

    def __init__(self, pairs):
        self._pairs = list(pairs)

    def __getitem__(self, key):
        for k, v in self._pairs:
            if k == key:
                return v
        raise KeyError(key)

    def __iter__(self):
        return iter(k for k, _ in self._pairs)

    def __len__(self):
        return len(self._pairs)


# ---------------------------------------------------------------------------------
# The five shared configuration records


@pytest.mark.parametrize("kind", sorted(VALID))
def test_config_reads_every_key_back(kind):
    assert read(kind, VALID[kind]) == VALID[kind]
    # Any mapping type, in its own order.
    reordered = collections.OrderedDict(reversed(list(VALID[kind].items())))
    assert read(kind, reordered) == VALID[kind]


@pytest.mark.parametrize("kind", sorted(VALID))
def test_config_rejects_unknown_keys_even_when_complete(kind):
    assert fails(kind, changed(kind, tol=1e-6)) == f"unknown field `tol`, expected {KEYS[kind]}"


@pytest.mark.parametrize("kind", sorted(VALID))
def test_config_reports_first_missing_key_in_declaration_order(kind):
    keys = list(VALID[kind])
    assert fails(kind, {}) == f"missing field `{keys[0]}`"
    assert fails(kind, without(kind, keys[-1])) == f"missing field `{keys[-1]}`"
    # Only the last key given: the first absent one is still reported first.
    assert fails(kind, {keys[-1]: VALID[kind][keys[-1]]}) == f"missing field `{keys[0]}`"


@pytest.mark.parametrize("kind", sorted(VALID))
def test_config_reports_a_repeated_key(kind):
    first = next(iter(VALID[kind]))
    payload = Pairs(list(VALID[kind].items()) + [(first, VALID[kind][first])])
    assert fails(kind, payload) == f"duplicate field `{first}`"


@pytest.mark.parametrize(
    "kind, payload, message",
    [
        # Keys are handled in the payload's order before absences are checked.
        ("SolverConfig", {"tol": 0}, "unknown field `tol`, expected " + KEYS["SolverConfig"]),
        ("SolverConfig", {"max_iters": -1, "tol": 0}, "OverflowError: can't convert negative int to unsigned"),
        ("SolverConfig", {"max_iters": 100, "verbosity": 0}, "missing field `robust_loss`"),
        ("SolverConfig", {"verbosity": 0}, "missing field `max_iters`"),
        ("SolverConfig", changed("SolverConfig", max_iters=3.0),
         "TypeError: 'float' object cannot be interpreted as an integer"),
        ("SolverConfig", changed("SolverConfig", robust_loss="Huber"),
         "invalid type: unit variant, expected struct variant"),
        ("SolverConfig", changed("SolverConfig", robust_loss="huber"), f"unknown variant `huber`, expected {LOSS_NAMES}"),
        ("SolverConfig", changed("SolverConfig", robust_loss={"Cauchy": {}}), "missing field `scale`"),
        ("RigConfig", {"reference_camera_idx": 0, "refine": True},
         "unknown field `refine`, expected " + KEYS["RigConfig"]),
        ("HandeyeInitConfig", changed("HandeyeInitConfig", handeye_mode="eye_in_hand"),
         "unknown variant `eye_in_hand`, expected `EyeInHand` or `EyeToHand`"),
        ("SolverConfig", [100, 0, "None"], "unexpected type: 'list' object is not an instance of 'Mapping'"),
        ("SolverConfig", {1: 100}, "dict keys must have type str"),
    ],
)
def test_config_failures(kind, payload, message):
    assert fails(kind, payload) == message


@pytest.mark.parametrize(
    "payload, expected",
    [
        ("None", "None"),
        ({"None": 5}, "None"),
        ({"Cauchy": {"scale": 0.5}}, {"Cauchy": {"scale": 0.5}}),
        ({"Huber": {"scale": 2, "note": 1}}, {"Huber": {"scale": 2.0}}),
        ({"Arctan": {"scale": 3.0}}, {"Arctan": {"scale": 3.0}}),
        # The backend rejects a negative scale later; the reader does not.
        ({"Cauchy": {"scale": -1.0}}, {"Cauchy": {"scale": -1.0}}),
    ],
)
def test_solver_config_robust_loss(payload, expected):
    out = read("SolverConfig", changed("SolverConfig", robust_loss=payload))
    assert out["robust_loss"] == expected


@pytest.mark.parametrize(
    "value, expected",
    [("false", True), ([0], True), (2, True), (0, False), ("", False), (None, False), (True, True)],
)
def test_config_flags_take_any_object_by_truth(value, expected):
    assert read("IntrinsicsInitConfig", changed("IntrinsicsInitConfig", fix_k3=value))["fix_k3"] is expected


def test_config_value_forms():
    out = read("HandeyeInitConfig", {"handeye_mode": {"EyeToHand": 7}, "min_motion_angle_deg": 5})
    assert out == {"handeye_mode": "EyeToHand", "min_motion_angle_deg": 5.0}
    assert isinstance(out["min_motion_angle_deg"], float)

    class Index:
        def __index__(self):
            return 3

    assert read("RigConfig", changed("RigConfig", reference_camera_idx=Index()))["reference_camera_idx"] == 3
    big = read("SolverConfig", changed("SolverConfig", max_iters=2**64 - 1))
    assert big["max_iters"] == 2**64 - 1


def test_config_from_dataclass():
    @dataclasses.dataclass
    class Init:
        init_iterations: int = 2
        fix_k3: object = "false"
        fix_tangential: object = 0
        zero_skew: object = None

    @dataclasses.dataclass
    class Commented(Init):
        comment: str = ""

    assert read("IntrinsicsInitConfig", Init()) == {
        "init_iterations": 2, "fix_k3": True, "fix_tangential": False, "zero_skew": False,
    }
    assert fails("IntrinsicsInitConfig", Commented()) == (
        "unknown field `comment`, expected " + KEYS["IntrinsicsInitConfig"]
    )


# ---------------------------------------------------------------------------------
# Enumerations: robust loss, hand-eye mode, distortion kind, export kind


@pytest.mark.parametrize(
    "kind, payload, message",
    [
        ("RobustLoss", "Huber", "invalid type: unit variant, expected struct variant"),
        ("RobustLoss", None, "expected either a str or dict for enum"),
        ("RobustLoss", ["None"], "expected either a str or dict for enum"),
        ("RobustLoss", {"Huber": {"scale": 1.0}, "Cauchy": {"scale": 1.0}},
         "expected tagged enum dict to have exactly 1 key"),
        ("RobustLoss", {}, "expected tagged enum dict to have exactly 1 key"),
        ("RobustLoss", {1: None}, "dict keys must have type str"),
        ("RobustLoss", {"Huber": {}}, "missing field `scale`"),
        ("RobustLoss", {"Huber": Pairs([("scale", 1.0), ("scale", 2.0)])}, "duplicate field `scale`"),
        ("RobustLoss", "none", f"unknown variant `none`, expected {LOSS_NAMES}"),
        ("HandEyeMode", "eyeinhand", "unknown variant `eyeinhand`, expected `EyeInHand` or `EyeToHand`"),
        ("HandEyeMode", None, "expected either a str or dict for enum"),
        ("DistortionKind", "brown_conrady", f"unknown variant `brown_conrady`, expected {DIST_NAMES}"),
        ("DistortionKind", 1, "expected either a str or dict for enum"),
        ("ExportKind", "rig-handeye",
         "unknown variant `rig-handeye`, expected one of " + ", ".join(f"`{k}`" for k in EXPORT_KINDS)),
    ],
)
def test_enum_failures(kind, payload, message):
    assert fails(kind, payload) == message


@pytest.mark.parametrize(
    "kind, payload, expected",
    [
        ("HandEyeMode", "EyeInHand", "EyeInHand"),
        ("HandEyeMode", {"EyeToHand": None}, "EyeToHand"),
        ("DistortionKind", "thin_prism9", "thin_prism9"),
        ("DistortionKind", {"division1": [1, 2]}, "division1"),
        ("RobustLoss", {"Arctan": {"scale": 1}}, {"Arctan": {"scale": 1.0}}),
    ]
    + [("ExportKind", name, name) for name in EXPORT_KINDS]
    + [("ExportKind", {"rig_handeye": 3}, "rig_handeye")],
)
def test_enum_reads(kind, payload, expected):
    assert read(kind, payload) == expected


@pytest.mark.parametrize(
    "payload, outcome",
    [
        # Inside a buffered record the variant may be given by its index or as bytes.
        (0, "none"),
        (1, "brown_conrady5"),
        (4, "division1"),
        (b"rational8", "rational8"),
        ({"thin_prism9": None}, "thin_prism9"),
        ({"thin_prism9": {}}, "thin_prism9"),
        (7, "!invalid value: integer `7`, expected variant index 0 <= i < 5"),
        (b"brown", f"!unknown variant `brown`, expected {DIST_NAMES}"),
        (b"\xffx", f"!unknown variant `\ufffdx`, expected {DIST_NAMES}"),
        (1.5, "!invalid type: floating point `1.5`, expected variant identifier"),
        (-1, "!invalid type: integer `-1`, expected variant identifier"),
        ({"none": 1}, "!invalid type: integer `1`, expected unit"),
        ({"none": {"a": 1}}, "!invalid type: map, expected unit"),
        ("brown_conrady", f"!unknown variant `brown_conrady`, expected {DIST_NAMES}"),
    ],
)
def test_distortion_kind_in_buffered_form(payload, outcome):
    if outcome.startswith("!"):
        assert fails("DistortionKind", payload, neutral=True) == outcome[1:]
    else:
        assert read("DistortionKind", payload, neutral=True) == outcome


# ---------------------------------------------------------------------------------
# Fix masks

ALL_FREE = {
    "intrinsics": {"fx": False, "fy": False, "cx": False, "cy": False},
    "distortion": {"k1": False, "k2": False, "k3": True, "p1": False, "p2": False},
}


def test_camera_mask_reads_and_ignores_unknown_keys():
    assert read("CameraFixMask", ALL_FREE) == ALL_FREE
    assert read("CameraFixMask", dict(ALL_FREE, skew=object())) == ALL_FREE
    assert fails("CameraFixMask", {"intrinsics": ALL_FREE["intrinsics"]}) == "missing field `distortion`"
    # A nested mask's error passes up unchanged.
    assert fails("CameraFixMask", dict(ALL_FREE, intrinsics={"fx": 1, "fy": 1, "cx": 1})) == "missing field `cy`"


@pytest.mark.parametrize(
    "kind, payload, indices",
    [
        ("IntrinsicsFixMask", ALL_FREE["intrinsics"], []),
        ("DistortionFixMask", ALL_FREE["distortion"], [2]),
        ("DistortionFixMask", dict(k1=True, k2=True, k3=True, p1=True, p2=True), [0, 1, 2, 3, 4]),
        ("DistortionFixMask", dict(k1=0, k2=0, k3=1, p1=1, p2=1), [2, 3, 4]),
        ("IntrinsicsFixMask", dict(fx=False, fy=False, cx=False, cy=True), [3]),
        ("IntrinsicsFixMask", dict(fx=1, fy="", cx=[], cy="no"), [0, 3]),
        ("IntrinsicsFixMask", dict(fx=1, fy=1, cx=1, cy=1), [0, 1, 2, 3]),
    ],
)
def test_mask_indices(kind, payload, indices):
    assert t.fix_mask_indices(kind, payload) == indices


@pytest.mark.parametrize(
    "kind, payload, message",
    [
        ("DistortionFixMask", {"k1": False, "k2": False, "k_3": True, "p1": False, "p2": False},
         "missing field `k3`"),
        ("IntrinsicsFixMask", {"fy": 0, "cx": 0, "cy": 0}, "missing field `fx`"),
        ("IntrinsicsFixMask", Pairs([("fx", 0), ("fy", 0), ("fx", 1)]), "duplicate field `fx`"),
        ("DistortionFixMask", [False] * 5, "unexpected type: 'list' object is not an instance of 'Mapping'"),
    ],
)
def test_mask_failures(kind, payload, message):
    assert fails(kind, payload) == message


def test_mask_truth_test_that_raises():
    class Bad:
        def __bool__(self):
            raise ValueError("no truth")

    assert fails("IntrinsicsFixMask", dict(fx=Bad(), fy=0, cx=0, cy=0)) == "ValueError: no truth"


@pytest.mark.parametrize(
    "payload, outcome",
    [
        ([False, False, True, True, True], {"k1": False, "k2": False, "k3": True, "p1": True, "p2": True}),
        ({"k1": True, "k2": False, "k3": False, "p1": False, "p2": False, "extra": 1},
         {"k1": True, "k2": False, "k3": False, "p1": False, "p2": False}),
        ([False, False, True], "!invalid length 3, expected struct DistortionFixMask with 5 elements"),
        ([], "!invalid length 0, expected struct DistortionFixMask with 5 elements"),
        ([False] * 6, "!invalid length 6, expected 5 elements in sequence"),
        ({"k1": 0, "k2": 0, "k3": 1, "p1": 1, "p2": 1}, "!invalid type: integer `0`, expected a boolean"),
        ([False, 1, True, True, True], "!invalid type: integer `1`, expected a boolean"),
        ({"k1": False, "k2": False, "k3": False, "p1": False}, "!missing field `p2`"),
        ("mask", '!invalid type: string "mask", expected struct DistortionFixMask'),
        (None, "!invalid type: unit value, expected struct DistortionFixMask"),
    ],
)
def test_distortion_mask_in_neutral_form(payload, outcome):
    if isinstance(outcome, str) and outcome.startswith("!"):
        assert fails("DistortionFixMask", payload, neutral=True) == outcome[1:]
    else:
        assert read("DistortionFixMask", payload, neutral=True) == outcome


# ---------------------------------------------------------------------------------
# Laser plane, solve report, robot-pose metadata


@pytest.mark.parametrize(
    "payload, outcome",
    [
        # The normal is kept as given, not renormalised.
        ({"normal": [0, 0, 2], "distance": -0.5}, {"normal": (0.0, 0.0, 2.0), "distance": -0.5}),
        ({"distance": 1, "normal": (1.0, 0.0, 0.0), "note": "x"}, {"normal": (1.0, 0.0, 0.0), "distance": 1.0}),
        ({"normal": [0, 0, 1, 0], "distance": 0}, "!invalid length 3, expected a matrix array"),
        ({"normal": [0, 1], "distance": 0}, "!invalid length 2, expected a matrix array"),
        ({"distance": 1.0}, "!missing field `normal`"),
        ({"normal": [0, 0, 1]}, "!missing field `distance`"),
        ({}, "!missing field `normal`"),
        (Pairs([("distance", 1.0), ("distance", 2.0)]), "!duplicate field `distance`"),
    ],
)
def test_laser_plane(payload, outcome):
    if isinstance(outcome, str):
        assert fails("LaserPlane", payload) == outcome[1:]
    else:
        out = read("LaserPlane", payload)
        assert out == outcome
        assert list(out) == ["normal", "distance"]


def test_laser_plane_list_rejects_sets():
    plane = {"normal": [0, 0, 1], "distance": 0.0}
    assert read("LaserPlanes", (plane, plane)) == [{"normal": (0.0, 0.0, 1.0), "distance": 0.0}] * 2
    message = fails("LaserPlanes", frozenset())
    assert message == "unexpected type: 'frozenset' object is not an instance of 'Sequence'"


def test_solve_report_is_written_in_order():
    out = read("SolveReport", {"num_iters": 12, "final_cost": 1.5})
    assert list(out.items()) == [("final_cost", 1.5), ("num_iters", 12)]
    assert type(out["num_iters"]) is int and type(out["final_cost"]) is float


def test_robot_pose_meta_names():
    pose = {"rotation": [0.0, 0.0, 0.0, 2.0], "translation": [1.0, 2.0, 3.0]}
    expected = {"base_se3_gripper": {"rotation": (0.0, 0.0, 0.0, 1.0), "translation": (1.0, 2.0, 3.0)}}
    assert read("RobotPoseMeta", {"base_se3_gripper": pose, "other": None}) == expected
    assert read("RobotPoseMeta", {"robot_pose": pose}) == expected

    @dataclasses.dataclass
    class Meta:
        robot_pose: dict

    assert read("RobotPoseMeta", Meta(pose)) == expected
    assert fails("RobotPoseMeta", {"robot_pose": pose, "base_se3_gripper": pose}) == (
        "duplicate field `base_se3_gripper`"
    )
    assert fails("RobotPoseMeta", {"pose": pose}) == "missing field `base_se3_gripper`"
