#!/usr/bin/env bash
# One line of figures per fuzz campaign run by fuzz/run.sh: runs, executions per second,
# coverage (cov: edges, ft: features), corpus size and the number of findings kept.
# Usage: fuzz/summary.sh NAME [NAME ...]   (HFN_FUZZ_BUILD as for run.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${HFN_FUZZ_BUILD:-build-fuzz}
names=("$@")
status=0
for name in "${names[@]}"; do
  log="$build/fuzz-campaign-$name.log"
  [ -f "$log" ] || { echo "$name: no log"; status=1; continue; }
  runs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  speed=$(grep -ao 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  last=$(grep -aE '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || echo "?")
  features=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*' || echo "?")
  corpusSize=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' <<<"$last" | cut -d' ' -f2 || echo "?")
  findings=$(find "$build/fuzz-findings/$name" -type f | wc -l)
  printf '%-10s runs %-11s exec/s %-7s cov %-6s ft %-7s corpus %-12s findings %s\n' \
    "$name" "$runs" "$speed" "$cov" "$features" "$corpusSize" "$findings"
  ((findings == 0)) || status=1
done
exit "$status"
