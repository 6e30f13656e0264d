#!/usr/bin/env bash
# Runs the programs on small examples made on the spot. Usage: examples/run_example.sh <build dir>
set -euo pipefail
build=$(cd "${1:?usage: $0 <build dir>}" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- source_wispmoth: index a small sound tree ---
sound=$work/game/sound
mkdir -p "$sound/ui" "$sound/music"
sox -V1 -r 44100 -n -c 2 -b 16 "$sound/ui/click.wav" synth 0.05 sine 880
sox -V1 -r 22050 -n -c 1 -b 8 "$sound/ui/beep.wav" synth 0.05 square 440
sox -V1 -r 48000 -n -c 1 -b 16 -t wav - synth 0.2 sine 330 2>/dev/null | lame --silent - "$sound/music/theme.mp3"

echo "== source_wispmoth build_sound_cache $sound"
"$build/sound_tools/source_wispmoth" build_sound_cache "$sound"
echo "== sound.cache: $(stat -c %s "$sound/sound.cache") bytes"
od -A d -t x1 "$sound/sound.cache" | head -n 12

# --- to_hfn_survivor: convert a small survivor add-on made through the pack library ---
addon=$work/addon
mkdir -p "$addon"
cd "$addon"
"$build/survivor_converter/make_example_survivor" "Maya Survivor.vpk"
echo "== to_hfn_survivor \"Maya Survivor.vpk\""
"$build/survivor_converter/to_hfn_survivor" "Maya Survivor.vpk" </dev/null
echo "== output:"
ls -l -- *.vpk
