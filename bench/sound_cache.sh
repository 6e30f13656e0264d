#!/usr/bin/env bash
# Times `source_wispmoth build_sound_cache` over trees of small WAV files (20,000 and 100,000 by
# default) beside reading every file's first 4 KiB with standard tools (find, xargs, head), in
# interleaved rounds from a warm page cache. Prints the median of the per-round ratios, the time
# per 1,000 files at each size (equal figures mean the scan is linear) and the peak memory.
#
#   bash bench/sound_cache.sh [build dir]      (COUNTS="20000 100000" and ROUNDS=5 override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
counts=${COUNTS:-20000 100000}
source "$root/bench/lib.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHFN_SANITIZE=OFF -DHFN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target source_wispmoth -j3 >/dev/null
program=$build/sound_tools/source_wispmoth

work=$(mktemp -d)
trap 'rm -rf "$work" "$bench_time_file"' EXIT

# Small WAVs in 200 folders, written by Python's own wave module: mixed rates, channel counts
# and sample widths, 100 to 700 frames each.
make_tree() {
  python3 - "$1" "$2" <<'PY'
import os, sys, wave
root, count = sys.argv[1], int(sys.argv[2])
shapes = [(44100, 2, 2), (22050, 1, 2), (11025, 1, 1), (48000, 2, 1)]
for i in range(count):
    folder = os.path.join(root, "set%03d" % (i % 200))
    os.makedirs(folder, exist_ok=True)
    rate, channels, width = shapes[i % len(shapes)]
    frames = 100 + (i * 37) % 600
    with wave.open(os.path.join(folder, "clip%06d.wav" % i), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes((i + k) & 0xFF for k in range(frames * channels * width)))
PY
}

read_heads() {
  find "$1" -type f -name '*.wav' -print0 | xargs -0 head -q -c 4096
}
export -f read_heads

declare -A per_thousand
for count in $counts; do
  sound=$work/game$count/sound
  make_tree "$sound" "$count"
  read_heads "$sound" >/dev/null  # warm the page cache
  "$program" build_sound_cache "$sound" >/dev/null

  ratios=() cpu_ratios=() tool_times=() head_times=() tool_peaks=()
  for ((round = 0; round < bench_rounds; round++)); do
    # Alternate which side goes first.
    for side in $(if ((round % 2)); then echo head tool; else echo tool head; fi); do
      if [ "$side" = tool ]; then
        measure "$program" build_sound_cache "$sound"
        tool_s=$measured_s
        tool_cpu=$measured_cpu_s
        tool_peaks+=("$measured_kib")
      else
        measure bash -c 'read_heads "$1"' _ "$sound"
        head_s=$measured_s
        head_cpu=$measured_cpu_s
      fi
    done
    tool_times+=("$tool_s")
    head_times+=("$head_s")
    ratios+=("$(ratio "$tool_s" "$head_s")")
    cpu_ratios+=("$(ratio "$tool_cpu" "$head_cpu")")
  done
  entries=$(python3 -c "import struct,sys; print(struct.unpack_from('<I', open(sys.argv[1],'rb').read(), 12)[0])" \
    "$sound/sound.cache")
  [ "$entries" = "$count" ] || { echo "indexed $entries of $count files" >&2; exit 1; }

  tool_median=$(median "${tool_times[@]}")
  per_thousand[$count]=$(awk -v t="$tool_median" -v n="$count" 'BEGIN { printf "%.4f", t * 1000 / n }')
  awk -v n="$count" -v r="$bench_rounds" -v t="$tool_median" -v h="$(median "${head_times[@]}")" \
      -v q="$(median "${ratios[@]}")" -v lo="$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)" \
      -v hi="$(maximum "${ratios[@]}")" -v k="$(maximum "${tool_peaks[@]}")" -v pt="${per_thousand[$count]}" \
      -v cq="$(median "${cpu_ratios[@]}")" 'BEGIN {
    printf "%d WAV files, %d rounds:\n", n, r
    printf "  build_sound_cache %.3f s   head -c 4096 each %.3f s   (medians)\n", t, h
    printf "  ratio %.2fx median of rounds [%.2f .. %.2f] (target <= 1.3x)\n", q, lo, hi
    printf "  cpu time (user + system) ratio %.2fx median of rounds\n", cq
    printf "  %.4f s per 1,000 files; peak memory %.1f MB\n", pt, k / 1024
  }'
  rm -rf "$work/game$count"
done

set -- $counts
if [ $# -ge 2 ]; then
  first=$1 last=${!#}
  awk -v a="${per_thousand[$first]}" -v b="${per_thousand[$last]}" -v f="$first" -v l="$last" 'BEGIN {
    printf "linearity: time per file at %d over at %d: %.2f (1.00 is linear)\n", l, f, b / a }'
fi
