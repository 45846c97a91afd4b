# Sourced by the demo scripts: start_demo_emulator <emulator program> <work folder> starts the
# local emulator of the test manager and the storage with a fresh access token, waits until it
# listens, and sets `token`, `port` and `emulator` (its process, stopped when the script exits).
# What it receives goes to <work>/received.json, the stored artifacts to <work>/store.
start_demo_emulator() {
  local program=$1 work=$2
  mkdir -p "$work/store"
  token="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  # The emulator takes only requests that carry this token.
  printf '{"accessToken": "%s", "defaultTest": {}}\n' "$token" >"$work/scenario.json"
  "$program" --scenario "$work/scenario.json" --port-file "$work/port" \
    --record "$work/received.json" --store-dir "$work/store" >"$work/emulator.log" 2>&1 &
  emulator=$!
  trap 'kill "$emulator" 2>/dev/null || true; wait "$emulator" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    kill -0 "$emulator" 2>/dev/null || { cat "$work/emulator.log"; exit 1; }
    sleep 0.05
  done
  port=$(cat "$work/port")
  echo "== emulator listening on http://127.0.0.1:$port"
}
