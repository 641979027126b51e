#!/usr/bin/env bash
# Runs the fuzz targets built in <build dir> for a fixed time each, starting
# from the seed corpus in tests/fuzz/corpus/<name>/, and prints for each one
# the executions and the CPU time it ran without a finding.
#
#   scripts/run-fuzzers.sh <build dir> [seconds] [name...]
#
# Only targets whose source is in tests/fuzz/ are run (a binary left behind
# by a removed target is not), all of them unless names are given.
# FUZZ_MERGE=1 adds to the seed corpus the inputs of the run that reach
# edges the seeds do not (libFuzzer's -merge=1), which keeps it small.
# A finding fails the script with the target's report; the input that caused
# it is kept in <build dir>/fuzz-findings/. FUZZ_PARALLEL=N runs N targets at
# once.
set -euo pipefail
dir=$(cd "$1" && pwd)
seconds=${2:-10}
shift $(($# < 2 ? $# : 2))
root=$(cd "$(dirname "$0")/.." && pwd)
findings=$dir/fuzz-findings

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/*.cpp; do
    n=$(basename "$src" .cpp)
    names+=("$n")
  done
fi

TIMEFORMAT='%U %S'
for name in "${names[@]}"; do
  [ -x "$dir/fuzz_$name" ] || { echo "no fuzz target $dir/fuzz_$name (build with make fuzz)" >&2; exit 1; }
  [ -d "$root/tests/fuzz/corpus/$name" ] ||
    { echo "fuzz target $name has no seed corpus in $root/tests/fuzz/corpus/$name" >&2; exit 1; }
done
mkdir -p "$findings"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# One target: its line of the table in $results/<name>, or its report in
# $results/<name>.finding.
run_one() {
  local name=$1 bin=$dir/fuzz_$1 seeds=$root/tests/fuzz/corpus/$1 work log cpu runs
  work=$(mktemp -d)
  log=$work.log
  # The CPU time of the fuzzer process (user + system), from bash's `time`.
  if ! cpu=$( { time "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=25 \
                   -print_final_stats=1 -artifact_prefix="$findings/$name-" \
                   "$work" "$seeds" >"$log" 2>&1; } 2>&1 ); then
    { echo "fuzz $name: FINDING (inputs in $findings/)"; tail -60 "$log"; } >"$results/$name.finding"
    rm -rf "$work" "$log"
    return 1
  fi
  cpu=$(awk '{printf "%.1f", $1 + $2}' <<<"$cpu")
  runs=$(awk '/stat::number_of_executed_units:/ {print $2}' "$log")
  if [ "${FUZZ_MERGE:-0}" = 1 ]; then
    # The seeds stay; of the run's inputs, only those that reach edges the
    # seeds do not are added (named by their content's hash). Hit counts
    # are left out of the comparison: counted, they would add hundreds of
    # near-copies. Inputs over 2 KB are not kept, so that the corpora stay
    # small in the repository.
    find "$work" -type f -size +2048c -delete
    "$bin" -merge=1 -use_counters=0 "$seeds" "$work" >>"$log" 2>&1
  fi
  printf '%-16s %12s %10s %8s\n' "$name" "$runs" "$cpu" "$(find "$seeds" -type f | wc -l)" >"$results/$name"
  rm -rf "$work" "$log"
}

# FUZZ_PARALLEL targets run at once (one by default); each is one process.
parallel=${FUZZ_PARALLEL:-1}
status=0
running=0
for name in "${names[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done

printf '%-16s %12s %10s %8s\n' target executions cpu_s corpus
total_runs=0
total_cpu=0
for name in "${names[@]}"; do
  if [ -f "$results/$name.finding" ]; then
    cat "$results/$name.finding" >&2
    continue
  fi
  cat "$results/$name"
  read -r _ runs cpu _ <"$results/$name"
  total_runs=$((total_runs + runs))
  total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN {printf "%.1f", a + b}')
done
printf '%-16s %12s %10s\n' total "$total_runs" "$total_cpu"
exit $status
