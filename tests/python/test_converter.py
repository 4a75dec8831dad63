"""The payload converter, through the test-only module's records.

`roundtrip(kind, payload)` reads `payload` as the named test record (raising
TypeError "invalid input payload: ..." on failure) and writes the record back.
The records: "config" (solver-like, rejects unknown keys), "sample" (one field of
every kind), "sensor" (tagged by "kind", read through the neutral form), "iso3".
"""
import collections
import collections.abc
import dataclasses
import decimal
import math
import sys

import numpy as np

import pytest

import _lumetra_testing as t
from hostile import FloatLike, Lying

IDENTITY = {"rotation": (0.0, 0.0, 0.0, 1.0), "translation": (0.0, 0.0, 0.0)}
CONFIG = {"max_iters": 100, "verbosity": 0, "robust_loss": "None"}
SAMPLE = {
    "iters": 8,
    "flag": True,
    "x": 1.5,
    "label": "a",
    "values": [1.0, 2.0],
    "pixel": [1.0, 2.0],
    "pose": None,
}


def fails(kind, payload):
    with pytest.raises(TypeError) as info:
        t.roundtrip(kind, payload)
    text = str(info.value)
    prefix = "invalid input payload: "
    assert text.startswith(prefix)
    return text[len(prefix):]


def sample(**changes):
    payload = dict(SAMPLE)
    payload.update(changes)
    return payload


class Pairs(collections.abc.Mapping):
    """A Mapping whose keys() may list a key twice and whose len() may lie."""

    def __init__(self, pairs, length=None):
        self._pairs = list(pairs)
        self._length = len(self._pairs) if length is None else length

    def __getitem__(self, key):
        for k, v in self._pairs:
            if k == key:
                return v
        raise KeyError(key)

    def __iter__(self):
        return iter(k for k, _ in self._pairs)

    def __len__(self):
        if isinstance(self._length, Exception):
            raise self._length
        return self._length

    def keys(self):
        return [k for k, _ in self._pairs]

    def values(self):
        return [v for _, v in self._pairs]


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


# ---------------------------------------------------------------------------------
# Iso3


def test_iso3_round_trip_gives_tuples_and_ignores_other_keys():
    out = t.roundtrip("iso3", {"rotation": [0, 0, 0, 1], "translation": [1, 2, 3], "scale": 4})
    assert out == {"rotation": (0.0, 0.0, 0.0, 1.0), "translation": (1.0, 2.0, 3.0)}
    assert list(out) == ["rotation", "translation"]
    assert all(type(x) is float for x in out["rotation"] + out["translation"])
    assert t.roundtrip("iso3", IDENTITY) == IDENTITY
    assert t.roundtrip("poses", [IDENTITY, IDENTITY]) == [IDENTITY, IDENTITY]


def test_iso3_quaternion_is_normalised():
    out = t.roundtrip("iso3", {"rotation": (0, 0, 0, 2), "translation": (0, 0, 0)})
    assert out["rotation"] == (0.0, 0.0, 0.0, 1.0)
    q = t.roundtrip("iso3", {"rotation": [1, 1, 1, 1], "translation": [0, 0, 0]})["rotation"]
    assert q == pytest.approx((0.5, 0.5, 0.5, 0.5), abs=1e-15)
    # Large components do not overflow the norm.
    big = t.roundtrip("iso3", {"rotation": [0, 0, 3e200, 4e200], "translation": [0, 0, 0]})["rotation"]
    assert big == pytest.approx((0.0, 0.0, 0.6, 0.8))
    # Nor do tiny or subnormal ones lose the unit length.
    assert t.roundtrip("iso3", {"rotation": [0, 0, 0, 1e-300], "translation": [0, 0, 0]})["rotation"] == (
        0.0, 0.0, 0.0, 1.0)
    for q in ([0, 0, 3e-320, 4e-320], [1e-310, -2e-310, 3e-311, 5e-324], [1e308, 1e308, -1e308, 1e308]):
        unit = t.roundtrip("iso3", {"rotation": q, "translation": [0, 0, 0]})["rotation"]
        assert math.fsum(x * x for x in unit) == pytest.approx(1.0, abs=1e-15)


def test_iso3_quaternion_already_unit_to_rounding_is_kept_bit_for_bit():
    # Renormalising such a quaternion would only move its last bits, and a written pose
    # would no longer read back as itself.
    q = (-0.20810155331308275, 0.9348737130776488, 0.1039465440035953, 0.2681417537326128)
    assert abs(sum(x * x for x in q) - 1.0) < 1e-15
    assert t.roundtrip("iso3", {"rotation": q, "translation": [0, 0, 0]})["rotation"] == q
    # A step further off is normalised.
    off = (q[0], q[1], q[2], q[3] * (1 + 1e-12))
    assert t.roundtrip("iso3", {"rotation": off, "translation": [0, 0, 0]})["rotation"] != off


@pytest.mark.parametrize(
    "payload, message",
    [
        ({"rotation": [0, 0, 0, 0], "translation": [0, 0, 0]},
         "input.rotation: quaternion must have non-zero finite norm"),
        ({"rotation": [0, 0, 0, 1]}, "missing field `translation`"),
        ({"translation": [0, 0, 0]}, "missing field `rotation`"),
        ({"rotation": [0, 0, 1], "translation": [0, 0, 0]}, "expected sequence of length 4, got 3"),
        ({"rotation": {0, 1}, "translation": [0, 0, 0]}, "unexpected type: 'set' object is not an instance of 'Sequence'"),
        (Pairs([("translation", [0, 0, 0]), ("translation", [0, 0, 0])]), "duplicate field `translation`"),
    ],
)
def test_iso3_errors(payload, message):
    assert fails("iso3", payload) == message


# ---------------------------------------------------------------------------------
# Records: order of checks, unknown keys, containers


@pytest.mark.parametrize(
    "payload, message",
    [
        ({"max_iters": 10}, "missing field `verbosity`"),
        ({}, "missing field `max_iters`"),
        ({"verbosity": 0}, "missing field `max_iters`"),
        # entries are visited in the payload's order: the unknown key comes first
        ({"tol": 1e-6, "max_iters": "x"}, "unknown field `tol`, expected one of `max_iters`, `verbosity`, `robust_loss`"),
        (dict(CONFIG, tol=1e-6), "unknown field `tol`, expected one of `max_iters`, `verbosity`, `robust_loss`"),
        ({"max_iters": -1, "tol": 0}, "OverflowError: can't convert negative int to unsigned"),
        ({"max_iters": 2**64}, "OverflowError: int too big to convert"),
        ({"max_iters": 3.0}, "TypeError: 'float' object cannot be interpreted as an integer"),
        ({"max_iters": "3"}, "TypeError: 'str' object cannot be interpreted as an integer"),
        ({1: 2}, "dict keys must have type str"),
        (dict(CONFIG, robust_loss="Huber"), "invalid type: unit variant, expected struct variant"),
        (dict(CONFIG, robust_loss="huber"), "unknown variant `huber`, expected one of `None`, `Huber`, `Cauchy`, `Arctan`"),
        (dict(CONFIG, robust_loss=None), "expected either a str or dict for enum"),
        (dict(CONFIG, robust_loss=["None"]), "expected either a str or dict for enum"),
        (dict(CONFIG, robust_loss={"Huber": {"scale": 1.0}, "Cauchy": {"scale": 1.0}}),
         "expected tagged enum dict to have exactly 1 key"),
        (dict(CONFIG, robust_loss={}), "expected tagged enum dict to have exactly 1 key"),
        (dict(CONFIG, robust_loss={1: None}), "dict keys must have type str"),
        (dict(CONFIG, robust_loss={"Huber": {}}), "missing field `scale`"),
        (dict(CONFIG, robust_loss={"Huber": 2.0}), "unexpected type: 'float' object is not an instance of 'Mapping'"),
        ([CONFIG], "unexpected type: 'list' object is not an instance of 'Mapping'"),
        (None, "unexpected type: 'None' is not an instance of 'Mapping'"),
        (Pairs([("max_iters", 1)], length=ValueError("bad len")), "ValueError: bad len"),
        (Pairs([("max_iters", 1)], length=2), "IndexError: list index out of range"),
    ],
)
def test_config_errors(payload, message):
    assert fails("config", payload) == message


def test_config_enum_forms():
    assert t.roundtrip("config", CONFIG) == CONFIG
    # the content of a unit variant is not looked at; struct content ignores other keys
    assert t.roundtrip("config", dict(CONFIG, robust_loss={"None": 5}))["robust_loss"] == "None"
    loss = {"Cauchy": {"scale": 0.5, "note": 1}}
    assert t.roundtrip("config", dict(CONFIG, robust_loss=loss))["robust_loss"] == {"Cauchy": {"scale": 0.5}}
    assert t.roundtrip("loss", {"Arctan": {"scale": 2}}) == {"Arctan": {"scale": 2.0}}
    assert t.roundtrip("mode", {"EyeToHand": 7}) == "EyeToHand"
    assert fails("mode", "eyeinhand") == "unknown variant `eyeinhand`, expected `EyeInHand` or `EyeToHand`"


@dataclasses.dataclass
class SolverCfg:
    max_iters: int
    verbosity: int
    robust_loss: object


@dataclasses.dataclass
class SolverCfgWithComment(SolverCfg):
    comment: str = ""


def test_dataclass_reads_like_its_dict():
    cfg = SolverCfg(10, 1, {"Huber": {"scale": 1.0}})
    assert t.roundtrip("config", cfg) == t.roundtrip("config", dataclasses.asdict(cfg))
    assert fails("config", SolverCfgWithComment(10, 1, "None")) == (
        "unknown field `comment`, expected one of `max_iters`, `verbosity`, `robust_loss`")
    missing = SolverCfg(10, 1, "None")
    del missing.__dict__["verbosity"]
    assert fails("config", missing) == "KeyError: 'verbosity'"
    odd = SolverCfg(10, 1, "None")
    odd.__dataclass_fields__ = ["max_iters"]
    assert fails("config", odd) == "unexpected type: 'list' object is not an instance of 'dict'"


def test_record_without_fields():
    assert t.roundtrip("empty", {}) == {}
    assert fails("empty", {"a": 1}) == "unknown field `a`, there are no fields"


def test_mapping_subclasses_and_ordered_keys():
    class MyDict(dict):
        pass

    assert t.roundtrip("config", MyDict(CONFIG)) == CONFIG
    assert t.roundtrip("config", collections.OrderedDict(CONFIG)) == CONFIG
    assert t.roundtrip("config", Pairs(CONFIG.items())) == CONFIG
    # a key listed twice by keys(); the value is not read again
    assert fails("config", Pairs([("max_iters", 1), ("max_iters", 2)])) == "duplicate field `max_iters`"


def test_mapping_instance_test_that_raises_counts_as_no_mapping():
    # A __class__ property that raises makes isinstance() itself raise; the error goes
    # to the unraisable hook and the object is treated as no mapping.
    class Raising:
        @property
        def __class__(self):
            raise RuntimeError("no class")

    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = lambda u: seen.append(u.exc_type)
    try:
        message = fails("config", Raising())
    finally:
        sys.unraisablehook = old
    assert message.startswith("unexpected type: ")
    assert message.endswith("object is not an instance of 'Mapping'")
    assert RuntimeError in seen


# ---------------------------------------------------------------------------------
# Field kinds


def test_sample_round_trip_shapes():
    out = t.roundtrip("sample", sample(matrix=[[1, 2, 3], [4, 5, 6], [7, 8, 9]], pose=IDENTITY))
    assert out["values"] == [1.0, 2.0] and type(out["values"]) is list
    assert out["pixel"] == (1.0, 2.0)
    assert out["matrix"] == ((1.0, 2.0, 3.0), (4.0, 5.0, 6.0), (7.0, 8.0, 9.0))
    assert out["pose"] == IDENTITY
    assert out["normal"] == (0.0, 0.0, 1.0)
    assert out["indices"] == [] and out["rows"] == []
    assert out["mode"] == "EyeInHand"
    assert list(out) == ["iters", "flag", "x", "label", "values", "indices", "pixel", "matrix", "pose",
                         "normal", "tilt_x", "mode", "rows"]
    # an absent optional is None unless its field is omitted when absent
    out = t.roundtrip("sample", sample())
    assert "matrix" not in out and out["pose"] is None


@pytest.mark.parametrize(
    "value, expected",
    [("false", True), (2, True), ([0], True), (Truth(True), True), (0, False), ("", False), ([], False),
     (None, False)],
)
def test_bool_takes_truth_value(value, expected):
    assert t.roundtrip("sample", sample(flag=value))["flag"] is expected


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"iters": -1}, "OverflowError: out of range integral type conversion attempted"),
        ({"iters": 2**32}, "OverflowError: out of range integral type conversion attempted"),
        ({"iters": 2.0}, "TypeError: 'float' object cannot be interpreted as an integer"),
        ({"flag": Truth(ValueError("no truth"))}, "ValueError: no truth"),
        ({"x": "1.0"}, "TypeError: must be real number, not str"),
        ({"x": 10**400}, "OverflowError: int too large to convert to float"),
        ({"label": 3}, "unexpected type: 'int' object is not an instance of 'str'"),
        ({"label": None}, "unexpected type: 'None' is not an instance of 'str'"),
        ({"pixel": [1.0, 2.0, 3.0]}, "expected sequence of length 2, got 3"),
        ({"pixel": {1.0, 2.0}}, "unexpected type: 'set' object is not an instance of 'Sequence'"),
        # ordered data never comes from a set
        ({"values": {1.0, 2.0}}, "unexpected type: 'set' object is not an instance of 'Sequence'"),
        ({"values": frozenset({1.0})}, "unexpected type: 'frozenset' object is not an instance of 'Sequence'"),
        ({"values": (x for x in [1.0])}, "unexpected type: 'generator' object is not an instance of 'Sequence'"),
        ({"values": {"a": 1}}, "unexpected type: 'dict' object is not an instance of 'Sequence'"),
        ({"values": [1.0, "a"]}, "TypeError: must be real number, not str"),
        ({"matrix": [[1, 2, 3], [4, 5], [7, 8, 9]]}, "expected sequence of length 3, got 2"),
        ({"normal": [0, 1]}, "invalid length 2, expected a matrix array"),
        ({"normal": [0, 0, 1, 0]}, "invalid length 3, expected a matrix array"),
        ({"tilt_x": 0.1, "tau_x": 0.2}, "duplicate field `tilt_x`"),
        ({"mode": "eye"}, "unknown variant `eye`, expected `EyeInHand` or `EyeToHand`"),
        ({"pose": {"rotation": [0, 0, 0, 1]}}, "missing field `translation`"),
        ({"label": "reject"}, "label must not be `reject`"),
        # the first failure in the payload's order wins
        ({"x": "bad", "iters": -1}, "OverflowError: out of range integral type conversion attempted"),
    ],
)
def test_sample_errors(changes, message):
    assert fails("sample", sample(**changes)) == message


def test_missing_required_field_in_declaration_order():
    payload = dict(SAMPLE)
    del payload["label"], payload["iters"]
    assert fails("sample", payload) == "missing field `iters`"


def test_sample_accepted_forms():
    out = t.roundtrip("sample", sample(
        iters=2**32 - 1, x=3, values=(1, 2.5), indices={3, 1}, pixel=collections.deque([1, 2]),
        tau_x=0.25, rows=[[1], [2, 3]], zzz=object(),
    ))
    assert out["iters"] == 2**32 - 1
    assert out["x"] == 3.0 and type(out["x"]) is float
    assert out["values"] == [1.0, 2.5]
    assert sorted(out["indices"]) == [1, 3]  # an index list may be a set
    assert out["tilt_x"] == 0.25
    assert out["rows"] == [[1.0], [2.0, 3.0]]
    # a str is a Sequence; its items are one-character strs
    assert fails("sample", sample(values="ab")) == "TypeError: must be real number, not str"
    # an int subclass with __index__ and a bool count as integers
    assert t.roundtrip("sample", sample(iters=True))["iters"] == 1


def test_array_objects_that_are_not_sequences_are_rejected():
    np = pytest.importorskip("numpy")
    assert fails("sample", sample(values=np.array([1.0, 2.0]))) == (
        "unexpected type: 'ndarray' object is not an instance of 'Sequence'")


def test_scalars_written_unchanged():
    out = t.write_doubles([math.nan, -math.inf, math.inf, -0.0])
    assert math.isnan(out[0]) and out[1:] == [-math.inf, math.inf, 0.0]
    assert math.copysign(1.0, out[3]) == -1.0
    assert t.roundtrip("u64", 2**64 - 1) == 2**64 - 1
    assert t.roundtrip("str", "é") == "é"
    assert t.roundtrip("matrix3", [(1, 0, 0), (0, 1, 0), (0, 0, 1)]) == ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))


# ---------------------------------------------------------------------------------
# Hostile numbers and lengths: every double is finite, no length is trusted


D = decimal.Decimal


@pytest.mark.parametrize(
    "kind, payload, path, text",
    [
        ("sample", sample(x=np.float32("nan")), "input.x", "NaN"),
        ("sample", sample(x=D("NaN")), "input.x", "NaN"),
        ("sample", sample(x=D("-Infinity")), "input.x", "-inf"),
        ("sample", sample(x=FloatLike(math.inf)), "input.x", "inf"),
        ("sample", sample(x=np.array(np.nan)), "input.x", "NaN"),
        ("sample", sample(values=[1.0, np.float32("inf")]), "input.values[1]", "inf"),
        ("sample", sample(values=Lying([0.0, 1.0, D("NaN")], 3)), "input.values[2]", "NaN"),
        ("sample", sample(pixel=(0.0, np.float16("nan"))), "input.pixel[1]", "NaN"),
        ("sample", sample(matrix=[[1, 0, 0], [0, FloatLike(-math.inf), 0], [0, 0, 1]]), "input.matrix[1][1]", "-inf"),
        ("sample", sample(pose={"rotation": [0, 0, 0, D("NaN")], "translation": [0, 0, 0]}),
         "input.pose.rotation[3]", "NaN"),
        ("sample", sample(tau_x=FloatLike(math.nan)), "input.tau_x", "NaN"),  # the key as given
        ("sample", sample(rows=[[1.0], [2.0, D("Infinity")]]), "input.rows[1][1]", "inf"),
        ("sample", Pairs(list(sample(x=D("NaN")).items())), "input.x", "NaN"),
        # a Python float is caught here too (the walk stops at depth 32)
        ("sample", sample(normal=[0.0, math.inf, 1.0]), "input.normal[1]", "inf"),
        ("config", {"max_iters": 1, "verbosity": 0, "robust_loss": {"Huber": {"scale": FloatLike(math.nan)}}},
         "input.robust_loss.Huber.scale", "NaN"),
        # the neutral form: by key, by position after the tag, nested
        ("sensor", {"kind": "Scheimpflug", "init_tilt_y": math.nan}, "input.init_tilt_y", "NaN"),
        ("sensor", ["Scheimpflug", 0.0, -math.inf], "input[2]", "-inf"),
        ("sensor", {"kind": 1, 0: math.inf}, "input.0", "inf"),
        ("holder", {"_marker": None, "sensor": ("Scheimpflug", math.nan)}, "input.sensor[1]", "NaN"),
    ],
)
def test_non_finite_numbers_are_rejected_where_they_are_read(kind, payload, path, text):
    with pytest.raises(ValueError) as info:
        t.roundtrip(kind, payload)
    assert str(info.value) == f"{path}: non-finite float ({text}); inputs must contain only finite values"


def test_non_finite_number_in_a_dataclass_names_the_field():
    @dataclasses.dataclass
    class Pose:
        rotation: list
        translation: list

    with pytest.raises(ValueError) as info:
        t.roundtrip("sample", sample(pose=Pose([0, 0, 0, 1], [0, 0, D("NaN")])))
    assert str(info.value) == (
        "input.pose.translation[2]: non-finite float (NaN); inputs must contain only finite values")


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"x": D("sNaN")}, "ValueError: cannot convert signaling NaN to float"),
        ({"x": FloatLike("1.0")}, "TypeError: FloatLike.__float__ returned non-float (type str)"),
        ({"x": FloatLike(ArithmeticError("no float"))}, "ArithmeticError: no float"),
        # lengths the caller reports are never used to reserve memory
        ({"values": Lying([1.0], 2**61)}, "IndexError: list index out of range"),
        ({"values": Lying([1.0], 2**40)}, "IndexError: list index out of range"),
        ({"values": Lying([], 2**63)}, "OverflowError: cannot fit 'int' into an index-sized integer"),
        ({"values": Lying([], -1)}, "ValueError: __len__() should return >= 0"),
        ({"values": Lying([], LookupError("no len"))}, "LookupError: no len"),
        ({"pixel": Lying([1.0, 2.0], 2**61)}, "expected sequence of length 2, got 2305843009213693952"),
        ({"rows": [Lying([1.0], 2**50)]}, "IndexError: list index out of range"),
    ],
)
def test_hostile_numbers_and_lengths_are_host_errors(changes, message):
    assert fails("sample", sample(**changes)) == message


def test_hostile_lengths_in_the_neutral_form_and_mappings():
    assert fails("sensor", {"kind": "Pinhole", "x": Lying([1], 2**61)}) == "IndexError: list index out of range"
    assert fails("sensor", {"kind": "Pinhole", "x": Lying([1], -1)}) == "ValueError: __len__() should return >= 0"
    assert fails("config", Pairs(list(CONFIG.items()), length=2**61)) == "IndexError: list index out of range"


def test_interrupt_in_payload_code_is_not_turned_into_a_type_error():
    with pytest.raises(KeyboardInterrupt):
        t.roundtrip("sample", sample(values=Lying([], KeyboardInterrupt())))
    with pytest.raises(SystemExit):
        t.roundtrip("sample", sample(x=FloatLike(SystemExit(3))))
    with pytest.raises(KeyboardInterrupt):
        t.roundtrip("sensor", {"kind": "Pinhole", "x": Lying([], KeyboardInterrupt())})


# ---------------------------------------------------------------------------------
# Enumerations tagged by a key: the neutral form


def test_sensor_defaults_and_writer():
    out = t.roundtrip("sensor", {"kind": "Scheimpflug"})
    assert out == {
        "kind": "Scheimpflug",
        "init_tilt_x": 0.0,
        "init_tilt_y": 0.0,
        "fix_scheimpflug": {"tilt_x": False, "tilt_y": False},
        "distortion_mask_in_percam_ba": {"k1": False, "k2": False, "k3": True, "p1": True, "p2": True},
        "refine_scheimpflug_in_rig_ba": False,
        "distortion_model": "brown_conrady5",
    }
    assert t.roundtrip("sensor", {"kind": "Pinhole", "init_tilt_x": 0.3}) == {"kind": "Pinhole"}
    assert t.roundtrip("sensor", ["Pinhole", 1, 2]) == {"kind": "Pinhole"}


SENSOR_ACCEPTED = [
    ({"kind": "Scheimpflug", "init_tilt_x": 1}, "init_tilt_x", 1.0),
    ({"init_tilt_y": -2, "kind": "Scheimpflug", "other": "x"}, "init_tilt_y", -2.0),
    ({"kind": "Scheimpflug", "distortion_mask_in_percam_ba": [False, False, True, True, False]},
     "distortion_mask_in_percam_ba", {"k1": False, "k2": False, "k3": True, "p1": True, "p2": False}),
    ({"kind": "Scheimpflug", "fix_scheimpflug": {"tilt_y": True, "tilt_x": False, "x": 1}},
     "fix_scheimpflug", {"tilt_x": False, "tilt_y": True}),
    ({"kind": "Scheimpflug", "distortion_model": "rational8"}, "distortion_model", "rational8"),
    ({"kind": "Scheimpflug", "distortion_model": 1}, "distortion_model", "brown_conrady5"),
    ({"kind": "Scheimpflug", "distortion_model": b"division1"}, "distortion_model", "division1"),
    ({"kind": "Scheimpflug", "distortion_model": {"none": None}}, "distortion_model", "none"),
    ({"kind": "Scheimpflug", "distortion_model": {"thin_prism9": {}}}, "distortion_model", "thin_prism9"),
    (["Scheimpflug", 0.5, 0.25], "init_tilt_y", 0.25),
    (("Scheimpflug", 0, 0, {"tilt_x": True, "tilt_y": True}), "fix_scheimpflug", {"tilt_x": True, "tilt_y": True}),
    # a variant index names the variant as its name does, directly or nested
    ({"kind": 1, "init_tilt_x": 0.5}, "init_tilt_x", 0.5),
    ([1, 0.25], "init_tilt_x", 0.25),
    ({"kind": b"Scheimpflug", "init_tilt_y": 2}, "init_tilt_y", 2.0),
]


@pytest.mark.parametrize("payload, field, value", SENSOR_ACCEPTED)
def test_sensor_accepted_forms(payload, field, value):
    assert t.roundtrip("sensor", payload)[field] == value


SENSOR_ERRORS = [
    ("Scheimpflug", 'invalid type: string "Scheimpflug", expected internally tagged enum SensorMode'),
    (None, "invalid type: unit value, expected internally tagged enum SensorMode"),
    (3, "invalid type: integer `3`, expected internally tagged enum SensorMode"),
    (object(), "unsupported type object"),
    ({"init_tilt_x": 1.0}, "missing field `kind`"),
    ([], "missing field `kind`"),
    ({"kind": "scheimpflug"}, "unknown variant `scheimpflug`, expected `Pinhole` or `Scheimpflug`"),
    # the tag is a value read by the neutral rules: a name or a variant index
    ({"kind": 7}, "invalid value: integer `7`, expected variant index 0 <= i < 2"),
    ({"kind": 1.5}, "invalid type: floating point `1.5`, expected variant identifier"),
    ([None], "invalid type: unit value, expected variant identifier"),
    (Pairs([("kind", "Pinhole"), ("kind", "Pinhole")]), "duplicate field `kind`"),
    ({"kind", "Pinhole"}, "unexpected type: 'set' object is not an instance of 'Sequence'"),
    # the whole object is taken in before the tag is looked at: key order is irrelevant
    ({"kind": "bad", "x": object()}, "unsupported type object"),
    ({"x": object(), "kind": "bad"}, "unsupported type object"),
    ({"kind": "bad", "x": [object()]}, "unsupported type object"),
    ({"x": 1, "kind": "bad"}, "unknown variant `bad`, expected `Pinhole` or `Scheimpflug`"),
    ({"kind": "Scheimpflug", "init_tilt_x": "a"}, 'invalid type: string "a", expected f64'),
    ({"kind": "Scheimpflug", "init_tilt_x": True}, "invalid type: boolean `true`, expected f64"),
    ({"kind": "Scheimpflug", "refine_scheimpflug_in_rig_ba": 1}, "invalid type: integer `1`, expected a boolean"),
    ({"kind": "Scheimpflug", "refine_scheimpflug_in_rig_ba": 0.0},
     "invalid type: floating point `0.0`, expected a boolean"),
    ({"kind": "Scheimpflug", "distortion_mask_in_percam_ba": [False, False, True]},
     "invalid length 3, expected struct DistortionFixMask with 5 elements"),
    ({"kind": "Scheimpflug", "distortion_mask_in_percam_ba": [False] * 6},
     "invalid length 6, expected 5 elements in sequence"),
    ({"kind": "Scheimpflug", "distortion_mask_in_percam_ba": {"k1": 0, "k2": 0, "k3": 1, "p1": 1, "p2": 1}},
     "invalid type: integer `0`, expected a boolean"),
    ({"kind": "Scheimpflug", "distortion_mask_in_percam_ba": "k1"},
     'invalid type: string "k1", expected struct DistortionFixMask'),
    ({"kind": "Scheimpflug", "distortion_mask_in_percam_ba": {False, True}},
     "unexpected type: 'set' object is not an instance of 'Sequence'"),
    ({"kind": "Scheimpflug", "fix_scheimpflug": {"tilt_x": True}}, "missing field `tilt_y`"),
    ({"kind": "Scheimpflug", "fix_scheimpflug": {"tilt_x": True, "tilt_x ": 1, 5.5: 1}},
     "invalid type: floating point `5.5`, expected field identifier"),
    ({"kind": "Scheimpflug", "init_tilt_x": 1, "init_tilt_x ": 2, **{"init_tilt_y": 1}}, None),
    ({"kind": "Scheimpflug", "distortion_model": 7}, "invalid value: integer `7`, expected variant index 0 <= i < 5"),
    ({"kind": "Scheimpflug", "distortion_model": "brown_conrady"},
     "unknown variant `brown_conrady`, expected one of `none`, `brown_conrady5`, `rational8`, `thin_prism9`, `division1`"),
    ({"kind": "Scheimpflug", "distortion_model": {"none": 1}}, "invalid type: integer `1`, expected unit"),
    ({"kind": "Scheimpflug", "distortion_model": 1.5}, "invalid type: floating point `1.5`, expected variant identifier"),
    ({"kind": "Scheimpflug", "distortion_model": {"none": None, "division1": None}},
     "invalid value: map, expected map with a single key"),
    (["Scheimpflug", 0, 0, None], "invalid type: unit value, expected struct ScheimpflugFixMask"),
    (["Scheimpflug", 0, 0, {"tilt_x": True, "tilt_y": True}, [True] * 5, False, "none", 1],
     "invalid length 7, expected 6 elements in sequence"),
]


@pytest.mark.parametrize("payload, message", SENSOR_ERRORS)
def test_sensor_errors(payload, message):
    if message is None:
        t.roundtrip("sensor", payload)
        return
    assert fails("sensor", payload) == message


@pytest.mark.parametrize("payload", [p for p, _, _ in SENSOR_ACCEPTED] + [p for p, _ in SENSOR_ERRORS])
def test_sensor_direct_read_agrees_with_neutral_read(payload):
    def outcome(kind):
        try:
            return ("ok", t.roundtrip(kind, payload))
        except TypeError as e:
            return ("error", str(e))

    assert outcome("sensor") == outcome("sensor_neutral")


def test_tagged_enum_nested_in_a_record():
    assert t.roundtrip("holder", {"_marker": None, "sensor": None}) == {
        "_marker": None, "sensor": None, "counts": []}
    assert t.roundtrip("holder", {"_marker": None, "sensor": {"kind": "Pinhole"}, "counts": [1]}) == {
        "_marker": None, "sensor": {"kind": "Pinhole"}, "counts": [1]}
    assert fails("holder", {"_marker": None, "sensor": "Pinhole"}) == (
        'invalid type: string "Pinhole", expected internally tagged enum SensorMode')


def test_unit_marker_field_holds_none():
    assert fails("holder", {"sensor": None}) == "missing field `_marker`"
    assert fails("holder", {"_marker": "pinhole"}) == "expected None"


def test_self_containing_payload_is_an_error_not_a_crash():
    loop = []
    loop.append(loop)
    message = fails("sensor", {"kind": "Scheimpflug", "x": loop})
    assert message.startswith("RecursionError: maximum recursion depth exceeded")


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "unit value"),
        (True, "boolean `true`"),
        (False, "boolean `false`"),
        (5, "integer `5`"),
        (-3, "integer `-3`"),
        (2**64 - 1, "integer `18446744073709551615`"),
        (1.0, "floating point `1.0`"),
        (-0.0, "floating point `-0.0`"),
        (1.5, "floating point `1.5`"),
        (1e-7, "floating point `0.0000001`"),
        (1e21, "floating point `1000000000000000000000.0`"),
        (math.inf, "floating point `inf`"),
        (math.nan, "floating point `NaN`"),
        ('a"b\n', 'string "a\\"b\\n"'),
        (b"xy", "byte array"),
        (bytearray(b"x"), "byte array"),
        ([1], "sequence"),
        ((), "sequence"),
        ({1}, "sequence"),
        ({}, "map"),
    ],
)
def test_neutral_descriptions(value, text):
    assert t.describe(value) == text


def test_neutral_int_beyond_64_bits_is_a_host_error():
    with pytest.raises(TypeError, match="^OverflowError: "):
        t.describe(2**64)
