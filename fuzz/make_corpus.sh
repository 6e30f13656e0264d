#!/usr/bin/env bash
# Writes the seed corpus of every fuzz program: <build>/fuzz-corpus/<name>/ from the seeds the
# target itself defines. Usage: fuzz/make_corpus.sh [BUILD_DIR]   (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
shopt -s nullglob
for program in "$build"/fuzz/fuzz_*; do
  [ -x "$program" ] || continue
  name=${program##*/fuzz_}
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  HFN_FUZZ_WRITE_SEEDS="$corpus" "$program" >/dev/null 2>&1 || {
    echo "make_corpus: $name could not write its seeds" >&2
    exit 1
  }
done
