#!/usr/bin/env bash
# Builds lumetra (libraries, the modules, the C++ tests) and runs the whole test suite:
# the C++ tests through CTest, then the Python tests with pytest from the project
# environment .venv against the same build tree. The C++ benchmarks are compiled too
# (not run), so that they keep building. setup.sh installs what a fresh Debian machine
# lacks first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD=${LUMETRA_BUILD_DIR:-build}
jobs=${LUMETRA_JOBS:-$(nproc 2>/dev/null || echo 2)}
ctest --test-dir "$BUILD" --output-on-failure -j "$jobs"
export LUMETRA_BUILD_DIR="$(cd "$BUILD" && pwd)"
set +e
"${LUMETRA_VENV:-.venv}/bin/python" -m pytest -q tests/python
rc=$?
set -e
# Exit code 5 means no tests were collected; that is not a failure.
if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then exit "$rc"; fi
