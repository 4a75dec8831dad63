#!/usr/bin/env bash
# Builds the C++ tests and the Python modules with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build tree of their own, and runs both suites
# there. Any report fails the run: an ASan report ends the process, and UBSan is
# built not to recover. .ci/run calls it after scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The project environment's python (setup.sh) builds the modules and runs pytest.
python="$(cd "${LUMETRA_VENV:-.venv}/bin" && pwd)/python"
BUILD=${LUMETRA_SANITIZE_BUILD_DIR:-build-sanitize}
jobs=${LUMETRA_JOBS:-$(nproc 2>/dev/null || echo 2)}
sanitizers="-fsanitize=address,undefined"
# -fdebug-prefix-map keeps the checkout's path out of the objects, so that a compiler
# cache can serve them to a checkout elsewhere.
flags="-O1 -g1 -fdebug-prefix-map=$PWD=. -fno-omit-frame-pointer $sanitizers -fno-sanitize-recover=all"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=None -DLUMETRA_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" \
  -DCMAKE_SHARED_LINKER_FLAGS="$sanitizers" -DCMAKE_MODULE_LINKER_FLAGS="$sanitizers" \
  -DPython_EXECUTABLE="$python"
CCACHE_NOHASHDIR=1 cmake --build "$BUILD" -j "$jobs"

logs="$PWD/$BUILD/logs"
rm -rf "$logs" && mkdir -p "$logs"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The C++ tests own every allocation they make: leaks are reported too.
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
  ctest --test-dir "$BUILD" --output-on-failure -j "$jobs" > "$logs/ctest.log" 2>&1 &
ctest_pid=$!

# The interpreter is not built with the sanitizer, so its runtime must be loaded
# first; libstdc++ must be there too, before the runtime sets up its interception of
# C++ exceptions. Python objects go through malloc so that the runtime sees them.
# CPython keeps much of its memory until the process ends, so leaks are not
# reported for the Python run. pytest captures what a test writes to stderr, and a
# report ends the process before it is shown: reports from the Python run (and from
# the interpreters that tests start) go to files in the log folder instead, and any
# such file fails the run. The test files run as separate processes, beside the C++
# tests, to keep the slow instrumented run short.
preload="$(readlink -f "$(g++ -print-file-name=libasan.so)"):$(readlink -f "$(g++ -print-file-name=libstdc++.so.6)")"
export LUMETRA_BUILD_DIR="$(cd "$BUILD" && pwd)" PYTHON_UNDER_ASAN="$python" ASAN_PRELOAD="$preload" LOGS="$logs"
set +e
# The files that take longest start first, so that none of them is left running alone
# at the end.
slow="test_rig_handeye.py test_scheimpflug.py test_rig_handeye_laserline.py test_single_cam_handeye.py test_rig_extrinsics.py"
{
  for f in $slow; do [ -f "tests/python/$f" ] && printf '%s\0' "tests/python/$f"; done
  find tests/python -name 'test_*.py' -print0 | sort -z | grep -zv -F -f <(printf '/%s\n' $slow)
} | xargs -0 -n 1 -P "$jobs" bash -c '
  log="$LOGS/$(basename "$1" .py).log"
  LD_PRELOAD="$ASAN_PRELOAD" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:log_path="$LOGS/asan" \
    UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$LOGS/ubsan" "$PYTHON_UNDER_ASAN" -m pytest -q -p no:cacheprovider "$1" > "$log" 2>&1
  rc=$?
  # Exit code 5 means no tests were collected; that is not a failure.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 5 ]; then echo "FAILED: $1 (exit $rc)"; cat "$log"; exit 1; fi
  echo "$1: $(tail -n 1 "$log")"
' _
py_rc=$?
wait "$ctest_pid"
ctest_rc=$?
set -e
tail -n 3 "$logs/ctest.log"
if [ "$ctest_rc" -ne 0 ]; then cat "$logs/ctest.log"; fi
reports=$(find "$logs" -name 'asan.*' -o -name 'ubsan.*')
for report in $reports; do echo "== $report"; cat "$report"; done
if [ "$ctest_rc" -ne 0 ] || [ "$py_rc" -ne 0 ] || [ -n "$reports" ]; then
  echo "sanitizer run failed (logs in $logs)"
  exit 1
fi
