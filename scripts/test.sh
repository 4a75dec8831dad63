#!/usr/bin/env bash
# Builds lumetra (libraries, the module, the C++ tests) and runs the whole test suite:
# the C++ tests through CTest, then the Python tests with pytest against the build.
# The C++ benchmarks are compiled too (not run), so that they keep building.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${LUMETRA_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMETRA_BUILD_TESTS=ON -DLUMETRA_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$(command -v python3)"
cmake --build "$BUILD" -j "$jobs"
ctest --test-dir "$BUILD" --output-on-failure -j "$jobs"
export LUMETRA_BUILD_DIR="$PWD/$BUILD"
set +e
python3 -m pytest -q tests/python
rc=$?
set -e
# Exit code 5 means no tests were collected; that is not a failure.
if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then exit "$rc"; fi
