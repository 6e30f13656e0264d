# Shared by the benchmark scripts (sourced, not run).
#
# Every measured command runs as its own process under GNU time, which reports that process's
# peak resident memory (and that of the processes it waits for); wall time is taken around it.
# The scripts interleave the sides they compare within each round, so that a slow moment of the
# machine hits both, and report the median of the per-round ratios.

bench_rounds=${ROUNDS:-5}
if ((bench_rounds < 5)); then
  echo "at least 5 rounds are needed for a median of ratios (ROUNDS=$bench_rounds)" >&2
  exit 2
fi

# The scripts remove this file in their own exit trap.
bench_time_file=$(mktemp)

# measure <command> [args...]: runs the command with its standard output discarded. Sets
# measured_s (wall seconds), measured_cpu_s (user + system seconds, which a busy machine disturbs
# less than the wall time) and measured_kib (peak resident KiB). A failing command stops the
# script. BENCH_BEFORE, when set, is run untimed first (clean-up of the previous output, a sync).
measure() {
  if [ -n "${BENCH_BEFORE:-}" ]; then
    bash -c "$BENCH_BEFORE"
  fi
  local start end
  start=$(date +%s%N)
  if ! /usr/bin/time -f '%M %U %S' -o "$bench_time_file" "$@" >/dev/null; then
    echo "failed: $*" >&2
    exit 1
  fi
  end=$(date +%s%N)
  measured_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')
  read -r measured_kib user_s system_s < <(tail -n 1 "$bench_time_file")
  measured_cpu_s=$(awk -v u="$user_s" -v s="$system_s" 'BEGIN { printf "%.6f", u + s }')
}

# median <numbers...>: the median (the mean of the middle two for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) printf "%.6f", v[(NR + 1) / 2]; else printf "%.6f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# maximum <numbers...>
maximum() {
  printf '%s\n' "$@" | sort -g | tail -n 1
}

# ratio <a> <b>: a / b
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a / b }'
}

# bench_build <target...>: a release build of the targets in $build, without the tests.
bench_build() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DHFN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" -j3 >/dev/null
}

# bench_work_dir <name>: makes bench/work/<name> afresh as $work, to be removed on exit with the
# time file, and changes into it.
bench_work_dir() {
  work=$root/bench/work/$1
  rm -rf "$work"
  mkdir -p "$work"
  trap 'rm -rf "$work" "$bench_time_file"' EXIT
  cd "$work"
}

# bench_make_input <driver> <megabytes> <count>: the driver's make-files writes about that much
# in count files below input/; list.txt names them in order, and they are read once to warm the
# page cache. Sets file_count and input_bytes.
bench_make_input() {
  read -r _ file_count _ input_bytes < <("$1" make-files input $(($2 * 1000000)) "$3")
  find input -type f | sort > list.txt
  xargs -d '\n' cat < list.txt > /dev/null
}

# run_rounds: runs left_cmd and right_cmd (arrays set by the caller, with left_before and
# right_before as their untimed preparations) once per round, alternating which goes first.
# Leaves one value per round in round_left_s and round_right_s (wall seconds), round_ratios
# (left / right wall time), round_left_cpu and round_right_cpu (cpu seconds), and round_left_kib
# and round_right_kib (peak memory).
run_rounds() {
  round_left_s=() round_right_s=() round_ratios=() round_left_cpu=() round_right_cpu=()
  round_left_kib=() round_right_kib=()
  local l_s r_s round side
  for ((round = 0; round < bench_rounds; round++)); do
    for side in $(if ((round % 2)); then echo right left; else echo left right; fi); do
      if [ "$side" = left ]; then
        BENCH_BEFORE="$left_before" measure "${left_cmd[@]}"
        l_s=$measured_s; round_left_cpu+=("$measured_cpu_s"); round_left_kib+=("$measured_kib")
      else
        BENCH_BEFORE="$right_before" measure "${right_cmd[@]}"
        r_s=$measured_s; round_right_cpu+=("$measured_cpu_s"); round_right_kib+=("$measured_kib")
      fi
    done
    round_left_s+=("$l_s"); round_right_s+=("$r_s")
    round_ratios+=("$(ratio "$l_s" "$r_s")")
  done
}

# pair <name of the left side> <name of the right side> <target note>: runs left_cmd and right_cmd
# (see run_rounds) and prints a summary: median times, peak memory, the median ratio of wall and
# of CPU times.
pair() {
  run_rounds
  local cpu_ratios=() i
  for i in "${!round_left_cpu[@]}"; do
    cpu_ratios+=("$(ratio "${round_left_cpu[i]}" "${round_right_cpu[i]}")")
  done
  awk -v ln="$1" -v rn="$2" -v l="$(median "${round_left_s[@]}")" -v r="$(median "${round_right_s[@]}")" \
      -v q="$(median "${round_ratios[@]}")" -v lo="$(printf '%s\n' "${round_ratios[@]}" | sort -g | head -n 1)" \
      -v hi="$(maximum "${round_ratios[@]}")" -v lk="$(maximum "${round_left_kib[@]}")" \
      -v rk="$(maximum "${round_right_kib[@]}")" -v target="$3" -v cq="$(median "${cpu_ratios[@]}")" 'BEGIN {
    printf "  %s %.3f s (peak %.1f MB)   %s %.3f s (peak %.1f MB)\n", ln, l, lk / 1024, rn, r, rk / 1024
    printf "  ratio %.3fx median of rounds [%.3f .. %.3f]  %s\n", q, lo, hi, target
    printf "  cpu time (user + system) ratio %.3fx median of rounds\n", cq
  }'
}

# bench_baseline_driver <driver> <output>: builds this tree's bench/<driver>.cpp into output against
# the build in $BASELINE, an earlier tree's Release build (Unix Makefiles) that may not have that
# driver: it is compiled and linked with the flags and the libraries that build gave its own
# vpk_bench. Both sides then run the same driver code over their own library code.
bench_baseline_driver() {
  local made=$BASELINE/bench/CMakeFiles/vpk_bench.dir
  if [ ! -f "$made/flags.make" ] || [ ! -f "$made/link.txt" ]; then
    echo "BASELINE=$BASELINE holds no Makefile build of bench/vpk_bench to take flags from" >&2
    exit 1
  fi
  local compile=() words=() link=() word object=$2.o
  read -r -a compile <<< "$(sed -n 's/^CXX_\(DEFINES\|INCLUDES\|FLAGS\) = //p' "$made/flags.make" | tr '\n' ' ')"
  # The link line names vpk_bench's object and output, and the libraries relative to bench/.
  read -r -a words <<< "$(< "$made/link.txt")"
  for word in "${words[@]}"; do
    case $word in
      CMakeFiles/vpk_bench.dir/vpk_bench.cpp.o) link+=("$object") ;;
      vpk_bench) link+=("$2") ;;
      *) link+=("$word") ;;
    esac
  done
  (cd "$BASELINE/bench" && "${link[0]}" "${compile[@]}" -o "$object" -c "$root/bench/$1.cpp" && "${link[@]}")
}
