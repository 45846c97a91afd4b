#!/usr/bin/env bash
# Opt-in: builds and runs the whole test suite under AddressSanitizer+UndefinedBehaviorSanitizer
# and, separately, under ThreadSanitizer. Takes several minutes.
# Usage: scripts/test-sanitizers.sh [address|thread]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)
for kind in "${kinds[@]}"; do
  build="build-$kind"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQA_SANITIZE="$kind"
  cmake --build "$build" -j "$jobs"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900
done
