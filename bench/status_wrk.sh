#!/usr/bin/env bash
# Load test of the report routes with wrk: GET /health (stub engine) and GET /admin/status
# of a cluster node whose three stand-in peers are asked at most once per 5 s (the cached
# fan-out), keep-alive, at 1, 8 and 64 connections. One line per run: route, connections,
# requests/s, p99 latency.
#   bench/status_wrk.sh [build dir] [seconds per run, default 8]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "${1:-$here/../build}")
secs=${2:-8}
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
total=$((secs * 6 + 10))
: >"$work/out"
"$build/orvandel-statusload" "$total" 3 >"$work/out" &
pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "statusload did not start"; exit 1; }
url="http://127.0.0.1:$port"
curl -s -H "Authorization: Bearer bench" "$url/admin/status" >/dev/null  # first gathering
printf "%-14s %5s %12s %10s\n" route conns "req/s" "p99"
for route in /health /admin/status; do
  for c in 1 8 64; do
    t=$((c < 4 ? c : 4))
    out=$(wrk -t "$t" -c "$c" -d "${secs}s" --latency -H "Authorization: Bearer bench" "$url$route" 2>&1)
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
    non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
    printf "%-14s %5d %12s %10s %s\n" "$route" "$c" "$rps" "$p99" "${non2xx:+(non-2xx: $non2xx)}"
  done
done
