#!/usr/bin/env bash
# Times `source_wispmoth build_sound_cache` over a tree of 20,000 small WAV files and
# compares it with reading every file's first 4 KiB with standard tools (find, xargs,
# head). Usage: bench/sound_cache.sh [build dir]   (default: build-sound-bench, Release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-sound-bench}
count=20000
runs=5

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHFN_SANITIZE=OFF -DHFN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target source_wispmoth -j"$(nproc)" >/dev/null
program=$build/sound_tools/source_wispmoth

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sound=$work/game/sound

# Small WAVs in 200 folders, written by Python's own wave module: mixed rates,
# channel counts and sample widths, 100 to 700 frames each.
python3 - "$sound" "$count" <<'PY'
import os, sys, wave
root, count = sys.argv[1], int(sys.argv[2])
shapes = [(44100, 2, 2), (22050, 1, 2), (11025, 1, 1), (48000, 2, 1)]
for i in range(count):
    folder = os.path.join(root, "set%03d" % (i % 200))
    os.makedirs(folder, exist_ok=True)
    rate, channels, width = shapes[i % len(shapes)]
    frames = 100 + (i * 37) % 600
    with wave.open(os.path.join(folder, "clip%05d.wav" % i), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(bytes((i + k) & 0xFF for k in range(frames * channels * width)))
PY

# Best of several runs, in seconds, after one warm-up run (page cache filled).
best_time() {
    "$@" >/dev/null 2>&1
    local best=""
    for _ in $(seq "$runs"); do
        local start end
        start=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s.%N)
        best=$(python3 -c "import sys; t=$end-$start; b='$best'; print(t if not b or t < float(b) else b)")
    done
    echo "$best"
}

read_heads() {
    find "$sound" -type f -name '*.wav' -print0 | xargs -0 head -q -c 4096
}

tool=$(best_time "$program" build_sound_cache "$sound")
baseline=$(best_time read_heads)
entries=$(python3 -c "import struct; print(struct.unpack_from('<I', open('$sound/sound.cache','rb').read(), 12)[0])")

python3 - "$tool" "$baseline" "$entries" "$count" <<'PY'
import sys
tool, baseline, entries, count = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"sound.cache over {count} WAV files ({entries} entries indexed)")
print(f"  build_sound_cache:              {tool:.3f} s")
print(f"  baseline (head -c 4096 each):   {baseline:.3f} s")
print(f"  ratio: {tool / baseline:.2f}x (target: within 2x)")
PY
