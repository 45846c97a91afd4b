#!/usr/bin/env bash
# Runs nghttpd (nghttp2's HTTP/2-only server, a Linux program) for the HTTP/2 tests of the
# Windows suite. Wine does start a Linux program from a Windows one, but hands back no process
# (no handle, no id, its output not redirected), so a test under Wine could neither see it
# listen nor stop it; the server runs here instead, for the whole suite. It serves <dir>/htdocs
# over TLS on 127.0.0.1 with a self-signed certificate for 127.0.0.1 and echoes the body of a
# POST or PUT back; the tests write the files they fetch into <dir>/htdocs.
#
# "start" prints the variables that name it to the tests, for eval:
#   QA_NGHTTPD_URL (https://127.0.0.1:<port>), QA_NGHTTPD_CA (the certificate to trust) and
#   QA_NGHTTPD_HTDOCS, the paths in Windows form (Wine's drive Z: is the Linux root).
# Usage: scripts/nghttpd-server.sh start|stop <dir>
set -euo pipefail
action=${1:-}
dir=${2:-}
[ -n "$dir" ] || { echo "usage: $0 start|stop <dir>" >&2; exit 2; }

stop() {
  local pid
  pid=$(cat "$dir/nghttpd.pid" 2>/dev/null) || return 0
  rm -f "$dir/nghttpd.pid"
  # Only the nghttpd started here: the id is checked against its program before it is ended.
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$program")" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

windows_path() {
  local p
  p=$(readlink -f "$1")
  printf 'Z:%s' "${p//\//\\}"
}

program=$(PATH=$PATH:/usr/sbin command -v nghttpd || true)
[ -n "$program" ] || { echo "nghttpd-server: nghttpd is not installed (Debian package nghttp2-server)" >&2; exit 1; }

case "$action" in
  start)
    stop  # one left behind by a run that was killed
    mkdir -p "$dir/htdocs"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
      -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
      -keyout "$dir/server.key" -out "$dir/server.crt" 2>"$dir/openssl.log" ||
      { cat "$dir/openssl.log" >&2; exit 1; }
    # A free port: nghttpd ends at once when its port is taken, then another one is tried.
    for _ in $(seq 20); do
      port=$((20000 + RANDOM % 40000))
      "$program" --address=127.0.0.1 --htdocs="$dir/htdocs" --echo-upload "$port" \
        "$dir/server.key" "$dir/server.crt" </dev/null >"$dir/nghttpd.log" 2>&1 &
      pid=$!
      echo "$pid" >"$dir/nghttpd.pid"
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        if openssl s_client -connect "127.0.0.1:$port" -alpn h2 -CAfile "$dir/server.crt" \
          -verify_return_error </dev/null 2>/dev/null | grep -q '^ALPN protocol: h2'; then
          printf 'export QA_NGHTTPD_URL=%q\n' "https://127.0.0.1:$port"
          printf 'export QA_NGHTTPD_CA=%q\n' "$(windows_path "$dir/server.crt")"
          printf 'export QA_NGHTTPD_HTDOCS=%q\n' "$(windows_path "$dir/htdocs")"
          exit 0
        fi
        sleep 0.1
      done
      stop
    done
    echo "nghttpd-server: nghttpd did not start listening on 127.0.0.1:" >&2
    cat "$dir/nghttpd.log" >&2
    exit 1
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
