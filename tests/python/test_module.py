"""Module shape, argument binding and the finite-value walk of `_lumetra`."""
import collections.abc
import dataclasses
import inspect
import math

import pytest

import _lumetra

FUNCTIONS = [
    "run_planar_intrinsics",
    "run_single_cam_handeye",
    "run_rig_extrinsics",
    "run_rig_handeye",
    "run_laserline_device",
    "run_scheimpflug_intrinsics",
    "run_rig_laserline_device",
    "run_rig_handeye_laserline",
    "pixel_to_gripper_point",
    "library_version",
]


def test_module_shape():
    assert _lumetra.__all__ == FUNCTIONS
    assert _lumetra.__doc__ == ""
    own = {n for n in vars(_lumetra) if not n.startswith("__")}
    assert own == set(FUNCTIONS)
    for name in FUNCTIONS:
        fn = getattr(_lumetra, name)
        assert fn.__self__ is _lumetra
        assert fn.__module__ == "_lumetra"
    assert not any(isinstance(v, type) for v in vars(_lumetra).values())


def test_signatures_and_docstrings():
    assert str(inspect.signature(_lumetra.run_rig_handeye)) == "(input, config=None)"
    assert str(inspect.signature(_lumetra.pixel_to_gripper_point)) == (
        "(cam_idx, pixel, rig_cal, laser_planes_rig, base_se3_gripper=None)"
    )
    assert str(inspect.signature(_lumetra.library_version)) == "()"
    doc = _lumetra.pixel_to_gripper_point.__doc__
    assert doc.startswith("Map a laser pixel in a rig camera to a 3D point in the robot gripper frame.")
    for section in ("Parameters\n----------", "Returns\n-------", "Raises\n------"):
        assert section in doc
    assert _lumetra.run_planar_intrinsics.__doc__.startswith("Run planar intrinsics calibration.\n\n")


PIXEL_DOC = """Map a laser pixel in a rig camera to a 3D point in the robot gripper frame.

Parameters
----------
cam_idx:
    Index of the camera that observed the pixel.
pixel:
    Observed pixel as [u, v] (a list or tuple of 2 floats).
rig_cal:
    Rig hand-eye calibration export (a `RigHandeyeExport` payload).
laser_planes_rig:
    Per-camera laser planes expressed in rig frame (a list of `LaserPlane` payloads).
base_se3_gripper:
    Robot gripper pose at observation time (an `Iso3` payload).
    Required for EyeToHand mode; ignored for EyeInHand.

Returns
-------
list[float]
    The 3D point [x, y, z] in the gripper frame.

Raises
------
ValueError
    If the camera index is out of range, a payload holds a non-finite value,
    or a required argument is missing.
RuntimeError
    If the ray is parallel to the laser plane.

Payload keys, defaults, units and frames: docs/payloads.md in the lumetra sources.
"""


def test_docstring_layout():
    # The whole text of the function with the most sections, continuation lines included.
    assert _lumetra.pixel_to_gripper_point.__doc__ == PIXEL_DOC
    assert _lumetra.library_version.__doc__ == (
        "Return the version of the native library embedded in this extension module.\n"
    )
    # Every function with parameters: summary, then each section underlined, the
    # parameters of its signature in order, each description indented by four spaces.
    for name in FUNCTIONS[:-1]:
        fn = getattr(_lumetra, name)
        summary, rest = fn.__doc__.split("\n\n", 1)
        assert "\n" not in summary
        params, rest = rest.split("\n\nReturns\n-------\n", 1)
        lines = params.split("\n")
        assert lines[:2] == ["Parameters", "----------"]
        names = [line[:-1] for line in lines[2:] if not line.startswith("    ")]
        assert names == list(inspect.signature(fn).parameters), name
        assert all(line.endswith(":") or line.startswith("    ") for line in lines[2:])
        result, description = rest.split("\n")[:2]
        assert result == ("list[float]" if name == "pixel_to_gripper_point" else "dict"), name
        assert description.startswith("    ") and description.strip(), name


def test_library_version():
    assert _lumetra.library_version() == "0.8.3"
    with pytest.raises(TypeError):
        _lumetra.library_version(1)


P = _lumetra.run_planar_intrinsics
G = _lumetra.pixel_to_gripper_point


@pytest.mark.parametrize(
    "fn, args, kwargs, message",
    [
        (P, (), {}, "run_planar_intrinsics() missing 1 required positional argument: 'input'"),
        (P, (1, 2, 3), {}, "run_planar_intrinsics() takes from 1 to 2 positional arguments but 3 were given"),
        (P, ({},), {"input": {}}, "run_planar_intrinsics() got multiple values for argument 'input'"),
        (P, (), {"input": {}, "options": 1}, "run_planar_intrinsics() got an unexpected keyword argument 'options'"),
        (P, (), {"config": None}, "run_planar_intrinsics() missing 1 required positional argument: 'input'"),
        (G, (0, [1.0, 2.0]), {}, "pixel_to_gripper_point() missing 2 required positional arguments: 'rig_cal' and 'laser_planes_rig'"),
        (G, (), {}, "pixel_to_gripper_point() missing 4 required positional arguments: 'cam_idx', 'pixel', 'rig_cal', and 'laser_planes_rig'"),
        (G, (1, 2, 3, 4, 5, 6), {}, "pixel_to_gripper_point() takes from 4 to 5 positional arguments but 6 were given"),
        (G, (0,), {"cam_idx": 1}, "pixel_to_gripper_point() got multiple values for argument 'cam_idx'"),
        # the whole name, a NUL character included
        (P, ({},), {"conf\0ig": 1}, "run_planar_intrinsics() got an unexpected keyword argument 'conf\0ig'"),
    ],
)
def test_argument_binding_errors(fn, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message


class Seq(collections.abc.Sequence):
    def __init__(self, items):
        self._items = list(items)

    def __len__(self):
        return len(self._items)

    def __getitem__(self, i):
        return self._items[i]


class Mapping(collections.abc.Mapping):
    def __init__(self, d):
        self._d = dict(d)

    def __getitem__(self, k):
        return self._d[k]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


@dataclasses.dataclass
class Point:
    x: float
    y: float


class BadStr:
    def __str__(self):
        raise RuntimeError("no str")


def nested(depth, leaf):
    obj = leaf
    for _ in range(depth):
        obj = [obj]
    return obj


def nested_path(depth):
    return "input" + "[0]" * depth


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "payload, path, text",
    [
        ({"views": [{"obs": {"points_2d": [[1.0, NAN]]}}]}, "input.views[0].obs.points_2d[0][1]", "NaN"),
        (INF, "input", "inf"),
        ([1.0, -INF], "input[1]", "-inf"),
        ({3: NAN}, "input.3", "NaN"),
        ({BadStr(): NAN}, "input.?", "NaN"),
        ((1.0, (2.0, NAN)), "input[1][1]", "NaN"),
        (Seq([0.0, Seq([NAN])]), "input[1][0]", "NaN"),
        ({"a": NAN, "b": INF}, "input.a", "NaN"),
        (nested(32, NAN), nested_path(32), "NaN"),
        # Containers the reader also reads are looked into as well.
        (Mapping({"k": [NAN]}), "input.k[0]", "NaN"),
        (Point(1.0, NAN), "input.y", "NaN"),
        ({"s": frozenset([NAN])}, "input.s[0]", "NaN"),
        ({"a\0b": NAN}, "input.a\0b", "NaN"),
    ],
)
def test_walk_rejects_non_finite(payload, path, text):
    with pytest.raises(ValueError) as info:
        P(payload)
    assert str(info.value) == f"{path}: non-finite float ({text}); inputs must contain only finite values"


@pytest.mark.parametrize(
    "payload",
    [nested(33, NAN), "nan", 3, True, None, {"a": [1, 2.5, "x", b"ab"]}, math.pi],
)
def test_walk_accepts(payload):
    # Past the walk the payload is read, and none of these is a planar dataset.
    with pytest.raises(TypeError, match="^invalid input payload: "):
        P(payload)


def test_config_walked_after_input_and_none_config_is_absent():
    with pytest.raises(ValueError, match=r"^config: non-finite float \(inf\)"):
        P("malformed but finite", INF)
    with pytest.raises(ValueError, match=r"^input: non-finite"):
        P(NAN, INF)
    with pytest.raises(TypeError, match="^invalid input payload: missing field `views`$"):
        P({}, config=None)


def test_walk_reports_failing_sequence_access_as_the_readers_host_error():
    # The payload's own failing code is reported as the reader reports it.
    class BadLen(Seq):
        def __len__(self):
            raise KeyError("boom")

    class BadItem(Seq):
        def __getitem__(self, i):
            raise RuntimeError(f"no item {i}")

    with pytest.raises(TypeError) as info:
        P(BadLen([]))
    assert str(info.value) == "invalid input payload: KeyError: 'boom'"
    with pytest.raises(TypeError) as info:
        P({"views": BadItem([1.0])}, None)
    assert str(info.value) == "invalid input payload: RuntimeError: no item 0"
    with pytest.raises(TypeError) as info:
        P({"views": []}, {"x": BadLen([])})
    assert str(info.value) == "invalid config payload: KeyError: 'boom'"

    class NulLen(Seq):
        def __len__(self):
            raise LookupError("before\0after")

    with pytest.raises(TypeError) as info:
        P(NulLen([]))
    assert str(info.value) == "invalid input payload: LookupError: before\0after"


def test_walk_lets_an_interrupt_in_payload_code_through():
    class Interrupting(Seq):
        def __len__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        P({"views": Interrupting([])})


def test_walk_survives_dict_mutated_by_payload_code():
    payload = {}

    class Mutator:
        def __str__(self):
            payload.clear()
            payload["x"] = 1.0
            return "m"

        def __hash__(self):
            return 1

    # A key's text is taken only for the error message, after the walk has stopped.
    payload[Mutator()] = NAN
    payload["other"] = 2.0
    with pytest.raises(ValueError) as info:
        P(payload)
    assert str(info.value).startswith("input.m: non-finite float (NaN)")

    class Clearing(Seq):
        def __len__(self):
            payload.clear()
            return 0

    payload = {"a": Clearing([]), "b": 1.0}
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        P(payload)


def test_walk_isinstance_failure_is_unraisable(monkeypatch):
    # An object whose abstract-type test raises is reported, then accepted.
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u))

    class Hostile:
        @property
        def __class__(self):
            raise ValueError("no class")

    with pytest.raises(TypeError, match="^invalid input payload: "):
        P(Hostile())
    assert seen and isinstance(seen[0].exc_value, ValueError)
