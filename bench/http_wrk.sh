#!/usr/bin/env bash
# Load test of the listener with wrk: GET /health on the stub engine over HTTP and HTTPS,
# with keep-alive and with a new connection per request, at 1, 8 and 64 connections.
# Prints one line per run: scheme, connection mode, connections, requests/s, p99 latency.
#   bench/http_wrk.sh [orvandel binary] [seconds per run, default 8]
# Needs wrk (Debian package wrk) and the openssl command line (for a throw-away
# certificate).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(realpath "${1:-$here/../build/orvandel}")
secs=${2:-8}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
bash "$here/../tests/support/make_test_certs.sh" "$work/certs"

# Starts a stub server; sets url to its base URL.
url=""
start() {
  local name=$1; shift
  (cd "$work" && ORV_ALLOW_STUB=1 exec "$bin" -Dorvandel.config.server.port=0 -Dorvandel.config.max-connections=0 \
     "$@" >"$work/$name.out" 2>"$work/$name.err") &
  pids+=($!)
  url=""
  for _ in $(seq 1 200); do
    url=$(sed -n 's/.* listening on \(https\{0,1\}:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$work/$name.out")
    [ -n "$url" ] && break
    sleep 0.05
  done
  [ -n "$url" ] || { cat "$work/$name.out" "$work/$name.err" >&2; exit 1; }
}
start http
http_url=$url
start https -Dorvandel.config.server.ssl-cert="$work/certs/server.pem" \
  -Dorvandel.config.server.ssl-key="$work/certs/server.key"
https_url=$url

printf "%-6s %-10s %5s %12s %10s\n" scheme mode conns "req/s" "p99"
for url in "$http_url" "$https_url"; do  # one scheme after the other, so they do not compete
  scheme=${url%%:*}
  for mode in keep-alive close; do
    for c in 1 8 64; do
      t=$((c < 4 ? c : 4))
      hdr=()
      [ "$mode" = close ] && hdr=(-H "Connection: close")
      out=$(wrk -t "$t" -c "$c" -d "${secs}s" --latency "${hdr[@]}" "$url/health" 2>&1)
      rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
      p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
      printf "%-6s %-10s %5d %12s %10s\n" "$scheme" "$mode" "$c" "$rps" "$p99"
    done
  done
done
