#!/usr/bin/env bash
# Cross-builds the Windows executables on this Debian machine: installs the MinGW-w64 compilers
# and Wine when missing, builds (or reuses) the static Windows libraries in a cache folder
# outside the clone, then builds quendra-artifacts-uploader.exe, qtm-emulator.exe and the
# test programs, all statically linked.
# Usage: scripts/build-windows.sh [build-dir]   (default: build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."

QA_EXTRA_PACKAGES="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 dpkg-dev googletest" \
  bash scripts/install-deps.sh
build=${1:-build-windows}
jobs=$(nproc 2>/dev/null || echo 2)

deps=$(bash scripts/windows-deps.sh | tail -1)
[ -f "$deps/.complete" ] || { echo "build-windows: the Windows libraries are missing" >&2; exit 1; }

# Configuring lists the tests of each test program by running it under Wine: a private Wine
# folder, and a wineserver kept running meanwhile (a cold one costs seconds on every start).
# scripts/test-windows.sh runs its own and says so through QA_WINESERVER_RUNNING.
export WINEPREFIX=${WINEPREFIX:-$PWD/$build/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}  # no .NET or browser set-up
if [ -z "${QA_WINESERVER_RUNNING:-}" ]; then
  bash scripts/wine-server.sh start
  trap 'bash scripts/wine-server.sh stop' EXIT
fi

cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DQA_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
echo "build-windows: $build/bin/quendra-artifacts-uploader.exe, $build/bin/qtm-emulator.exe, $build/tests/*.exe"
