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

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHFN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vpk_bench -j3 >/dev/null
helper=$build/bench/vpk_bench

work=$root/bench/work/vpk_bake_read
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work" "$bench_time_file"' EXIT
cd "$work"

read -r _ file_count _ input_bytes < <("$helper" make-files input $((size_mb * 1000000)) "$files")
find input -type f | sort > list.txt
xargs -d '\n' cat < list.txt > /dev/null  # warm the page cache
"$helper" make-many many_dir.vpk "$many"
npm_reader=$root/tests/tools/vpk_list.js
have_npm=0
if command -v node >/dev/null && [ -d "$root/tests/tools/node_modules/vpk" ]; then
  read -r npm_count _ < <(node "$npm_reader" many_dir.vpk --count)
  [ "$npm_count" = "$many" ] || { echo "npm reader listed ${npm_count:-nothing}, not $many entries" >&2; exit 1; }
  have_npm=1
fi

# pair <name of the left side> <name of the right side>: runs left_cmd and right_cmd (arrays set
# by the caller, with left_before and right_before as their untimed preparations) once per round,
# alternating which goes first, and prints a summary line.
pair() {
  local ratios=() cpu_ratios=() left_times=() right_times=() left_peaks=() right_peaks=() l_s r_s l_cpu r_cpu
  local round side
  for ((round = 0; round < bench_rounds; round++)); do
    for side in $(if ((round % 2)); then echo right left; else echo left right; fi); do
      if [ "$side" = left ]; then
        BENCH_BEFORE="$left_before" measure "${left_cmd[@]}"
        l_s=$measured_s; l_cpu=$measured_cpu_s; left_peaks+=("$measured_kib")
      else
        BENCH_BEFORE="$right_before" measure "${right_cmd[@]}"
        r_s=$measured_s; r_cpu=$measured_cpu_s; right_peaks+=("$measured_kib")
      fi
    done
    left_times+=("$l_s"); right_times+=("$r_s")
    ratios+=("$(ratio "$l_s" "$r_s")")
    cpu_ratios+=("$(ratio "$l_cpu" "$r_cpu")")
  done
  awk -v ln="$1" -v rn="$2" -v l="$(median "${left_times[@]}")" -v r="$(median "${right_times[@]}")" \
      -v q="$(median "${ratios[@]}")" -v lo="$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)" \
      -v hi="$(maximum "${ratios[@]}")" -v lk="$(maximum "${left_peaks[@]}")" \
      -v rk="$(maximum "${right_peaks[@]}")" -v target="$3" -v cq="$(median "${cpu_ratios[@]}")" 'BEGIN {
    printf "  %s %.3f s (peak %.1f MB)   %s %.3f s (peak %.1f MB)\n", ln, l, lk / 1024, rn, r, rk / 1024
    printf "  ratio %.3fx median of rounds [%.3f .. %.3f]  %s\n", q, lo, hi, target
    printf "  cpu time (user + system) ratio %.3fx median of rounds\n", cq
  }'
}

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
