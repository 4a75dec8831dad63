"""The Scheimpflug tilt fix mask, read through the test-only module, straight from
Python and in the buffered (neutral) form used inside the rig sensor-mode record."""
import collections.abc
import dataclasses

import pytest

import _lumetra_testing as t

FIXED_Y = {"tilt_x": False, "tilt_y": True}


def read(payload, neutral=False):
    return t.library_record("ScheimpflugFixMask", payload, neutral)


def fails(payload, neutral=False):
    with pytest.raises(TypeError) as info:
        read(payload, neutral)
    text = str(info.value)
    prefix = "invalid input payload: "
    assert text.startswith(prefix)
    return text[len(prefix):]


@pytest.mark.parametrize("neutral", [False, True])
def test_mask_reads_dicts_and_ignores_other_keys(neutral):
    assert read({"tilt_x": False, "tilt_y": True, "note": 1}, neutral) == FIXED_Y
    assert read({"tilt_y": True, "tilt_x": True}, neutral) == {"tilt_x": True, "tilt_y": True}


@pytest.mark.parametrize(
    "payload, message",
    [
        ({"tilt_x": True}, "missing field `tilt_y`"),
        ({}, "missing field `tilt_x`"),
        ({"note": 1, "tilt_y": False}, "missing field `tilt_x`"),
    ],
)
@pytest.mark.parametrize("neutral", [False, True])
def test_mask_missing_fields(payload, message, neutral):
    assert fails(payload, neutral) == message


def test_mask_from_a_dataclass():
    @dataclasses.dataclass
    class Mask:
        tilt_x: bool
        tilt_y: bool

    assert read(Mask(False, True)) == FIXED_Y


@pytest.mark.parametrize(
    "payload, outcome",
    [
        ([False, True], FIXED_Y),
        ((True, False), {"tilt_x": True, "tilt_y": False}),
        ({0: False, 1: True}, FIXED_Y),
        ({1: True, 0: False, 7: True}, FIXED_Y),
        ({b"tilt_x": False, b"tilt_y": True}, FIXED_Y),
        ([True], "!invalid length 1, expected struct ScheimpflugFixMask with 2 elements"),
        ([], "!invalid length 0, expected struct ScheimpflugFixMask with 2 elements"),
        ([True, False, True], "!invalid length 3, expected 2 elements in sequence"),
        ({1.5: True}, "!invalid type: floating point `1.5`, expected field identifier"),
        ({0: False, "tilt_x": True, 1: False}, "!duplicate field `tilt_x`"),
        ({"tilt_x": 1, "tilt_y": False}, "!invalid type: integer `1`, expected a boolean"),
        ("mask", '!invalid type: string "mask", expected struct ScheimpflugFixMask'),
        (None, "!invalid type: unit value, expected struct ScheimpflugFixMask"),
        (3, "!invalid type: integer `3`, expected struct ScheimpflugFixMask"),
    ],
)
def test_mask_in_buffered_form(payload, outcome):
    if isinstance(outcome, str):
        assert fails(payload, neutral=True) == outcome[1:]
    else:
        assert read(payload, neutral=True) == outcome


def test_mask_repeated_key_from_a_mapping():
    class Repeating(collections.abc.Mapping):
        def __getitem__(self, key):
            return {"tilt_x": True, "tilt_y": False}[key]

        def __iter__(self):
            return iter(["tilt_x", "tilt_y", "tilt_x"])

        def __len__(self):
            return 3

    assert fails(Repeating()) == "duplicate field `tilt_x`"
