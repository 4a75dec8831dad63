"""Test set-up: import the modules from the CMake build tree when one is named."""
import os
import sys

_build = os.environ.get("LUMETRA_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
