#!/usr/bin/env bash
# VPK speed against plain tools, with a release build, in interleaved rounds from a warm page
# cache (each run starts after a sync, so that no run pays for the previous run's writes):
#  1. create + add + bake of about 1 GB in 5,000 files of 1 KiB to 4 MiB into a version 1 pack
#     (all data in the directory file), beside cat of the same files into one file;
#  2. open and read every entry of that pack, beside cat of the same files to /dev/null;
#  3. open and read every entry of a pack of 100,000 small entries, beside the npm `vpk` reader
#     doing the same.
# Prints the median of the per-round ratios, the median times and the peak memory of each side.
# With BASELINE set to the build directory of an earlier tree (its bench/vpk_bench built), steps 1
# and 3 are also run against that build in the same way, for a "how much faster than before".
#
#   bash bench/vpk_bake_read.sh [build dir]     (SIZE_MB, FILES, MANY, ROUNDS and BASELINE override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
size_mb=${SIZE_MB:-1000}
files=${FILES:-5000}
many=${MANY:-100000}
source "$root/bench/lib.sh"

bench_build vpk_bench
helper=$build/bench/vpk_bench

bench_work_dir vpk_bake_read
bench_make_input "$helper" "$size_mb" "$files"
"$helper" make-many many_dir.vpk "$many"
npm_reader=$root/tests/tools/vpk_list.js
have_npm=0
if command -v node >/dev/null && [ -d "$root/tests/tools/node_modules/vpk" ]; then
  read -r npm_count _ < <(node "$npm_reader" many_dir.vpk --count)
  [ "$npm_count" = "$many" ] || { echo "npm reader listed ${npm_count:-nothing}, not $many entries" >&2; exit 1; }
  have_npm=1
fi

echo "input: $file_count files, $(awk -v b="$input_bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB;" \
     "$bench_rounds rounds"

echo "create + add + bake (ours / cat into one file):"
left_cmd=("$helper" bake input pak_dir.vpk); left_before="rm -f pak_dir.vpk; sync"
right_cmd=(bash -c "xargs -d '\n' cat < list.txt > joined.bin"); right_before="rm -f joined.bin; sync"
pair "ours" "cat" "(target <= 1.3x)"
rm -f joined.bin
if [ -n "${BASELINE:-}" ]; then
  echo "create + add + bake (ours / the baseline build):"
  right_cmd=("$BASELINE/bench/vpk_bench" bake input base_dir.vpk); right_before="rm -f base_dir.vpk; sync"
  pair "ours" "baseline" ""
  rm -f base_dir.vpk
fi
echo "  pack $(awk -v b="$(stat -c %s pak_dir.vpk)" 'BEGIN { printf "%.1f", b / 1e6 }') MB"

echo "open + read every entry (ours / cat to /dev/null):"
left_cmd=("$helper" read pak_dir.vpk); left_before="sync"
right_cmd=(bash -c "xargs -d '\n' cat < list.txt"); right_before="sync"
pair "ours" "cat" ""

echo "open + read every entry of $many small entries (ours / npm vpk):"
if ((have_npm)); then
  left_cmd=("$helper" read many_dir.vpk); left_before=""
  right_cmd=(node "$npm_reader" many_dir.vpk --count); right_before=""
  pair "ours" "npm" "(target: npm/ours >= 20x, so <= 0.05x)"
else
  left_cmd=("$helper" read many_dir.vpk); left_before=""
  measure "${left_cmd[@]}"
  echo "  ours $measured_s s (npm reader not installed: run setup.sh)"
fi
if [ -n "${BASELINE:-}" ]; then
  echo "open + read every entry of $many small entries (ours / the baseline build):"
  left_cmd=("$helper" read many_dir.vpk); left_before=""
  right_cmd=("$BASELINE/bench/vpk_bench" read many_dir.vpk); right_before=""
  pair "ours" "baseline" "(target <= 0.2x: at least 5x faster)"
fi
