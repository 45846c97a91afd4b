#!/usr/bin/env bash
# The demo's job with the Windows program: builds the Linux and the Windows executables, starts
# the local emulator (natively), then uploads the same two sample artifacts, kept in a folder
# with a non-ASCII name, once with the Linux program and once with the .exe under Wine, each from
# its own copy of the same state file. Shows the .exe's log and saved state, and compares the two
# saved state files byte for byte. Exits 0 when both runs succeeded and saved the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

build=${BUILD_DIR:-build}
wbuild=${WINDOWS_BUILD_DIR:-build-windows}
bash scripts/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target quendra-artifacts-uploader qtm-emulator
bash scripts/build-windows.sh "$wbuild"

export WINEPREFIX=${WINEPREFIX:-$PWD/$wbuild/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exe=$repo/$wbuild/bin/quendra-artifacts-uploader.exe

work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-demo-windows.XXXXXX")
mkdir -p "$work/Ärger" "$work/store"
echo "== working in $work"
head -c $((3 * 1024 * 1024 + 517)) /dev/urandom >"$work/Ärger/sast-capture.zip"
head -c $((1024 * 1024)) /dev/urandom >"$work/Ärger/sca-signature.zip"

source scripts/demo-emulator.sh
start_demo_emulator "$build/bin/qtm-emulator" "$work"

# The artifact paths are relative to the folder the program starts in, with `/`, which both
# platforms take, so that the two saved files can be compared byte for byte.
state() {
  cat <<JSON
{
  "data": {
    "quendra": {
      "serverUrl": "http://127.0.0.1:$port",
      "accessToken": "$token",
      "test": {
        "SAST": { "tests": { "sast": { "id": "demo-sast-1", "artifacts": { "path": "Ärger/sast-capture.zip" } } } },
        "sca": { "tests": { "scaSignature": { "id": "demo-sca-1", "artifacts": { "path": "Ärger/sca-signature.zip" } } } }
      }
    },
    "tolvane": { "id": "tolvane-demo", "completed": true },
    "oxbrin": { "id": "oxbrin-demo", "completed": true, "signature": { "completed": true } },
    "tarnel": { "log": { "newlog": true } }
  },
  "stages": ["upload"]
}
JSON
}
mkdir -p "$work/Ärger/linux" "$work/Ärger/windows"
state >"$work/Ärger/linux/state.json"
state >"$work/Ärger/windows/state.json"

set +e
(cd "$work" && "$repo/$build/bin/quendra-artifacts-uploader" "Ärger/linux/state.json") \
  >"$work/linux.log" 2>&1
linux_status=$?
echo "== the Linux program exited with $linux_status"
windows_state="Z:$(echo "$work/Ärger/windows/state.json" | tr / '\\')"
echo "== running under Wine: quendra-artifacts-uploader.exe $windows_state"
(cd "$work" && /usr/lib/wine/wine64 "$exe" "$windows_state") </dev/null >"$work/windows.log" 2>&1
windows_status=$?
set -e
cat "$work/windows.log"
echo "== the Windows program exited with $windows_status"
echo "== its saved state file:"
cat "$work/Ärger/windows/state.json"
if cmp -s "$work/Ärger/linux/state.json" "$work/Ärger/windows/state.json"; then
  echo "== the two saved state files are byte-identical ($(wc -c <"$work/Ärger/windows/state.json") bytes)"
  same=0
else
  echo "== the saved state files differ:"
  diff "$work/Ärger/linux/state.json" "$work/Ärger/windows/state.json" || true
  same=1
fi
if grep -q $'\r' "$work/windows.log" "$work/Ärger/windows/state.json"; then
  echo "== a carriage return in the Windows program's output" >&2
  same=1
fi
echo "== stored artifacts:"
(cd "$work/store" && for f in *; do [ -f "$f" ] && printf '%s  %s bytes  md5 %s\n' "$f" "$(stat -c %s "$f")" "$(md5sum "$f" | cut -d' ' -f1)"; done)
[ "$linux_status" -eq 0 ] && [ "$windows_status" -eq 0 ] && [ "$same" -eq 0 ]
