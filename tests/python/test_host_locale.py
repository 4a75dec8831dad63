"""Numbers in the module's texts do not follow the host program's locale: a program that
sets LC_NUMERIC to a language with a decimal comma still reads "1.234e-3"."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

from child_env import child_env

CHILD = textwrap.dedent("""
    import locale, sys
    locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    assert locale.localeconv()["decimal_point"] == ",", locale.localeconv()
    import _lumetra
    from planar_synth import default_config, noisy_dataset
    config = default_config()
    config["solver"]["verbosity"] = 2
    _lumetra.run_planar_intrinsics(noisy_dataset(num_views=6, seed=1), config)
""")


@pytest.fixture
def comma_locale(tmp_path):
    """A folder holding a compiled de_DE.UTF-8 locale, for LOCPATH: made here, since a
    machine may have no locale but C installed."""
    localedef = shutil.which("localedef")
    if not localedef or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        pytest.skip("localedef or the de_DE locale source is not installed")
    r = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                       capture_output=True, text=True, timeout=120)
    # localedef warns (exit 1) about details of some sources and still writes the locale.
    if not (tmp_path / "de_DE.UTF-8").exists():
        pytest.skip(f"localedef could not compile de_DE.UTF-8: {r.stderr.strip()}")
    return tmp_path


def test_solver_progress_keeps_the_decimal_point_under_a_comma_locale(comma_locale):
    env = child_env(LOCPATH=str(comma_locale))
    env.pop("LC_ALL", None)
    r = subprocess.run([sys.executable, "-c", CHILD], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines
    for line in lines:
        assert re.fullmatch(r"nlls lm iter=\d+ attempt=\d+ error=\d\.\d{6}e-?\d+ rho=-?\d\.\d{3}e-?\d+ "
                            r"damping=\d\.\d{3}e-?\d+.*", line), line
