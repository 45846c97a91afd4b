#!/usr/bin/env bash
# Builds the Windows executables (scripts/build-windows.sh) and runs the whole test suite under
# Wine: every test program is a Windows .exe, its servers listen on 127.0.0.1, the end-to-end
# tests start the .exe programs. Wine keeps its own folder inside the build folder.
# Usage: scripts/test-windows.sh [build-dir]   (default: build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-windows}
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$build"
export WINEPREFIX=${WINEPREFIX:-$PWD/$build/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# One wineserver for the build (it lists the tests) and the run; without it every program start
# would pay for a cold server.
if command -v /usr/lib/wine/wineserver >/dev/null; then
  bash scripts/wine-server.sh start
  trap 'bash scripts/wine-server.sh stop' EXIT
  export QA_WINESERVER_RUNNING=1
fi

bash scripts/build-windows.sh "$build"
[ -n "${QA_WINESERVER_RUNNING:-}" ] || { bash scripts/wine-server.sh start; trap 'bash scripts/wine-server.sh stop' EXIT; }
# The HTTP/2 tests talk to nghttpd, a Linux program, which runs here beside the suite.
trap 'bash scripts/nghttpd-server.sh stop "$build/nghttpd"; bash scripts/wine-server.sh stop' EXIT
h2=$(bash scripts/nghttpd-server.sh start "$build/nghttpd")
eval "$h2"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
