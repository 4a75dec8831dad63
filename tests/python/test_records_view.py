"""Payload forms of the observation records: CorrespondenceView, View, PlanarDataset,
RigDataset, read through the test-only module (`library_record` reads the payload and
writes the record back, or raises TypeError "invalid input payload: ...")."""
import dataclasses
import math

import pytest

t = pytest.importorskip("_lumetra_testing")

P3 = [[0.0, 0.0, 0.0], [0.1, 0.0, 0.0], [0.1, 0.1, 0.0], [0.0, 0.1, 0.0]]
P2 = [[10.0, 10.0], [90.0, 12.0], [88.0, 95.0], [8.0, 90.0]]


def read(kind, payload):
    return t.library_record(kind, payload)


def fails(kind, payload):
    with pytest.raises(TypeError) as info:
        t.library_record(kind, payload)
    text = str(info.value)
    prefix = "invalid input payload: "
    assert text.startswith(prefix)
    return text[len(prefix):]


def pts(n, dim):
    return [[float(i)] * dim for i in range(n)]


def test_correspondence_view_reads_points_and_weights():
    view = read("CorrespondenceView", {"points_3d": P3, "points_2d": P2})
    assert view["points_3d"] == [tuple(p) for p in P3]
    assert view["points_2d"] == [tuple(p) for p in P2]
    assert view["weights"] == []
    weighted = read("CorrespondenceView", {"points_3d": P3[:2], "points_2d": P2[:2], "weights": [2.0, 0.0]})
    assert weighted["weights"] == [2.0, 0.0]
    # Tuples and other sequences serve for lists; unknown keys are ignored unread.
    assert read("CorrespondenceView", {"points_3d": tuple(map(tuple, P3)), "points_2d": P2,
                                       "note": {"x": object()}})["points_2d"] == [tuple(p) for p in P2]
    empty = read("CorrespondenceView", {"points_3d": [], "points_2d": []})
    assert empty == {"points_3d": [], "points_2d": [], "weights": []}


@pytest.mark.parametrize(
    "payload, message",
    [
        ({"points_3d": pts(10, 3), "points_2d": pts(9, 2)}, "3D / 2D point counts must match: 10 vs 9"),
        # Counts are checked before the weights.
        ({"points_3d": pts(3, 3), "points_2d": pts(4, 2), "weights": [1.0] * 5},
         "3D / 2D point counts must match: 3 vs 4"),
        ({"points_3d": pts(3, 3), "points_2d": pts(3, 2), "weights": [1.0, 1.0]},
         "weight count must match point count: 2 vs 3"),
        ({"points_3d": pts(2, 3), "points_2d": pts(2, 2), "weights": [1.0, -1e-12]}, "weights must be non-negative"),
        ({"points_3d": pts(2, 3), "points_2d": pts(2, 2), "weights": None},
         "unexpected type: 'None' is not an instance of 'Sequence'"),
        ({"points_2d": pts(2, 2)}, "missing field `points_3d`"),
        ({}, "missing field `points_3d`"),
        ({"points_3d": pts(2, 3)}, "missing field `points_2d`"),
        # Ordered data never comes from a set.
        ({"points_3d": pts(1, 3), "points_2d": pts(1, 2), "weights": {1.0}},
         "unexpected type: 'set' object is not an instance of 'Sequence'"),
    ],
)
def test_correspondence_view_messages(payload, message):
    assert fails("CorrespondenceView", payload) == message


def test_non_finite_weight_inside_a_dataclass_is_rejected_by_the_reader():
    # Every number read into a double is checked where it is read, wherever it sits.
    @dataclasses.dataclass
    class Obs:
        points_3d: list
        points_2d: list
        weights: list

    for value, text in ((math.nan, "NaN"), (math.inf, "inf")):
        with pytest.raises(ValueError) as info:
            t.library_record("CorrespondenceView", Obs(pts(1, 3), pts(1, 2), [value]))
        assert str(info.value) == (
            f"input.weights[0]: non-finite float ({text}); inputs must contain only finite values")
    assert read("CorrespondenceView", Obs(pts(2, 3), pts(2, 2), [0.0, -0.0]))["weights"] == [0.0, -0.0]


@pytest.mark.parametrize(
    "payload, message",
    [
        ({"obs": {"points_3d": [], "points_2d": []}, "meta": {}}, "expected None"),
        ({"obs": {"points_3d": [], "points_2d": []}}, "missing field `meta`"),
        ({"meta": None}, "missing field `obs`"),
        # The view's check runs as soon as its keys are read, before `meta`.
        ({"obs": {"points_3d": pts(2, 3), "points_2d": pts(1, 2)}, "meta": {}},
         "3D / 2D point counts must match: 2 vs 1"),
    ],
)
def test_view_messages(payload, message):
    assert fails("View", payload) == message


def test_planar_dataset_reads_without_constructor_checks():
    # No views, or views with fewer than four points, are left to the input validation.
    assert read("PlanarDataset", {"views": []}) == {"views": []}
    short = read("PlanarDataset", {"views": [{"obs": {"points_3d": pts(2, 3), "points_2d": pts(2, 2)}, "meta": None}]})
    assert len(short["views"][0]["obs"]["points_3d"]) == 2
    assert short["views"][0]["meta"] is None
    assert fails("PlanarDataset", {}) == "missing field `views`"
    # An error deep inside passes up unchanged, with no path added.
    bad = {"views": [{"obs": {"points_3d": P3, "points_2d": P2}, "meta": None},
                     {"obs": {"points_3d": pts(10, 3), "points_2d": pts(9, 2)}, "meta": None}]}
    assert fails("PlanarDataset", bad) == "3D / 2D point counts must match: 10 vs 9"
    view = {"obs": {"points_3d": P3, "points_2d": P2}, "meta": None}
    assert fails("PlanarDataset", {"views": {1: view}.values()}).startswith("unexpected type")


def rig_view(*slots, meta=None):
    return {"obs": {"cameras": list(slots)}, "meta": meta}


def test_rig_dataset():
    cam = {"points_3d": P3, "points_2d": P2}
    ds = read("RigDataset", {"num_cameras": 2, "views": [rig_view(cam, None), rig_view(None, cam)]})
    assert ds["num_cameras"] == 2
    assert ds["views"][0]["obs"]["cameras"][1] is None
    assert ds["views"][1]["obs"]["cameras"][1]["points_2d"] == [tuple(p) for p in P2]
    # Slot counts that differ from num_cameras are read as they are.
    uneven = read("RigDataset", {"num_cameras": 2, "views": [rig_view(cam), rig_view(cam, None, None)]})
    assert [len(v["obs"]["cameras"]) for v in uneven["views"]] == [1, 3]

    assert fails("RigDataset", {}) == "missing field `num_cameras`"
    assert fails("RigDataset", {"num_cameras": 2}) == "missing field `views`"
    assert fails("RigDataset", {"num_cameras": 1, "views": [rig_view({})]}) == "missing field `points_3d`"
    assert fails("RigDataset", {"num_cameras": 1, "views": [{"obs": {}, "meta": None}]}) == "missing field `cameras`"
    assert fails("RigDataset", {"num_cameras": 1, "views": [rig_view(None, meta=1)]}) == "expected None"
    # Camera slots are positions: a set of them is refused.
    assert fails("RigDataset", {"num_cameras": 1, "views": [{"obs": {"cameras": {None}}, "meta": None}]}) == (
        "unexpected type: 'set' object is not an instance of 'Sequence'")
    negative = fails("RigDataset", {"num_cameras": -1, "views": []})
    assert "OverflowError" in negative or "negative" in negative


def test_rig_dataset_with_robot_poses():
    pose = {"rotation": [0.0, 0.0, 0.0, 1.0], "translation": [0.1, 0.2, 0.3]}
    cam = {"points_3d": P3, "points_2d": P2}
    ds = read("RigDatasetRobotPose", {"num_cameras": 1, "views": [rig_view(cam, meta={"base_se3_gripper": pose})]})
    assert ds["views"][0]["meta"]["base_se3_gripper"]["translation"] == (0.1, 0.2, 0.3)
    assert fails("RigDatasetRobotPose", {"num_cameras": 1, "views": [rig_view(cam, meta=None)]}).startswith(
        "unexpected type")
