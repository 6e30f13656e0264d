#!/usr/bin/env bash
# Converts generated survivor add-ons (default 500 MB in about 3,000 entries) with a release
# build of to_hfn_survivor, beside cp of the same input files (and dd of them with 1 MB blocks,
# which passes the bytes through user space once as any reader must), in interleaved rounds
# from a warm page cache. Two inputs: all data in the one file, as add-ons ship, and the same
# add-on with its data in numbered archives. Prints the median of the per-round ratios and the
# converter's peak memory beside the bytes it keeps. A fourth side, "hold", does the least that any
# converter holding every kept entry in memory until it writes must do (the helper's hold mode:
# the kept bytes read into buffers of their own, then written): the floor under ours. With
# BASELINE set to the build directory of an earlier tree, its converter runs in the same rounds
# as a fifth side.
#
#   bash bench/convert_survivor.sh [build dir]   (SIZE_MB, ENTRIES, ARCHIVE_MB, ROUNDS, BASELINE)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
size_mb=${SIZE_MB:-500}
entries=${ENTRIES:-3000}
archive_mb=${ARCHIVE_MB:-100}
source "$root/bench/lib.sh"

bench_build to_hfn_survivor convert_survivor_bench
helper=$build/bench/convert_survivor_bench
converter=$build/survivor_converter/to_hfn_survivor

bench_work_dir convert_survivor

# run_case <label> <directory file> [archive bytes]
run_case() {
  local label=$1 input=$2 entry_count input_bytes kept_bytes
  mkdir -p "in_$label" "out_$label"
  read -r _ entry_count _ input_bytes _ kept_bytes < <(cd "in_$label" && "$helper" make "$input" \
    $((size_mb * 1000000)) "$entries" ${3:+"$3"})
  local inputs=("in_$label"/*.vpk)
  cat "${inputs[@]}" >/dev/null  # every side starts from a warm page cache

  local cp_ratios=() dd_ratios=() cpu_ratios=() conv_times=() cp_times=() dd_times=() conv_peaks=() round side
  local conv_s cp_s dd_s conv_cpu dd_cpu base_s base_cpu base_ratios=() base_cpu_ratios=()
  local hold_s hold_times=() hold_ratios=() hold_cp_ratios=()
  local order=(conv cp dd hold)
  [ -n "${BASELINE:-}" ] && order+=(base)
  for ((round = 0; round < bench_rounds; round++)); do
    # Rotate the order of the three sides from round to round.
    local shift=$((round % ${#order[@]}))
    for side in "${order[@]:shift}" "${order[@]:0:shift}"; do
      case $side in
      conv)
        BENCH_BEFORE="rm -f 'out_$label'/*; sync" measure env -C "out_$label" "$converter" "$work/in_$label/$input"
        conv_s=$measured_s; conv_cpu=$measured_cpu_s; conv_peaks+=("$measured_kib") ;;
      cp)
        BENCH_BEFORE="rm -rf copy; mkdir copy; sync" measure cp "${inputs[@]}" copy/
        cp_s=$measured_s ;;
      base)
        BENCH_BEFORE="rm -f 'out_$label'/*; sync" measure env -C "out_$label" \
          "$BASELINE/survivor_converter/to_hfn_survivor" "$work/in_$label/$input"
        base_s=$measured_s; base_cpu=$measured_cpu_s ;;
      dd)
        BENCH_BEFORE="rm -rf copy; mkdir copy; sync" measure bash -c \
          'for f in "$@"; do dd if="$f" of="copy/${f##*/}" bs=1M status=none || exit 1; done' _ "${inputs[@]}"
        dd_s=$measured_s; dd_cpu=$measured_cpu_s ;;
      hold)
        BENCH_BEFORE="rm -rf copy; mkdir copy; sync" measure "$helper" hold copy/held.vpk "$kept_bytes" \
          "$entry_count" "${inputs[@]}"
        hold_s=$measured_s ;;
      esac
    done
    conv_times+=("$conv_s"); cp_times+=("$cp_s"); dd_times+=("$dd_s")
    cp_ratios+=("$(ratio "$conv_s" "$cp_s")")
    dd_ratios+=("$(ratio "$conv_s" "$dd_s")")
    cpu_ratios+=("$(ratio "$conv_cpu" "$dd_cpu")")
    hold_times+=("$hold_s")
    hold_ratios+=("$(ratio "$conv_s" "$hold_s")")
    hold_cp_ratios+=("$(ratio "$hold_s" "$cp_s")")
    if [ -n "${BASELINE:-}" ]; then
      base_ratios+=("$(ratio "$conv_s" "$base_s")")
      base_cpu_ratios+=("$(ratio "$conv_cpu" "$base_cpu")")
    fi
  done
  local output_bytes
  output_bytes=$(stat -c %s out_"$label"/*.vpk)
  rm -rf copy

  awk -v label="$label" -v n="$bench_rounds" -v e="$entry_count" -v files="${#inputs[@]}" -v in_b="$input_bytes" \
      -v kept="$kept_bytes" -v out_b="$output_bytes" -v conv="$(median "${conv_times[@]}")" \
      -v cp="$(median "${cp_times[@]}")" -v dd="$(median "${dd_times[@]}")" -v q="$(median "${cp_ratios[@]}")" \
      -v lo="$(printf '%s\n' "${cp_ratios[@]}" | sort -g | head -n 1)" -v hi="$(maximum "${cp_ratios[@]}")" \
      -v qd="$(median "${dd_ratios[@]}")" -v k="$(maximum "${conv_peaks[@]}")" \
      -v cq="$(median "${cpu_ratios[@]}")" -v hold="$(median "${hold_times[@]}")" \
      -v qh="$(median "${hold_ratios[@]}")" -v qhc="$(median "${hold_cp_ratios[@]}")" 'BEGIN {
    mb = 1000000
    printf "%s: %d entries in %d file(s), %.1f MB (%.1f MB kept); output %.1f MB; %d rounds\n",
           label, e, files, in_b / mb, kept / mb, out_b / mb, n
    printf "  time:   to_hfn_survivor %.3f s   cp %.3f s   dd %.3f s   (medians)\n", conv, cp, dd
    printf "  ratio to cp %.2fx median of rounds [%.2f .. %.2f] (target <= 2x)   ratio to dd %.2fx\n", q, lo, hi, qd
    printf "  cpu time (user + system) to that of dd %.2fx median of rounds (cp copies inside the kernel)\n", cq
    printf "  floor: hold %.3f s, itself %.2fx cp; to_hfn_survivor %.2fx hold (medians of rounds)\n", hold, qhc, qh
    printf "  memory: peak %.1f MB   %.2fx kept (target <= 1.5x)\n", k * 1024 / mb, k * 1024 / kept
  }'
  if [ -n "${BASELINE:-}" ]; then
    awk -v q="$(median "${base_ratios[@]}")" -v cq="$(median "${base_cpu_ratios[@]}")" 'BEGIN {
      printf "  to the baseline build: time %.2fx, cpu time %.2fx (medians of rounds)\n", q, cq }'
  fi
  rm -rf "in_$label" "out_$label"
}

run_case "single directory file" "Bench Survivor.vpk"
run_case "numbered archives" "Bench Survivor_dir.vpk" $((archive_mb * 1000000))
