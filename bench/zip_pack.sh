#!/usr/bin/env bash
# ZIP pack speed against zip and unzip, with a release build, in interleaved rounds from a warm
# page cache (each run starts after a sync, so that no run pays for the previous run's writes):
#  1. create + add + bake of about 500 MB in 3,000 files of 1 KiB to 4 MiB (half of each file
#     text-like, half random), stored (method 0) beside `zip -0` and deflated at level 6
#     (method 8) beside `zip -6` of the same files;
#  2. open and read every entry of the deflated archive `zip -6` made, beside `unzip -p` of it to
#     /dev/null;
#  3. open and read every entry of archives of 10,000 and 20,000 small deflated entries, beside
#     `unzip -p`: twice the entries should take about twice the time.
# Prints the median of the per-round ratios, the median times and the peak memory of each side.
#
#   bash bench/zip_pack.sh [build dir]     (SIZE_MB, FILES, MANY and ROUNDS override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
size_mb=${SIZE_MB:-500}
files=${FILES:-3000}
many=${MANY:-20000}
source "$root/bench/lib.sh"

bench_build zip_pack_bench
helper=$build/bench/zip_pack_bench

bench_work_dir zip_pack
bench_make_input "$helper" "$size_mb" "$files"
half=$((many / 2))
"$helper" make-many many_small.zip "$half"
"$helper" make-many many_large.zip "$many"

# compare <left name> <right name>: runs left_cmd and right_cmd (see run_rounds in lib.sh);
# prints a summary and leaves the median left time in compared_left_s.
compare() {
  run_rounds
  compared_left_s=$(median "${round_left_s[@]}")
  awk -v ln="$1" -v rn="$2" -v l="$compared_left_s" -v r="$(median "${round_right_s[@]}")" \
      -v q="$(median "${round_ratios[@]}")" -v lo="$(printf '%s\n' "${round_ratios[@]}" | sort -g | head -n 1)" \
      -v hi="$(maximum "${round_ratios[@]}")" -v lk="$(maximum "${round_left_kib[@]}")" \
      -v rk="$(maximum "${round_right_kib[@]}")" 'BEGIN {
    printf "  %s %.3f s (peak %.1f MB)   %s %.3f s (peak %.1f MB)\n", ln, l, lk / 1024, rn, r, rk / 1024
    printf "  ratio %.3fx median of rounds [%.3f .. %.3f]\n", q, lo, hi
  }'
}

megabytes() {
  awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1e6 }'
}

echo "input: $file_count files, $(awk -v b="$input_bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB;" \
     "$bench_rounds rounds"

echo "create + add + bake, method 0 (ours / zip -0):"
left_cmd=("$helper" bake input ours_stored.zip 0 0); left_before="rm -f ours_stored.zip; sync"
right_cmd=(bash -c "zip -q -0 zip_stored.zip -@ < list.txt"); right_before="rm -f zip_stored.zip; sync"
compare "ours" "zip -0"
echo "  archives: ours $(megabytes ours_stored.zip) MB, zip $(megabytes zip_stored.zip) MB"

echo "create + add + bake, method 8 level 6 (ours / zip -6):"
left_cmd=("$helper" bake input ours_deflated.zip 8 6); left_before="rm -f ours_deflated.zip; sync"
right_cmd=(bash -c "zip -q -6 zip_deflated.zip -@ < list.txt"); right_before="rm -f zip_deflated.zip; sync"
compare "ours" "zip -6"
echo "  archives: ours $(megabytes ours_deflated.zip) MB, zip $(megabytes zip_deflated.zip) MB"

echo "open + read every entry of the zip -6 archive (ours / unzip -p to /dev/null):"
left_cmd=("$helper" read zip_deflated.zip); left_before="sync"
right_cmd=(bash -c "unzip -p zip_deflated.zip > /dev/null"); right_before="sync"
compare "ours" "unzip -p"

echo "open + read every entry of $half small entries (ours / unzip -p):"
left_cmd=("$helper" read many_small.zip); left_before=""
right_cmd=(bash -c "unzip -p many_small.zip > /dev/null"); right_before=""
compare "ours" "unzip -p"
small_s=$compared_left_s

echo "open + read every entry of $many small entries (ours / unzip -p):"
left_cmd=("$helper" read many_large.zip); left_before=""
right_cmd=(bash -c "unzip -p many_large.zip > /dev/null"); right_before=""
compare "ours" "unzip -p"
echo "  ours, $many entries / $half entries: $(ratio "$compared_left_s" "$small_s")x (linear: about 2x)"
