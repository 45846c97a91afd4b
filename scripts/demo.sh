#!/usr/bin/env bash
# Runs the main job end to end on this machine: installs what is missing, builds, starts the
# local emulator of the test manager and the storage, uploads two sample artifacts with the real
# program, shows its log, the saved state file and what the emulator received, stops the
# emulator. Exits with the uploader's status.
set -euo pipefail
cd "$(dirname "$0")/.."

# With BIN_DIR set, the demo runs the programs installed there (an install prefix's bin, an
# extracted package's usr/bin) and builds nothing.
if [ -n "${BIN_DIR:-}" ]; then
  bin=$BIN_DIR
else
  bash scripts/install-deps.sh
  build=${BUILD_DIR:-build}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target quendra-artifacts-uploader qtm-emulator
  bin=$build/bin
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-demo.XXXXXX")
mkdir -p "$work/artifacts" "$work/store"
echo "== working in $work"

# Two sample artifacts: what the analysis tools would have captured.
head -c $((3 * 1024 * 1024 + 517)) /dev/urandom >"$work/artifacts/sast-capture.zip"
head -c $((1024 * 1024)) /dev/urandom >"$work/artifacts/sca-signature.zip"

source scripts/demo-emulator.sh
start_demo_emulator "$bin/qtm-emulator" "$work"

cat >"$work/state.json" <<JSON
{
  "data": {
    "quendra": {
      "serverUrl": "http://127.0.0.1:$port",
      "accessToken": "$token",
      "test": {
        "SAST": {
          "tests": {
            "sast": { "id": "demo-sast-1", "artifacts": { "path": "$work/artifacts/sast-capture.zip" } }
          }
        },
        "sca": {
          "tests": {
            "scaSignature": { "id": "demo-sca-1", "artifacts": { "path": "$work/artifacts/sca-signature.zip" } }
          }
        }
      }
    },
    "tolvane": { "id": "tolvane-demo", "completed": true },
    "oxbrin": { "id": "oxbrin-demo", "completed": true, "signature": { "completed": true } },
    "tarnel": { "log": { "newlog": true } }
  },
  "stages": ["upload"]
}
JSON

echo "== running: quendra-artifacts-uploader $work/state.json"
set +e
"$bin/quendra-artifacts-uploader" "$work/state.json" >"$work/uploader.log" 2>&1
status=$?
set -e
cat "$work/uploader.log"
echo "== exit status: $status"
echo "== saved state file ($work/state.json):"
cat "$work/state.json"
echo "== what the emulator received ($work/received.json):"
cat "$work/received.json"
echo
echo "== stored artifacts:"
( cd "$work/store" && for f in *; do [ -f "$f" ] && printf '%s  %s bytes  md5 %s\n' "$f" "$(stat -c %s "$f")" "$(md5sum "$f" | cut -d' ' -f1)"; done )
echo "== sample artifacts:"
( cd "$work/artifacts" && for f in *; do printf '%s  %s bytes  md5 %s\n' "$f" "$(stat -c %s "$f")" "$(md5sum "$f" | cut -d' ' -f1)"; done )
exit "$status"
