#!/usr/bin/env bash
# Runs every seed and every committed reproducer once through each fuzz program (no
# mutation): a check that fails or a sanitizer report fails the replay.
# Usage: fuzz/replay.sh [BUILD_DIR]   (default build-fuzz; build it with fuzz/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
bash fuzz/make_corpus.sh "$build"
shopt -s nullglob
failed=0
for program in "$build"/fuzz/fuzz_*; do
  [ -x "$program" ] || continue
  name=${program##*/fuzz_}
  inputs=("$build/fuzz-corpus/$name"/*)
  [ -d "fuzz/reproducers/$name" ] && inputs+=("fuzz/reproducers/$name"/*)
  if ((${#inputs[@]} == 0)); then
    echo "replay: $name has no seeds and no reproducers" >&2
    continue
  fi
  log="$build/fuzz-replay-$name.log"
  if "$program" -runs=1 "${inputs[@]}" >"$log" 2>&1; then
    echo "replay: $name: ${#inputs[@]} inputs pass"
  else
    echo "replay: $name FAILED (see $log)" >&2
    tail -n 30 "$log" >&2
    failed=1
  fi
done
exit "$failed"
