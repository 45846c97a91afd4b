#!/usr/bin/env bash
# Starts or stops the wineserver of $WINEPREFIX for a run of many Windows programs. A new Wine
# folder is set up first, once, before programs start in parallel; the server then stays up
# between programs (a cold start costs seconds per program) until "stop".
# Usage: scripts/wine-server.sh start|stop
set -euo pipefail
: "${WINEPREFIX:?}"
server=/usr/lib/wine/wineserver
case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
      "$server" -w
    fi
    # A server left running for this folder (an earlier run that was killed) refuses a second
    # one; it serves as well.
    "$server" -p 2>/dev/null || echo "wine-server: a wineserver already runs for $WINEPREFIX; using it" >&2
    ;;
  stop)
    "$server" -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
