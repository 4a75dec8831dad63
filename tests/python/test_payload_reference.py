"""docs/payloads.md against the library: every key and name the payload tables know is
in it, its default configurations are the library's, its example calls run and return
only documented keys; the module's docstrings and type stubs point at it and agree with
the module."""
import ast
import glob
import inspect
import os
import re

import pytest

import _lumetra
import _lumetra_testing as t

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DOC_PATH = os.path.join(ROOT, "docs", "payloads.md")
with open(DOC_PATH, encoding="utf-8") as f:
    DOC = f.read()

CALIBRATIONS = [n for n in _lumetra.__all__ if n.startswith("run_")]


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def prose(text):
    """The text without its fenced code blocks: keys must be described, not only shown."""
    return re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)


def named(text):
    """Every word that stands inside backquotes (`a.b`, `{"kind": "Pinhole"}` and the
    like give each of their words)."""
    return {w for span in re.findall(r"`([^`]+)`", text) for w in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", span)}


def sections():
    """{function name: its section of the page}."""
    parts = re.split(r"^(?=## )", DOC, flags=re.M)
    heading = re.compile(r"## `(\w+)\(")
    return {m.group(1): p for p in parts if (m := heading.match(p))}


def table_names():
    """Keys, variant names, tag keys and alternative names that the payload tables of
    src/python/records declare, with the distortion models' coefficients and tags
    (src/core/camera_distortion.hpp) and the export kinds (src/pipeline/config.hpp)."""
    names = set()
    for path in glob.glob(os.path.join(ROOT, "src", "python", "records", "*.[ch]pp")):
        with open(path, encoding="utf-8") as f:
            src = f.read()
        names |= set(re.findall(r'\.(?:field|defaulted)\(\s*"([^"]+)"', src))
        names |= set(re.findall(r'\.field_as<[^>]*>\(\s*"([^"]+)"', src))
        names |= set(re.findall(r'\.(?:unit|record|newtype)(?:<[^>]*>)?\(\s*"([^"]+)"', src))
        names |= set(re.findall(r'_variant\(\s*"([^"]+)"', src))
        names |= set(re.findall(r'\bv\.name\s*=\s*"([^"]+)"', src))
        names |= set(re.findall(r'TaggedEnum<[^>]*>\(\s*"[^"]+",\s*"([^"]+)"\)', src))
        for aliases in re.findall(r"\.aliases\s*=\s*\{([^}]*)\}", src):
            names |= set(re.findall(r'"([^"]+)"', aliases))
    distortion = read("src", "core", "camera_distortion.hpp")
    names |= set(re.findall(r'k(?:KindName|ParamsTag) = "([^"]+)"', distortion))
    names |= set(re.findall(r'\{"([a-z0-9_]+)", &\w+::\w+\}', distortion))
    names |= set(re.findall(r'\{ExportKind::\w+, "([^"]+)"\}', read("src", "pipeline", "config.hpp")))
    return names


def test_every_name_the_payload_tables_know_is_described():
    names = table_names()
    # The patterns above still match the tables: a sample from each kind of source.
    assert {"points_3d", "base_se3_gripper", "robot_pose", "tau_x", "Huber", "EyeToHand", "Scheimpflug", "type",
            "kind", "rational", "rational8", "lambda", "s4", "iters", "rig_handeye_laserline", "scale"} <= names
    missing = sorted(names - named(prose(DOC)))
    assert not missing, f"not described in docs/payloads.md: {missing}"


def calls():
    """(function, the runnable example block of its section)."""
    out = []
    for name, text in sections().items():
        for block in re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M):
            if block.startswith("import _lumetra"):
                out.append((name, block))
    return out


def keys_of(value):
    """Every dict key inside a returned value."""
    if isinstance(value, dict):
        return set(value) | {k for v in value.values() for k in keys_of(v)}
    if isinstance(value, (list, tuple)):
        return {k for v in value for k in keys_of(v)}
    return set()


def test_every_function_has_a_section_with_one_example():
    assert set(sections()) == set(_lumetra.__all__)
    assert sorted(name for name, _ in calls()) == sorted(_lumetra.__all__)


@pytest.mark.parametrize("name, block", calls(), ids=[name for name, _ in calls()])
def test_example_call_runs_and_returns_documented_keys(name, block, monkeypatch, capsys):
    monkeypatch.syspath_prepend(os.path.join(ROOT, "examples"))
    scope = {}
    exec(compile(block, f"docs/payloads.md ({name})", "exec"), scope)  # noqa: S102
    if name in CALIBRATIONS:
        # The spelled-out configuration is the function's default (the block itself
        # checks that it gives the same export as no configuration).
        assert scope["config"] == t.default_config(name)
        section = sections()[name]
        undocumented = sorted(keys_of(scope["cal"]) - named(prose(DOC)))
        assert not undocumented, undocumented
        # The export's own keys are listed in the function's section (the joint export
        # in the rig hand-eye export's table as well).
        listed = named(prose(section)) | (named(prose(sections()["run_rig_handeye"])) if "laserline" in name else set())
        assert set(scope["cal"]) <= listed, sorted(set(scope["cal"]) - listed)


def test_docstrings_name_documented_records_and_point_here():
    for name in _lumetra.__all__:
        doc = getattr(_lumetra, name).__doc__
        for record in re.findall(r"`(\w+)` payload", doc):
            assert f"### `{record}`" in DOC or f"a `{record}`" in DOC, (name, record)
        if name != "library_version":
            assert doc.rstrip().endswith("docs/payloads.md in the lumetra sources."), name


def stub_functions():
    tree = ast.parse(read("src", "python", "_lumetra.pyi"))
    return tree, {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_type_stubs_match_the_module():
    tree, functions = stub_functions()
    assert list(functions) == _lumetra.__all__
    stub_all = next(n.value for n in tree.body if isinstance(n, ast.Assign) and n.targets[0].id == "__all__")
    assert ast.literal_eval(stub_all) == _lumetra.__all__
    for name, node in functions.items():
        fn = getattr(_lumetra, name)
        params = inspect.signature(fn).parameters
        args = node.args.args
        assert [a.arg for a in args] == list(params), name
        required = len(args) - len(node.args.defaults)
        for i, arg in enumerate(args):
            default = inspect.Parameter.empty if i < required else ast.literal_eval(node.args.defaults[i - required])
            assert params[arg.arg].default == default, (name, arg.arg)
        # Each stub's one-line doc is the function's summary line.
        assert ast.get_docstring(node) == fn.__doc__.split("\n", 1)[0], name
