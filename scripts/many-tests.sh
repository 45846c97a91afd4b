#!/bin/bash
# Runs the built program on N sast tests at once against the local emulator and prints what
# came of it: the time of the whole run, or, with a signal, the time from the signal to the
# program's end and what the emulator received.
#
#   bash scripts/many-tests.sh 200 1024               # 200 tests of 1 MiB each
#   bash scripts/many-tests.sh 200 8192 TERM 4.0      # SIGTERM 4 s after the start
#
# Every test is "queued" at its first read and "waiting for capture" from the second on, so a
# single test takes about one poll interval (3 s) plus its upload. Needs a build in build/.
set -uo pipefail
cd "$(dirname "$0")/.."

tests=${1:?tests} kib=${2:?size in KiB} signal=${3:-} delay=${4:-1}
bin=$PWD/build/bin
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

echo '{"defaultTest": {"states": ["queued", "waiting for capture"]}}' > "$dir/scenario.json"
"$bin/qtm-emulator" --scenario "$dir/scenario.json" --port-file "$dir/port" --quiet \
  --store-dir "$dir/store" > /dev/null 2>&1 &
emulator=$!
trap 'kill $emulator 2>/dev/null; wait $emulator 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
port=$(cat "$dir/port")

python3 - "$dir" "$tests" "$kib" "$port" <<'EOF'
import json, os, sys
d, n, kib, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
tests = {}
for i in range(n):
    path = f"{d}/a{i}.zip"
    with open(path, "wb") as f:
        f.write(os.urandom(kib * 1024))
    tests[f"scan{i}"] = {"id": f"t-{i}", "artifacts": {"path": path}}
state = {"data": {"quendra": {"serverUrl": f"http://127.0.0.1:{port}", "accessToken": "tok",
                              "test": {"sast": {"tests": tests}}},
                  "tolvane": {"id": "tool", "completed": True}},
         "stages": ["upload"]}
json.dump(state, open(f"{d}/state.json", "w"))
EOF

start=$(date +%s.%N)
NO_PROXY=127.0.0.1 no_proxy=127.0.0.1 "$bin/quendra-artifacts-uploader" "$dir/state.json" \
  > "$dir/log.txt" 2>&1 &
program=$!
if [ -n "$signal" ]; then
  sleep "$delay"
  start=$(date +%s.%N)
  kill "-$signal" "$program"
fi
wait "$program"
code=$?
took=$(echo "$(date +%s.%N) - $start" | bc)
curl -s --noproxy 127.0.0.1 "http://127.0.0.1:$port/_emulator/received" > "$dir/received.json"

python3 - "$dir" "$code" "$took" "$signal" <<'EOF'
import json, sys
d, code, took, signal = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
received = json.load(open(f"{d}/received.json"))["received"]
actions = [r["body"]["action"] for r in received if r.get("method") == "PATCH" and "body" in r]
tests = json.load(open(f"{d}/state.json"))["data"]["quendra"]["test"]["sast"]["tests"]
uploaded = sum(1 for t in tests.values() if t["artifacts"].get("uploadSuccessful"))
errors = sum(1 for line in open(f"{d}/log.txt") if line.startswith("error"))
what = f"from SIG{signal} to the end" if signal else "whole run"
print(f"tests={len(tests)} exit={code} {what}={took:.2f}s uploadSuccessful={uploaded} "
      f"resume={actions.count('resume')} failed={actions.count('failed')} error_lines={errors}")
EOF
