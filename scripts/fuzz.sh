#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (every library with coverage, ASan and UBSan, in
# build-fuzz) and runs each target for a bounded time over its seed corpus in
# fuzz/corpus/<target>. What a run learns goes to build-fuzz/corpus, never into the repository;
# an input that crashes a target is kept in build-fuzz/crashes/ and fails the script.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]   (default: 20 seconds, every target)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
seconds=${1:-20}
shift || true
build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)

# Line tables (-g1) are all a crash report needs for file:line, and build quicker than full
# debug information.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DQA_FUZZ=ON -DQA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
mkdir -p "$build/crashes"
failed=()
for name in "${targets[@]}"; do
  mkdir -p "$build/corpus/$name"
  echo "=== fuzz: $name for ${seconds}s"
  if ! "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/crashes/$name-" \
      "$build/corpus/$name" "fuzz/corpus/$name" >"$build/$name.log" 2>&1; then
    failed+=("$name")
    tail -n 40 "$build/$name.log"
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/$name.log" | tail -n 2 || true
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: crashes in ${failed[*]}; inputs in $build/crashes/" >&2
  exit 1
fi
echo "fuzz: no crash in ${#targets[@]} targets"
