#!/usr/bin/env bash
# Opt-in: the tests that wait for real with the program's default timing (the uploader's retry
# waits of 30, 60 and 90 seconds, the poll's ten reads three seconds apart, the 30-second stall
# bound of a request never answered, the upload's five-minute watchdog). Takes about ten minutes. Builds first when needed.
# Usage: scripts/test-slow.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${1:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
for t in "$build"/tests/*_test; do
  "$t" --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Slow*'
done
