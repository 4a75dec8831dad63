#!/usr/bin/env bash
# Installs what building lumetra needs on a fresh Debian machine: the system packages
# (compiler, CMake, Eigen, fmt, GoogleTest) with apt-get and the Python packages with pip.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
need=()
for pkg in g++ cmake libeigen3-dev libfmt-dev libgtest-dev python3-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# A Python built outside Debian brings its own headers and cmake may come from pip.
if python3 -c 'import sysconfig,os,sys; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"],"Python.h")) else 1)'; then
  need=("${need[@]/python3-dev}")
fi
command -v cmake >/dev/null 2>&1 && need=("${need[@]/cmake}")
command -v g++ >/dev/null 2>&1 && need=("${need[@]/g++}")
pkgs=$(printf '%s ' "${need[@]}" | xargs || true)
if [ -n "$pkgs" ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $pkgs
fi
python3 -m pip install -q --disable-pip-version-check \
  "scikit-build-core>=0.10" "cmake>=3.24" ninja "pytest>=7" numpy
