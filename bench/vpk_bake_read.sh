#!/usr/bin/env bash
# VPK bake and read speed against plain tools, with a release build:
#  1. bake about 500 MB in about 3,000 files of 1 KiB to 4 MiB into a version 1 pack (all data in
#     the directory file), beside cat of the same files into one file;
#  2. read every entry of that pack back, beside cat of the same files to /dev/null;
#  3. open and read all of a 20,000-entry pack, beside the npm `vpk` reader doing the same.
# Each timing is the best of three runs from a warm page cache, each run starting after a sync so
# that no run pays for the previous run's writes.
#
#   bash bench/vpk_bake_read.sh [build dir]     (SIZE_MB, FILES and MANY override the defaults)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
size_mb=${SIZE_MB:-500}
files=${FILES:-3000}
many=${MANY:-20000}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHFN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vpk_bench -j"$(nproc)" >/dev/null
helper=$build/bench/vpk_bench

work=$root/bench/work/vpk_bake_read
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

read -r _ file_count _ input_bytes < <("$helper" make-files input $((size_mb * 1000000)) "$files")
find input -type f | sort > list.txt
xargs -d '\n' cat < list.txt > /dev/null  # warm the page cache

now() { date +%s.%N; }
# Best of three of a shell command; prints seconds.
best_shell() {
  local best="" start end s
  for _ in 1 2 3; do
    sync
    start=$(now); bash -c "$1" || { echo "failed: $1" >&2; exit 1; }; end=$(now)
    s=$(awk -v a="$start" -v b="$end" 'BEGIN{print b - a}')
    if [ -z "$best" ] || awk "BEGIN{exit !($s < $best)}"; then best=$s; fi
  done
  echo "$best"
}
# Best of three of the helper's own timing: prints its "seconds" field and, when it has one, its
# "with_add" field (of the same run).
best_helper() {
  local best="" best_extra="" s extra
  for _ in 1 2 3; do
    [ -n "${BEFORE:-}" ] && bash -c "$BEFORE"
    sync
    read -r _ s _ _ _ _ _ extra < <("$helper" "$@") || { echo "failed: $*" >&2; exit 1; }
    if [ -z "$best" ] || awk "BEGIN{exit !($s < $best)}"; then best=$s; best_extra=${extra:-}; fi
  done
  echo "$best $best_extra"
}

cat_into_s=$(best_shell "rm -f joined.bin; xargs -d '\n' cat < list.txt > joined.bin")
read -r bake_s add_bake_s < <(BEFORE="rm -f pak_dir.vpk" best_helper bake input pak_dir.vpk)
cat_null_s=$(best_shell "xargs -d '\n' cat < list.txt > /dev/null")
read -r read_s < <(best_helper read pak_dir.vpk)
pack_bytes=$(stat -c %s pak_dir.vpk)
rm -f joined.bin

"$helper" make-many many_dir.vpk "$many"
read -r ours_many_s < <(best_helper read many_dir.vpk)
npm_line=""
if command -v node >/dev/null && [ -d "$root/tests/tools/node_modules/vpk" ]; then
  read -r npm_count _ < <(node "$root/tests/tools/vpk_list.js" many_dir.vpk --count 2>/dev/null)
  [ "$npm_count" = "$many" ] || { echo "npm reader listed ${npm_count:-nothing}, not $many entries" >&2; exit 1; }
  npm_s=$(best_shell "node '$root/tests/tools/vpk_list.js' many_dir.vpk --count > /dev/null 2>&1")
  npm_line=$(awk -v o="$ours_many_s" -v n="$npm_s" 'BEGIN{
    printf "open+read %d entries: ours %.3f s   npm vpk %.3f s   npm/ours %.1fx (target >= 10x)", '"$many"', o, n, n / o }')
else
  npm_line="open+read $many entries: ours $ours_many_s s   (npm reader not installed: run setup.sh)"
fi

awk -v n="$file_count" -v b="$input_bytes" -v p="$pack_bytes" -v ci="$cat_into_s" -v bk="$bake_s" -v ab="$add_bake_s" \
    -v cn="$cat_null_s" -v rd="$read_s" 'BEGIN {
  mb = 1000000
  printf "input: %d files, %.1f MB; pack %.1f MB\n", n, b / mb, p / mb
  printf "bake:                %.3f s   cat into one file %.3f s   ratio %.2fx (target <= 1.5x)\n", bk, ci, bk / ci
  printf "create + add + bake: %.3f s   (adding reads every file once more for its CRC: %.2fx cat)\n", ab, ab / ci
  printf "read every entry:    %.3f s   cat to /dev/null  %.3f s   ratio %.2fx (target <= 1.5x)\n", rd, cn, rd / cn
}'
echo "$npm_line"
