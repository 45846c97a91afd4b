#!/usr/bin/env bash
# Starts a Windows test program under Wine for ctest and for the test listing at build time.
# A Wine start now and then hangs before the program runs (seen in about one start in thirty
# while many start at once); a listing that hangs is tried again, so that such a start does not
# fail the build. A test run that hangs is left to ctest's own time-out.
# Usage: wine-run.sh <wine> <program.exe> [args...]
wine=$1
shift
listing=
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && listing=1
done
if [ -z "$listing" ]; then
  exec "$wine" "$@"
fi
for attempt in 1 2 3; do
  timeout 35 "$wine" "$@"
  rc=$?
  [ $rc -ne 124 ] && exit $rc
  echo "wine-run: listing of $1 hung (attempt $attempt), starting it again" >&2
done
exit 124
