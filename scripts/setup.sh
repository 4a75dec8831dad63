#!/usr/bin/env bash
# Prepares a checkout for building and testing lumetra on Debian:
#   1. the system packages (compiler, CMake, Ninja, ccache, Eigen, fmt, GoogleTest, and
#      for Debian's own python3 its headers and venv support) through apt-get;
#   2. the project environment .venv in the checkout, made with the python3 on PATH
#      (Debian's python3 is "externally managed": nothing is installed into it);
#   3. the test tools of pyproject.toml's `test` extra, installed into .venv.
# Each step is skipped when it is already done, so a second run takes a moment.
# LUMETRA_VENV names another environment directory.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${LUMETRA_VENV:-.venv}

need=()
missing() { dpkg -s "$1" >/dev/null 2>&1 || need+=("$1"); }
command -v g++ >/dev/null 2>&1 || missing g++
command -v cmake >/dev/null 2>&1 || missing cmake
command -v ninja >/dev/null 2>&1 || missing ninja-build
command -v ccache >/dev/null 2>&1 || missing ccache
for pkg in libeigen3-dev libfmt-dev libgtest-dev; do missing "$pkg"; done
if ! command -v python3 >/dev/null 2>&1; then
  need+=(python3 python3-venv python3-dev)
elif dpkg -S "$(readlink -f "$(command -v python3)")" >/dev/null 2>&1; then
  # Debian's own interpreter: environments and headers come in packages of their own.
  # An interpreter built elsewhere (pyenv, conda) brings both.
  missing python3-venv
  python3 -c 'import os, sys, sysconfig
sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")) else 1)' ||
    missing python3-dev
fi
if [ "${#need[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "setup: installing ${need[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

# An environment without a working pip (its interpreter gone, or left half made when
# venv support was missing) is made again.
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -m pip --version >/dev/null 2>&1; then
  echo "setup: making the project environment $venv with $(command -v python3)"
  rm -rf "$venv"
  python3 -m venv "$venv"
fi
py="$venv/bin/python"

# The test tools, read from pyproject.toml (tomllib from Python 3.11 on; before that
# the extra's list is picked out of the text). A stamp in the environment remembers the
# list last installed.
reqs=$("$py" - <<'EOF'
import re
text = open("pyproject.toml", encoding="utf-8").read()
try:
    import tomllib
    items = tomllib.loads(text)["project"]["optional-dependencies"]["test"]
except ModuleNotFoundError:
    block = re.search(r"^test\s*=\s*\[(.*?)\]", text, re.S | re.M).group(1)
    items = re.findall(r'"([^"]+)"', block)
print("\n".join(items))
EOF
)
stamp="$venv/.lumetra-test-tools"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$reqs" ]; then
  mapfile -t req_list <<<"$reqs"
  echo "setup: installing the test tools into $venv: ${req_list[*]}"
  "$py" -m pip install --disable-pip-version-check "${req_list[@]}"
  printf '%s' "$reqs" > "$stamp"
fi
