#!/usr/bin/env bash
# Runs every test: the C++ suite (plain and with ASan + UBSan) through CTest, then the Python
# suite through pytest against the installed extension module.
#
# On Debian it first installs whatever the run needs and the machine lacks (compiler, CMake,
# Ninja, GoogleTest, Google Benchmark, the Python headers, pytest), so it works as the first
# command on a fresh machine. KORVO_JOBS limits the build's parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KORVO_JOBS:-$(nproc)}

# --- Set-up -------------------------------------------------------------------------------

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

apt_install() {
  local runner=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "tools/test.sh: missing Debian packages: $*; install them as root" >&2
      exit 1
    fi
    runner=(sudo)
  fi
  echo "tools/test.sh: installing $*" >&2
  "${runner[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${runner[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends "$@"
}

python=${PYTHON:-python3}
if command -v dpkg-query >/dev/null; then
  missing=()
  for package in build-essential cmake ninja-build libgtest-dev libbenchmark-dev; do
    installed "$package" || missing+=("$package")
  done
  # The Debian interpreter needs its headers and, being externally managed, a virtual
  # environment for pip; any other interpreter (pyenv, a venv) brings its own.
  if ! command -v "$python" >/dev/null; then
    missing+=(python3 python3-dev python3-venv)
  elif [ "$(command -v "$python")" = /usr/bin/python3 ]; then
    for package in python3-dev python3-venv; do
      installed "$package" || missing+=("$package")
    done
  fi
  if [ ${#missing[@]} -gt 0 ]; then apt_install "${missing[@]}"; fi
fi

# pip may not install into an externally managed interpreter (Debian's own): use a virtual
# environment next to the builds instead.
if "$python" -c 'import os, sys, sysconfig
marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
sys.exit(not (sys.prefix == sys.base_prefix and os.path.exists(marker)))'
then
  if [ ! -x build/venv/bin/python ]; then "$python" -m venv build/venv; fi
  python=$root/build/venv/bin/python
fi
if ! "$python" -m pytest --version >/dev/null 2>&1; then
  "$python" -m pip install -q pytest
fi

# --- C++ suite ----------------------------------------------------------------------------

cmake -S . -B build/release -G Ninja -DKORVO_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVO_WERROR=ON \
  -DKORVO_SANITIZE=ON -DKORVO_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# --- Python suite -------------------------------------------------------------------------

# The extension module is installed as a user installs it and tested from outside the source
# tree, so that the installed module is the one imported.
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$python" -m pip install . -Ccmake.define.KORVO_WERROR=ON
cd "$(mktemp -d)"
"$python" -m pytest -p no:cacheprovider "$root/tests/python"
