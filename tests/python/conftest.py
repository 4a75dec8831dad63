"""Test set-up: import the modules from the CMake build tree when one is named, and
the synthetic scenes (planar_synth, rig_synth, ...) from examples/, where the examples
draw theirs too."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
_build = os.environ.get("LUMETRA_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
