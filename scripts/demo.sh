#!/usr/bin/env bash
# Builds the extension module (in build/, the tree the tests share) and runs the demo
# calibration in the project environment .venv. setup.sh installs what a fresh Debian
# machine lacks first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh _lumetra
"${LUMETRA_VENV:-.venv}/bin/python" examples/demo.py
