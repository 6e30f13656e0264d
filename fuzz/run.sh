#!/usr/bin/env bash
# A fuzz campaign: every target (or the ones named) for SECONDS each, at lowest priority and
# at most HFN_FUZZ_PARALLEL (default 2) at a time. The corpus grows in
# <build>/fuzz-campaign/<name>/ (started from the seeds), findings land in
# <build>/fuzz-findings/<name>/, and a line of figures per target closes the run.
# Usage: fuzz/run.sh SECONDS [NAME ...]
#   HFN_FUZZ_BUILD (default build-fuzz; built with fuzz/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [NAME ...]}
shift
build=${HFN_FUZZ_BUILD:-build-fuzz}
parallel=${HFN_FUZZ_PARALLEL:-2}
bash fuzz/make_corpus.sh "$build"

names=("$@")
if ((${#names[@]} == 0)); then
  for program in "$build"/fuzz/fuzz_*; do
    [ -x "$program" ] && names+=("${program##*/fuzz_}")
  done
fi

campaign() {
  local name=$1
  local corpus="$build/fuzz-campaign/$name" findings="$build/fuzz-findings/$name"
  mkdir -p "$corpus" "$findings"
  local inputs=("$build/fuzz-corpus/$name")
  [ -d "fuzz/reproducers/$name" ] && inputs+=("fuzz/reproducers/$name")
  nice -n 19 "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "${inputs[@]}" \
    >"$build/fuzz-campaign-$name.log" 2>&1 || true
}

running=0
for name in "${names[@]}"; do
  campaign "$name" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

bash fuzz/summary.sh "${names[@]}"
