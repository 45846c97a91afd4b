#!/usr/bin/env bash
# Starts a Windows test program under Wine for ctest and for the test listing at build time.
# The program's output goes to files, then to our own streams: processes that Wine starts in
# the background (its services, when a prefix or server comes up) inherit the program's
# standard streams, and a pipe they hold open would keep the caller waiting after the program
# has ended. A listing whose Wine start still hangs is tried again; a test run that hangs is left
# to ctest's own time-out.
# Usage: wine-run.sh <wine> <program.exe> [args...]
wine=$1
shift
listing=
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && listing=1
done
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
attempts=1 limit=()
if [ -n "$listing" ]; then
  attempts=3 limit=(timeout 35)
fi
for ((attempt = 1; attempt <= attempts; attempt++)); do
  "${limit[@]}" "$wine" "$@" </dev/null >"$out" 2>"$err"
  rc=$?
  [ "$rc" -ne 124 ] || [ -z "$listing" ] && break
  echo "wine-run: listing of $1 hung (attempt $attempt), starting it again" >&2
done
cat "$out"
cat "$err" >&2
exit "$rc"
