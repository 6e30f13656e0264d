#!/usr/bin/env bash
# Configures and builds the fuzz programs with clang in a build directory of their own, so
# the test build stays as it is. Usage: fuzz/build.sh [BUILD_DIR] (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
jobs=${HFN_FUZZ_JOBS:-3}
CC=clang CXX=clang++ cmake -S . -B "$build" -DHFN_FUZZ=ON -DHFN_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" 2>&1 | grep -Ev '^\[ *[0-9]+%\]' || true
test -n "$(ls "$build"/fuzz/fuzz_* 2>/dev/null)"
