#!/usr/bin/env bash
# Runs every test: the C++ suite (plain and with ASan + UBSan) through CTest, then the Python
# suite through pytest against the installed extension module, on the main interpreter and on
# every other CPython 3.10 or later the machine has.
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

# The suite runs against the main interpreter and then against every other CPython 3.10 or
# later the machine has, one of each version, each in a virtual environment of its own under
# build/. An interpreter that cannot take part (no headers, no venv) is reported and skipped;
# a failure on any that takes part fails the run.

# Installs the module into `python` as a user installs it and runs the suite from outside the
# source tree, so that the installed module is the one imported.
suite_on() {
  local python=$1
  "$python" -m pytest --version >/dev/null 2>&1 || "$python" -m pip install -q pytest || return
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$python" -m pip install . \
    --config-settings=cmake.define.KORVO_WERROR=ON || return
  (cd "$(mktemp -d)" && "$python" -m pytest -p no:cacheprovider "$root/tests/python")
}

# One line of facts about an interpreter: implementation, version (X.Y and in full), whether
# its headers are installed, its real executable.
probe='import os, platform, sys, sysconfig
headers = os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h"))
print(sys.implementation.name, "%d.%d" % sys.version_info[:2], platform.python_version(),
      "yes" if headers else "no", os.path.realpath(sys.executable))'

# Interpreters to look at: python3.N on the PATH (pyenv's shims aside: they stand for the
# versions listed next) and pyenv's installed versions.
candidates() {
  local dir path
  local IFS=:
  for dir in $PATH; do
    case $dir in */shims) continue ;; esac
    for path in "$dir"/python3.[0-9] "$dir"/python3.[0-9][0-9]; do
      if [ -x "$path" ]; then echo "$path"; fi
    done
  done
  for path in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/*/bin/python3; do
    if [ -x "$path" ]; then echo "$path"; fi
  done
}

results=()
failed=0
result() { results+=("$(printf '  %-8s %s' "$1" "$2")"); }

read -r _ main_minor main_version _ main_executable < <("$python" -c "$probe")
declare -A ran=(["$main_minor"]=1)
declare -A looked_at=(["$main_executable"]=1)
echo "tools/test.sh: Python suite on CPython $main_version ($main_executable)" >&2
if suite_on "$python"; then
  result passed "CPython $main_version  $main_executable (main)"
else
  result FAILED "CPython $main_version  $main_executable (main)"
  failed=1
fi

older=()
mapfile -t found < <(candidates)
for candidate in "${found[@]}"; do
  if ! facts=$(timeout 60 "$candidate" -c "$probe" 2>/dev/null); then
    result skipped "$candidate (does not run)"
    continue
  fi
  read -r implementation minor version headers executable <<<"$facts"
  # The same installation under another name (python3.12 beside python3).
  if [ -n "${looked_at[$executable]:-}" ]; then continue; fi
  looked_at[$executable]=1
  if [ "$implementation" != cpython ]; then
    result skipped "$candidate ($implementation)"
    continue
  fi
  if [ "${minor%%.*}" -lt 3 ] || { [ "${minor%%.*}" -eq 3 ] && [ "${minor#*.}" -lt 10 ]; }; then
    older+=("$version")
    continue
  fi
  if [ -n "${ran[$minor]:-}" ]; then
    result skipped "CPython $version  $candidate ($minor is tested already)"
    continue
  fi
  if [ "$headers" != yes ]; then
    result skipped "CPython $version  $candidate (no headers)"
    continue
  fi
  venv=$root/build/python-$version
  # A virtual environment left by an earlier run is reused while its interpreter still runs.
  if ! "$venv/bin/python" -c 'pass' >/dev/null 2>&1; then
    rm -rf "$venv"
    if ! "$candidate" -m venv "$venv"; then
      rm -rf "$venv"
      result skipped "CPython $version  $candidate (cannot make a virtual environment)"
      continue
    fi
  fi
  ran[$minor]=1
  echo "tools/test.sh: Python suite on CPython $version ($candidate)" >&2
  if suite_on "$venv/bin/python"; then
    result passed "CPython $version  $candidate"
  else
    result FAILED "CPython $version  $candidate"
    failed=1
  fi
done
if [ ${#older[@]} -gt 0 ]; then
  list=$(printf '%s, ' "${older[@]}")
  result skipped "CPython ${list%, } (before 3.10)"
fi

echo "tools/test.sh: the Python suite on each interpreter:" >&2
printf '%s\n' "${results[@]}" >&2
exit "$failed"
