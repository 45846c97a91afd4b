#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer+UndefinedBehaviorSanitizer and,
# separately, under ThreadSanitizer; a stage of .ci/run. About 25 minutes on two cores, most of
# it building.
# Usage: scripts/test-sanitizers.sh [address|thread]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)
for kind in "${kinds[@]}"; do
  build="build-$kind"
  # Line tables are all a report needs for file:line, and keep the builds small and quick.
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQA_SANITIZE="$kind" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DCMAKE_C_FLAGS_DEBUG="-O0 -g1"
  cmake --build "$build" -j "$jobs"
  # Left out under both sanitizers, by name: the kill -9 during the save must land inside a write
  # of a few milliseconds, which the program, many times slower when instrumented, does not
  # offer on a loaded machine (0 of 5 trials under TSan, and once under ASan on two cores). It
  # has no memory or thread behaviour of its own to check, and runs in the main suite.
  exclude=(-E '^StateFileEndToEndTest\.KillDuringTheSaveLeavesTheOldOrTheNewFile_POSIXOnly$')
  # Thread leaks are not reported: a second cancel signal ends the program at once by design,
  # with its threads still there; races and deadlocks are what this run is for.
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0 suppressions=$PWD/scripts/tsan.supp" \
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 "${exclude[@]}"
done
