#!/usr/bin/env bash
# Installs lumetra into the current Python and runs the demo calibration.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 examples/demo.py
