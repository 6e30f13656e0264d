#!/usr/bin/env bash
# Converts a generated survivor add-on (default 500 MB in about 3,000 entries, all data in the
# one file as add-ons ship) with a release build of to_hfn_survivor, and prints the time beside
# cp of the same input (and dd of it with 1 MB blocks) and the peak memory beside the input size and
# the bytes kept.
#
#   bash bench/convert_survivor.sh [build dir]      (SIZE_MB and ENTRIES override the defaults)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
size_mb=${SIZE_MB:-500}
entries=${ENTRIES:-3000}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHFN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target to_hfn_survivor convert_survivor_bench -j"$(nproc)" >/dev/null
helper=$build/bench/convert_survivor_bench
converter=$build/survivor_converter/to_hfn_survivor

work=$root/bench/work/convert_survivor
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

read -r _ entry_count _ input_bytes _ kept_bytes < <("$helper" make "Bench Survivor.vpk" $((size_mb * 1000000)) "$entries")
cat "Bench Survivor.vpk" >/dev/null  # both runs start from a warm page cache

best() {  # best of three runs of: helper run <program> [args...]; prints "seconds peak_kib"
  local best_s="" best_k=""
  for _ in 1 2 3; do
    rm -f copy.vpk "[hfn_survivor] Bench Survivor.vpk"
    read -r _ s _ k _ rc < <("$helper" run "$@")
    [ "$rc" = 0 ] || { echo "run failed: $*" >&2; exit 1; }
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; best_k=$k; fi
  done
  echo "$best_s $best_k"
}

read -r cp_s _ < <(best /bin/cp "Bench Survivor.vpk" copy.vpk)
# cp copies inside the kernel; dd passes the bytes through user space once, as any reader must.
read -r dd_s _ < <(best /bin/sh -c 'dd if="Bench Survivor.vpk" of=copy.vpk bs=1M 2>/dev/null')
read -r conv_s conv_k < <(best "$converter" "Bench Survivor.vpk")
output_bytes=$(stat -c %s "[hfn_survivor] Bench Survivor.vpk")

awk -v e="$entry_count" -v in_b="$input_bytes" -v kept="$kept_bytes" -v out_b="$output_bytes" \
    -v cp_s="$cp_s" -v dd_s="$dd_s" -v conv_s="$conv_s" -v conv_k="$conv_k" 'BEGIN {
  mb = 1000000
  printf "input: %d entries, %.1f MB (%.1f MB kept); output %.1f MB\n", e, in_b / mb, kept / mb, out_b / mb
  printf "time:   to_hfn_survivor %.3f s   cp %.3f s   ratio %.2fx (target <= 2x)   [dd %.3f s, ratio %.2fx]\n",
         conv_s, cp_s, conv_s / cp_s, dd_s, conv_s / dd_s
  printf "memory: peak %.1f MB   input %.1f MB   %.2fx input   %.2fx kept (target <= 2.5x kept)\n",
         conv_k * 1024 / mb, in_b / mb, conv_k * 1024 / in_b, conv_k * 1024 / kept
}'
