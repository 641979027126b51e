#!/usr/bin/env bash
# The checks of `make test` after the build: ctest, and beside it the clang
# build of the fuzz targets (which carries clang's thread-safety analysis),
# a short run of every fuzzer and the analysis of the files that build
# leaves out. The two halves share the machine: ctest waits on processes and
# sockets much of the time, the clang build is pure computation.
#
#   scripts/run-tests.sh <test build dir> <fuzz build dir> <fuzz seconds> <jobs>
#
# The fuzz build dir is the one `make fuzz-build` makes.
set -uo pipefail
test_dir=${1:?usage: run-tests.sh <test build> <fuzz build> <fuzz seconds> <jobs>}
fuzz_dir=${2:?}
seconds=${3:?}
jobs=${4:?}
root=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp "${TMPDIR:-/tmp}/dovrane-clang-checks.XXXXXX")
trap 'rm -f "$log"' EXIT

(
  set -e
  make -C "$root" --no-print-directory fuzz-build JOBS="$jobs"
  "$root/scripts/check-threads.sh" "$test_dir" "$fuzz_dir"
  FUZZ_PARALLEL=$jobs "$root/scripts/run-fuzzers.sh" "$fuzz_dir" "$seconds"
) >"$log" 2>&1 &
clang_pid=$!

(cd "$test_dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")
ctest_status=$?

wait "$clang_pid"
clang_status=$?
echo "--- clang build, thread-safety analysis, fuzzers"
grep -v '^\[[0-9]*/[0-9]*\] ' "$log"
if [ "$clang_status" -ne 0 ]; then echo "clang build, thread-safety analysis or fuzzers failed" >&2; fi
[ "$ctest_status" -eq 0 ] && [ "$clang_status" -eq 0 ]
