#!/usr/bin/env bash
# The web console in headless Chromium against a running server with generated
# models. Needs Debian's chromium package and `npm ci` in this folder (playwright-core
# drives the system browser; it downloads nothing).
#   tests/browser/run.sh [build dir] [screenshot dir]
# Screenshots of the seven views go to the screenshot dir (default: build/console-shots).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
shots=${2:-$build/console-shots}
if ! command -v node >/dev/null 2>&1 || [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "skip: node or tests/browser/node_modules missing (run: cd tests/browser && npm ci)"
  exit 77
fi
if [ ! -x "${CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "skip: no chromium (apt-get install chromium)"
  exit 77
fi
mkdir -p "$shots"
work=$(mktemp -d)
pid=""
stub_pid=""
cleanup() {
  for p in $pid $stub_pid; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/models"
"$build/orvandel-mkmodel" --preset tiny --arch qwen35 --type Q8_0 --seed 1 -o "$work/models/tiny-a.gguf" >/dev/null || exit 1
"$build/orvandel-mkmodel" --preset tiny --arch qwen35 --type Q8_0 --seed 2 -o "$work/models/tiny-b.gguf" >/dev/null || exit 1
key=console-key
cd "$work"
"$build/orvandel" -Dorvandel.config.server.port=0 -Dorvandel.config.min-ram-gb=0 \
  -Dorvandel.config.server.api-key=$key -Dorvandel.config.model=tiny-a \
  -Dorvandel.config.sessions-dir="$work/sessions" -Dorvandel.config.memories-dir="$work/memories" \
  -Dorvandel.config.memories-embed-model=tiny-a >"$work/out.log" 2>"$work/err.log" &
pid=$!
# A stub-engine server beside it, for the memory step (the stub engine can embed).
mkdir -p "$work/stub"
(cd "$work/stub" && ORV_ALLOW_STUB=1 exec "$build/orvandel" -Dorvandel.config.server.port=0 \
  -Dorvandel.config.server.api-key=$key -Dorvandel.config.model=stub-model \
  -Dorvandel.config.memories-embed-model=stub-model >"$work/stub.log" 2>&1) &
stub_pid=$!
# The port a server prints in its listening line.
portOf() {
  local p=""
  for _ in $(seq 1 100); do
    p=$(sed -n 's/.* listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
    [ -n "$p" ] && break
    sleep 0.1
  done
  echo "$p"
}
port=$(portOf "$work/out.log")
stub_port=$(portOf "$work/stub.log")
if [ -z "$port" ] || [ -z "$stub_port" ]; then
  echo "server did not start"; cat "$work/out.log" "$work/err.log" "$work/stub.log"; exit 1
fi
node "$here/console_check.mjs" "http://127.0.0.1:$port" "$key" tiny-a tiny-b "$shots" "http://127.0.0.1:$stub_port"
status=$?
echo "screenshots: $shots"
exit $status
