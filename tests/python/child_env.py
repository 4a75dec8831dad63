"""The environment of a child interpreter that a test starts: it finds the modules of
the build tree under test and the synthetic scenes of examples/, as the test does."""
import os

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


def child_env(**overrides):
    """os.environ with examples/ and the build tree (LUMETRA_BUILD_DIR) first on
    PYTHONPATH, then `overrides`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (EXAMPLES, env.get("LUMETRA_BUILD_DIR"), env.get("PYTHONPATH")) if p)
    env.update(overrides)
    return env
