#!/usr/bin/env bash
# Runs every test: the C++ suite (plain and with ASan + UBSan) through CTest, then the Python
# suite through pytest against the installed extension module.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DKORVO_WERROR=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVO_WERROR=ON \
  -DKORVO_SANITIZE=ON -DKORVO_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

# The extension module is installed as a user installs it and tested from outside the source
# tree, so that the installed module is the one imported.
python3 -m pip install . -Ccmake.define.KORVO_WERROR=ON
root=$PWD
cd "$(mktemp -d)"
python3 -m pytest -p no:cacheprovider "$root/tests/python"
