"""What the modules keep per module object: the abstract collection types, imported
when the module is executed, and the panic exception type for internal faults."""
import os
import subprocess
import sys
import textwrap

import pytest

import _lumetra_testing


def run_python(script, *args):
    """Runs `script` in a fresh interpreter with the build tree on its path."""
    build = os.environ.get("LUMETRA_BUILD_DIR") or os.path.dirname(_lumetra_testing.__file__)
    # A hang here is the fault under test: the timeout turns it into a failure.
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(script), build, *args],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_internal_fault_is_the_panic_exception():
    with pytest.raises(BaseException) as info:
        try:
            _lumetra_testing.internal_fault("index 7 out of range 3")
        except Exception:  # the panic type must not be caught here
            pytest.fail("an internal fault was caught by `except Exception`")
    panic = info.type
    assert panic.__bases__ == (BaseException,)
    assert (panic.__module__, panic.__qualname__) == ("lumetra_runtime", "PanicException")
    assert str(info.value) == "index 7 out of range 3"


def test_first_calls_from_two_threads_while_collections_abc_is_imported():
    # The import hook sleeps, letting go of the interpreter lock halfway through the
    # import; the second thread must not block while holding the lock.
    out = run_python('''
        import sys, threading, time
        sys.path.insert(0, sys.argv[1])

        class SlowAbcImport:
            def find_spec(self, name, path=None, target=None):
                if name == "collections.abc":
                    time.sleep(0.5)
                return None

        sys.meta_path.insert(0, SlowAbcImport())
        # Whether the interpreter has imported it already depends on what ran before.
        sys.modules.pop("collections.abc", None)
        start = threading.Barrier(2)
        outcomes = []

        def first_call():
            start.wait()
            import _lumetra
            try:
                _lumetra.run_planar_intrinsics(object())
            except TypeError as e:
                outcomes.append(str(e))

        threads = [threading.Thread(target=first_call) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("\\n".join(outcomes))
    ''')
    assert out.splitlines() == [
        "invalid input payload: unexpected type: 'object' object is not an instance of 'Mapping'"] * 2


SUB_INTERPRETER = textwrap.dedent('''
    import sys, collections.abc
    sys.path.insert(0, BUILD)
    import _lumetra
    class Seq(collections.abc.Sequence):
        def __len__(self): return 1
        def __getitem__(self, i): return 1.0
    for payload in (object(), Seq()):
        try:
            _lumetra.run_planar_intrinsics(payload)
        except TypeError:
            pass
''')


def test_main_interpreter_after_a_destroyed_sub_interpreter():
    pytest.importorskip("_xxsubinterpreters")
    # The sub-interpreter calls first; its types must die with it and never be used
    # by the main interpreter's module.
    out = run_python('''
        import sys
        build, sub_script = sys.argv[1], sys.argv[2]
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        interpreters.run_string(sub, "BUILD = %r\\n" % build + sub_script)
        interpreters.destroy(sub)
        sys.path.insert(0, build)
        import collections.abc, _lumetra

        class Seq(collections.abc.Sequence):
            def __len__(self): return 1
            def __getitem__(self, i): return float("nan")

        try:
            _lumetra.run_planar_intrinsics({"views": Seq()})
        except ValueError as e:
            print(e)
    ''', SUB_INTERPRETER)
    assert out.strip() == "input.views[0]: non-finite float (NaN); inputs must contain only finite values"


@pytest.mark.parametrize("first", ["_lumetra", "_lumetra_testing"])
def test_each_module_reads_with_its_own_tables(first):
    # Both modules link their own copy of the payload tables. Whichever module builds a
    # table first, the other one's reads must not run the first one's code, which looks
    # for its own module's active state and would fail as an internal fault.
    out = run_python('''
        import sys
        sys.path.insert(0, sys.argv[1])
        import _lumetra, _lumetra_testing

        unordered = {"num_cameras": 1, "views": [{"obs": {"cameras": {None}}, "meta": None}]}
        calls = {"_lumetra": lambda: _lumetra.run_rig_extrinsics(unordered),
                 "_lumetra_testing": lambda: _lumetra_testing.library_record("RigDataset", unordered)}
        for name in [sys.argv[2]] + [n for n in calls if n != sys.argv[2]]:
            try:
                calls[name]()
            except TypeError as e:
                print(e)
    ''', first)
    assert out.splitlines() == [
        "invalid input payload: unexpected type: 'set' object is not an instance of 'Sequence'"] * 2
