#!/usr/bin/env bash
# A bake of a pack into a folder that holds that pack's previous output (so that every unchanged
# numbered file is replaced by a copy of the same size) beside a bake of it into an empty folder,
# with a release build, in interleaved rounds, for
#  a. a VPK whose data lies in numbered archives (about SIZE_MB MB, archives of ARCHIVE_MB MB);
#  b. a numbered set (pack000.vpk, pack001.vpk, ...) of the same files, ARCHIVE_MB MB an archive;
# each on a tmpfs (TMPFS_DIR, default /dev/shm) and on disk (DISK_DIR, default /tmp). A run opens
# the pack, adds one small entry and bakes it into the folder; before each run, untimed, the folder
# is made empty or a fresh copy of the previous output (that same bake, made once), then a sync.
# Prints the median of the per-round ratios, the CPU-time ratio and the peak memory of each side.
# With BASELINE set to the build directory of an earlier tree (a Release build, which needs no
# driver of its own: this one is built against its libraries), the bake over the previous output
# is also run against that build in the same rounds.
#
#   bash bench/vpk_rebake.sh [build dir]
#       (SIZE_MB, ARCHIVE_MB, FILES, ROUNDS, BASELINE, TMPFS_DIR and DISK_DIR override)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
size_mb=${SIZE_MB:-256}
archive_bytes=$((${ARCHIVE_MB:-48} * 1000000))
files=${FILES:-1000}
# Absolute, since the rounds run in other folders.
BASELINE=${BASELINE:+$(cd "$BASELINE" && pwd)}
source "$root/bench/lib.sh"

bench_build vpk_bench vpk_rebake_bench
helper=$build/bench/vpk_rebake_bench

bench_work_dir vpk_rebake
if [ -n "$BASELINE" ]; then
  bench_baseline_driver vpk_rebake_bench "$work/baseline_vpk_rebake_bench"
fi
bench_make_input "$build/bench/vpk_bench" "$size_mb" "$files"
input=$work/input
echo "input: $file_count files, $(awk -v b="$input_bytes" 'BEGIN { printf "%.1f", b / 1e6 }') MB;" \
     "$bench_rounds rounds"

# The packs and bake folders of the file system being measured; removed on exit with the rest.
place=
trap 'rm -rf "$work" "$bench_time_file" "$place"' EXIT

# rebake_rows <label> <make mode> <pack file name>: makes the pack from the input in source/ and
# its previous output in previous/, then runs the rounds (in the current folder), noting the
# targets in empty_target and baseline_target.
rebake_rows() {
  mkdir source previous
  "$helper" "$2" "$input" "source/$3" "$archive_bytes"
  "$helper" rebake "source/$3" previous >/dev/null
  echo "$1: $(find previous -type f | wc -l) files," \
       "$(du -sm --apparent-size previous | cut -f 1) MB"
  echo " bake over the previous output / into an empty folder:"
  left_cmd=("$helper" rebake "source/$3" out); left_before="rm -rf out && cp -a previous out && sync"
  right_cmd=("$helper" rebake "source/$3" out); right_before="rm -rf out && mkdir out && sync"
  pair "over previous" "into empty" "$empty_target"
  if [ -n "$BASELINE" ]; then
    echo " bake over the previous output, ours / the baseline build:"
    right_cmd=("$work/baseline_vpk_rebake_bench" rebake "source/$3" out); right_before=$left_before
    pair "ours" "baseline" "$baseline_target"
  fi
  rm -rf source previous out
}

# measure_on <parent folder> <empty_target> <baseline_target>: both packs' rows in a folder made
# there.
measure_on() {
  place=$(mktemp -d "$1/vpk_rebake.XXXXXX")
  empty_target=$2 baseline_target=$3
  cd "$place"
  echo "== $1 ($(df --output=fstype "$place" | tail -n 1))"
  rebake_rows "VPK with archives" make-vpk pak01_dir.vpk
  rebake_rows "numbered set" make-set pack000.vpk
  cd "$work"
  rm -rf "$place"
}

measure_on "${TMPFS_DIR:-/dev/shm}" "(target <= 1.2x)" ""
measure_on "${DISK_DIR:-/tmp}" "" "(target <= 1.05x)"
