#!/usr/bin/env bash
# Configures and builds lumetra's Release build tree (LUMETRA_BUILD_DIR, default
# build/), the one tree that the demo, the examples and the tests share:
#   bash scripts/build.sh            everything: libraries, modules, C++ tests, benchmarks
#   bash scripts/build.sh _lumetra   only what the extension module needs
# Ninja shows the progress of a long build ([done/total] per object); a second run
# with nothing changed does nothing. Objects come from ccache when it is installed, also
# across checkouts. The project environment (.venv, see setup.sh, which runs first)
# builds the modules and finds them in this tree through a .pth file, so
# `.venv/bin/python examples/demo.py` imports the module just built.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${LUMETRA_VENV:-.venv}
py="$venv/bin/python"
BUILD=${LUMETRA_BUILD_DIR:-build}
jobs=${LUMETRA_JOBS:-$(nproc 2>/dev/null || echo 2)}

if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
# Paths inside the checkout are made relative, so that another checkout of the same
# sources hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}

# Configuring an existing tree again only checks it; the launcher is passed on each
# time so that a tree first configured without ccache picks it up.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMETRA_BUILD_TESTS=ON -DLUMETRA_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$(cd "$venv/bin" && pwd)/python" \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER"}
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$BUILD" -j "$jobs" "${targets[@]}"

# The environment's python finds the modules of this tree.
site=$("$py" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
abs_build=$(cd "$BUILD" && pwd)
[ "$(cat "$site/lumetra-build.pth" 2>/dev/null)" = "$abs_build" ] || echo "$abs_build" > "$site/lumetra-build.pth"
