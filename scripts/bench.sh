#!/usr/bin/env bash
# Times the uploader beside the tools it stands in for: the digest against `openssl dgst -md5`,
# the PUT against `curl -T`, the whole program against `openssl dgst -md5 && curl -T`, over
# HTTP/1.1 and over HTTPS with HTTP/2, for one test and for sixteen, and the digest hidden
# behind the wait for a test. Ours and the reference alternate run by run, after a warm-up.
#
#   bash scripts/bench.sh [--runs N] [--quick]
#   taskset -c 2,3 bash scripts/bench.sh     # pinned to two cores, servers included
#
# --runs N   timed runs of each side per figure (default 5)
# --quick    64 MiB only, 3 runs: a check that the bench works, not figures to quote
# --only RE  only the figures whose key matches the extended regular expression RE (keys:
#            digest, upload-h1, upload-h2, whole-h1, whole-h2, sixteen, ready-second)
#
# Everything runs on 127.0.0.1: the emulator of the test manager (tools/emulator), a sink that
# throws request bodies away for HTTP/1.1 (qa-bench sink), and nghttpd with a private CA
# (trusted through SSL_CERT_FILE, and --cacert for curl, whose tool does not read it) for
# HTTPS + HTTP/2. The files live in
# a temporary folder that is removed at the end, with every process the bench started.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
runs=5
sizes=(64 1024)
only="."
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --quick) runs=3; sizes=(64); shift ;;
    --only) only="$2"; shift 2 ;;
    *) echo "usage: bench.sh [--runs N] [--quick] [--only RE]" >&2; exit 2 ;;
  esac
done

QA_EXTRA_PACKAGES="curl time ${QA_EXTRA_PACKAGES:-}" bash "$root/scripts/install-deps.sh" >/dev/null
if [ ! -x "$build/bin/qa-bench" ] || [ ! -x "$build/bin/quendra-artifacts-uploader" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j4 --target quendra-artifacts-uploader qtm-emulator qa-bench >/dev/null

program="$build/bin/quendra-artifacts-uploader"
emulator="$build/bin/qtm-emulator"
qabench="$build/bin/qa-bench"

work="$(mktemp -d "${TMPDIR:-/tmp}/qa-bench-XXXXXX")"
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() { echo "bench: $*" >&2; exit 1; }

wait_for_file() {
  for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.05; done
  fail "$2 did not start"
}

# ---- the files ------------------------------------------------------------------------------
echo "bench: making the files in $work" >&2
for mib in "${sizes[@]}"; do
  head -c "$((mib << 20))" /dev/urandom >"$work/a$mib.bin"
done
for i in $(seq 0 15); do
  head -c $((64 << 20)) /dev/urandom >"$work/s$i.bin"
done
warm_cache() { cat "$work"/*.bin >/dev/null; }
warm_cache

# ---- the servers ----------------------------------------------------------------------------
"$qabench" sink --port-file "$work/sink.port" >/dev/null &
pids+=($!)
wait_for_file "$work/sink.port" "the HTTP/1.1 sink"
sink_url="http://127.0.0.1:$(cat "$work/sink.port")/storage/artifact?X-Credential=bench&X-Signature=0"

tls="$work/tls"
mkdir -p "$tls/htdocs/storage"
: >"$tls/htdocs/storage/artifact"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 \
  -subj "/CN=qa-bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tls/server.key" -out "$tls/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -out "$tls/server.pem" -days 2 -extfile "$tls/ext" 2>/dev/null
h2_port=""
for _ in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 30000))
  # 16 MiB flow-control windows: with nghttpd's 64 KiB default the sink's window updates, not
  # the client, would bound every HTTP/2 upload (256 MiB took 3.3 s instead of 0.9 s).
  nghttpd -w 24 -W 24 -d "$tls/htdocs" "$port" "$tls/server.key" "$tls/server.pem" >/dev/null 2>&1 &
  pid=$!
  sleep 0.3
  if kill -0 "$pid" 2>/dev/null &&
    curl -sS -f --cacert "$tls/ca.pem" --http2 -o /dev/null "https://127.0.0.1:$port/storage/artifact"; then
    pids+=("$pid")
    h2_port="$port"
    break
  fi
  kill "$pid" 2>/dev/null || true
done
[ -n "$h2_port" ] || fail "nghttpd did not start"
h2_url="https://127.0.0.1:$h2_port/storage/artifact?X-Credential=bench&X-Signature=0"
export SSL_CERT_FILE="$tls/ca.pem"

# An emulator whose signed URLs point at `$2`; with `$3` its tests are ready at the second read.
# Its request lines go, time-stamped, to $work/$1.log.
start_emulator() {
  local name="$1" url="$2" states='["waiting for capture"]'
  [ "${3:-}" = second ] && states='["queued", "waiting for capture"]'
  printf '{"defaultTest": {"states": %s, "artifactAnswers": [{"signedUrl": "%s"}]}}\n' \
    "$states" "$url" >"$work/$name.scenario.json"
  mkfifo "$work/$name.fifo"
  (while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done <"$work/$name.fifo" >"$work/$name.log") &
  pids+=($!)
  "$emulator" --scenario "$work/$name.scenario.json" --port-file "$work/$name.port" \
    >/dev/null 2>"$work/$name.fifo" &
  pids+=($!)
  wait_for_file "$work/$name.port" "the emulator $name"
}
start_emulator tm-h1 "$sink_url"
start_emulator tm-h2 "$h2_url"
start_emulator tm-ready "$sink_url" second

# A state file of tests `$3...` (id=path pairs) against the emulator `$2`, written to `$1`.
write_state() {
  local file="$1" tm="$2"; shift 2
  local tests="" sep="" n=0
  for pair in "$@"; do
    n=$((n + 1))
    tests+="$sep\"scan$n\": {\"id\": \"${pair%%=*}\", \"artifacts\": {\"path\": \"${pair#*=}\"}}"
    sep=", "
  done
  printf '{"data": {"quendra": {"serverUrl": "http://127.0.0.1:%s", "accessToken": "tok-bench",
  "test": {"sast": {"tests": {%s}}}}, "tolvane": {"id": "bench-tool", "completed": true}},
  "stages": ["upload"]}\n' "$(cat "$work/$tm.port")" "$tests" >"$file"
}

# ---- timing ---------------------------------------------------------------------------------
# timed KEY CMD...: runs CMD once; appends its wall time (s) to $work/KEY.t and the peak resident
# memory of the process it names (its own high-water mark, KiB) to $work/KEY.m.
timed() {
  local key="$1"; shift
  local t0 t1
  t0=$EPOCHREALTIME
  if ! /usr/bin/time -f %M -o "$work/last.rss" "$@" >/dev/null 2>"$work/last.err"; then
    cat "$work/last.err" >&2
    fail "$key failed: $*"
  fi
  t1=$EPOCHREALTIME
  echo "$t0 $t1" | awk '{printf "%.4f\n", $2 - $1}' >>"$work/$key.t"
  tail -n 1 "$work/last.rss" >>"$work/$key.m"
  echo "$t1" >"$work/last.end"
}

# figure KEY OURS-FUNCTION REFERENCE-FUNCTION: a warm-up of each, then $runs timed runs of each,
# their order swapped every run.
figure() {
  local key="$1" ours="$2" ref="$3"
  grep -Eq -- "$only" <<<"$key" || return 0
  echo "bench: $key" >&2
  "$ours" "$key.warm"; "$ref" "$key.warm"
  for i in $(seq "$runs"); do
    if [ $((i % 2)) -eq 1 ]; then "$ours" "$key.ours"; "$ref" "$key.ref"
    else "$ref" "$key.ref"; "$ours" "$key.ours"; fi
  done
}

# ---- the figures ----------------------------------------------------------------------------
for mib in "${sizes[@]}"; do
  f="$work/a$mib.bin"
  eval "ours_md5_$mib() { timed \"\$1\" \"$qabench\" md5 \"$f\"; }"
  eval "ref_md5_$mib() { timed \"\$1\" openssl dgst -md5 \"$f\"; }"
  figure "digest.$mib" "ours_md5_$mib" "ref_md5_$mib"

  eval "ours_put1_$mib() { timed \"\$1\" \"$qabench\" put \"$sink_url\" \"$f\"; }"
  eval "ref_put1_$mib() { timed \"\$1\" curl -sS -f -o /dev/null -T \"$f\" \"$sink_url\"; }"
  figure "upload-h1.$mib" "ours_put1_$mib" "ref_put1_$mib"

  eval "ours_put2_$mib() { timed \"\$1\" \"$qabench\" put \"$h2_url\" \"$f\"; }"
  eval "ref_put2_$mib() { timed \"\$1\" curl -sS -f --http2 --cacert \"$tls/ca.pem\" -o /dev/null -T \"$f\" \"$h2_url\"; }"
  figure "upload-h2.$mib" "ours_put2_$mib" "ref_put2_$mib"

  for proto in h1 h2; do
    url="$sink_url"; curlopts=""
    [ "$proto" = h2 ] && url="$h2_url" && curlopts="--http2 --cacert $tls/ca.pem"
    write_state "$work/state-$proto-$mib.template" "tm-$proto" "whole-$proto-$mib=$f"
    eval "ours_whole_${proto}_$mib() {
      cp \"$work/state-$proto-$mib.template\" \"$work/state.json\"
      timed \"\$1\" \"$program\" \"$work/state.json\"
    }"
    eval "ref_whole_${proto}_$mib() {
      timed \"\$1\" sh -c 'openssl dgst -md5 \"\$0\" && curl -sS -f $curlopts -o /dev/null -T \"\$0\" \"\$1\"' \"$f\" \"$url\"
    }"
    figure "whole-$proto.$mib" "ours_whole_${proto}_$mib" "ref_whole_${proto}_$mib"
  done
done

sixteen=()
for i in $(seq 0 15); do sixteen+=("sixteen-$i=$work/s$i.bin"); done
write_state "$work/state-sixteen.template" tm-h1 "${sixteen[@]}"
ours_sixteen() {
  cp "$work/state-sixteen.template" "$work/state.json"
  timed "$1" "$program" "$work/state.json"
}
ref_sixteen() {
  timed "$1" sh -c 'for f in "$@"; do (openssl dgst -md5 "$f" && curl -sS -f -o /dev/null -T "$f" "$0") & done; wait' \
    "$sink_url" "$work"/s*.bin
}
figure "sixteen.64" ours_sixteen ref_sixteen

# The digest hidden behind the wait: the test is ready at its second read, three seconds in.
# Ours: from the ready answer (the emulator's second state read of the run) to the exit. The
# reference: the whole run of the same test ready at its first read (digest, then upload).
big="${sizes[${#sizes[@]} - 1]}"
ready_run=0
ours_ready() {
  ready_run=$((ready_run + 1))
  write_state "$work/state.json" tm-ready "ready-$ready_run=$work/a$big.bin"
  local before
  before=$(wc -l <"$work/tm-ready.log")
  timed "$1.whole" "$program" "$work/state.json"
  sleep 0.05  # the last request lines reach the log
  local ready
  ready=$(tail -n +"$((before + 1))" "$work/tm-ready.log" | grep ' GET /api/test-manager/tests' |
    sed -n 2p | cut -d' ' -f1)
  [ -n "$ready" ] || fail "no second state read in the emulator's log"
  echo "$ready $(cat "$work/last.end")" | awk '{printf "%.4f\n", $2 - $1}' >>"$work/$1.t"
}
ref_ready() {
  cp "$work/state-h1-$big.template" "$work/state.json"
  timed "$1" "$program" "$work/state.json"
}
figure "ready-second.$big" ours_ready ref_ready

# ---- the table ------------------------------------------------------------------------------
# stats FILE: "median min max" of the numbers in FILE.
stats() {
  sort -g "$1" | awk '{v[NR] = $1} END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s %s %s\n", m, v[1], v[NR]}'
}
row() {
  local label="$1" key="$2" ref_label="$3" target="$4"
  [ -s "$work/$key.ours.t" ] || return 0
  read -r om omin omax < <(stats "$work/$key.ours.t")
  read -r rm rmin rmax < <(stats "$work/$key.ref.t")
  printf '| %s | %.3f s (%.3f–%.3f) | %s: %.3f s (%.3f–%.3f) | %.2f | %s |\n' \
    "$label" "$om" "$omin" "$omax" "$ref_label" "$rm" "$rmin" "$rmax" \
    "$(awk -v a="$om" -v b="$rm" 'BEGIN {print a / b}')" "$target"
}
mib_label() { [ "$1" -ge 1024 ] && echo "$(($1 / 1024)) GiB" || echo "$1 MiB"; }
peak() {
  if [ -s "$work/$1.m" ]; then stats "$work/$1.m" | awk '{printf "%.1f MiB", $1 / 1024}'; else echo "–"; fi
}

affinity=$(taskset -pc $$ 2>/dev/null | sed 's/.*: //' || echo "?")
echo
echo "Machine: $(nproc) cores available to the bench (CPU list $affinity) of $(getconf _NPROCESSORS_ONLN) online;" \
  "$(uname -sr); page cache warm (every file read once before the timed runs);"
echo "medians of $runs runs after one warm-up, ours and the reference alternating; seconds of wall time."
echo
echo "| figure | ours: median (min–max) | reference: median (min–max) | ratio | target |"
echo "|---|---|---|---|---|"
for mib in "${sizes[@]}"; do
  size=$(mib_label "$mib")
  row "digest, $size" "digest.$mib" '`openssl dgst -md5`' "≤ 1.00"
  row "upload HTTP/1.1, $size" "upload-h1.$mib" '`curl -T`' "$([ "$mib" -ge 1024 ] && echo "≤ 0.95" || echo "")"
  row "upload HTTPS + HTTP/2, $size" "upload-h2.$mib" '`curl --http2 -T`' ""
  row "whole program HTTP/1.1, $size" "whole-h1.$mib" '`openssl dgst -md5 && curl -T`' \
    "$([ "$mib" -ge 1024 ] && echo "≤ 0.88" || echo "")"
  row "whole program HTTPS + HTTP/2, $size" "whole-h2.$mib" '`openssl dgst -md5 && curl --http2 -T`' \
    "$([ "$mib" -ge 1024 ] && echo "≤ 1.00" || echo "")"
done
row "sixteen tests × 64 MiB, HTTP/1.1" "sixteen.64" "sixteen such pipelines in parallel" "≤ 1.00"
row "ready at the second read, $(mib_label "$big"): ready answer to exit" "ready-second.$big" \
  "whole run, ready at the first read" "≤ 0.55"
echo
echo "| peak resident memory (the process's own high-water mark) | ours | \`curl -T\` |"
echo "|---|---|---|"
for mib in "${sizes[@]}"; do
  echo "| one test, $(mib_label "$mib"), HTTP/1.1 | $(peak "whole-h1.$mib.ours") | $(peak "upload-h1.$mib.ref") |"
done
echo "| one test, $(mib_label "$big"), HTTPS + HTTP/2 | $(peak "whole-h2.$big.ours") | $(peak "upload-h2.$big.ref") |"
echo "| sixteen tests × 64 MiB | $(peak "sixteen.64.ours") | one of the sixteen curls: $(peak "upload-h1.64.ref") |"
