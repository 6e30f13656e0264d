#!/usr/bin/env bash
# Configures and builds the fuzz programs with clang in a build directory of their own, so
# the test build stays as it is. Usage: fuzz/build.sh [BUILD_DIR] (default build-fuzz)
#   HFN_FUZZ_JOBS: parallel compile jobs (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
jobs=${HFN_FUZZ_JOBS:-3}
CC=clang CXX=clang++ cmake -S . -B "$build" -DHFN_FUZZ=ON -DHFN_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
log="$build/fuzz-build.log"
if ! cmake --build "$build" --target fuzz_all -j"$jobs" >"$log" 2>&1; then
  grep -Ev '^\[ *[0-9]+%\]' "$log" >&2 || true
  echo "fuzz build failed (full log: $log)" >&2
  exit 1
fi
grep -E 'warning:' "$log" >&2 || true
