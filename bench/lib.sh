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
