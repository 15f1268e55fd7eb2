#!/usr/bin/env bash
# What counting costs: requests per second of HTTP mode with the admin listener (and so every
# counter) on, against the same binary with it off, measured with wrk in one run. The two
# servers run side by side and are measured in alternation, ROUNDS times per case, so that drift
# of the shared machine hits both alike; the ratio is of the summed rates. A third server with
# JSON logs on (one access line per request, to /dev/null) is measured the same way.
# Usage: bench/metrics_bench.sh [path/to/tesvo-mcp]   (WORKERS=4 DURATION=3 ROUNDS=3 THREADS=2)
set -euo pipefail
cd "$(dirname "$0")/.."
me=metrics_bench.sh
# shellcheck source=bench/lib.sh
source bench/lib.sh

bin=$(realpath "${1:-build/tesvo-mcp}")
workers=${WORKERS:-4}
duration=${DURATION:-3}
rounds=${ROUNDS:-3}
threads=${THREADS:-2}
((threads > workers)) && threads=$workers
for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "metrics_bench.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "metrics_bench.sh: $bin not built" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  # Only the processes this script started, by their PIDs.
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

for name in ping list; do
  method=$([ "$name" = ping ] && echo ping || echo tools/list)
  cat >"$tmp/$name.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"$method"}'
wrk.headers["Content-Type"] = "application/json"
LUA
done
# A tool call that fails its argument check: the handler, the tool counters and the histogram
# run, and no upstream is needed.
cat >"$tmp/call.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
LUA

off_port=$(free_port)
TESVO_MCP_HTTP_PORT="127.0.0.1:$off_port" TESVO_MCP_POOL="$workers" "$bin" 2>"$tmp/off.err" &
pids+=($!)
on_port=$(free_port)
admin_port=$(free_port)
TESVO_MCP_HTTP_PORT="127.0.0.1:$on_port" TESVO_MCP_POOL="$workers" \
  TESVO_MCP_ADMIN="127.0.0.1:$admin_port" "$bin" 2>"$tmp/on.err" &
pids+=($!)
json_port=$(free_port)
json_admin=$(free_port)
TESVO_MCP_HTTP_PORT="127.0.0.1:$json_port" TESVO_MCP_POOL="$workers" \
  TESVO_MCP_ADMIN="127.0.0.1:$json_admin" TESVO_MCP_LOG_FORMAT=json "$bin" 2>/dev/null &
pids+=($!)
for p in "$off_port" "$on_port" "$admin_port" "$json_port" "$json_admin"; do wait_listening "$p"; done

rps() {
  local url=$1 script=${2:-}
  local args=(-t "$threads" -c "$workers" -d "${duration}s" --timeout 5s)
  [ -n "$script" ] && args+=(-s "$script")
  wrk "${args[@]}" "$url" | awk '/Requests\/sec/ { print $2 }'
}

printf 'workers/connections %s, wrk threads %s, %s rounds of %ss per server and case, %s cores\n\n' \
  "$workers" "$threads" "$rounds" "$duration" "$(nproc)"
printf '%-18s %12s %12s %12s %10s %10s\n' case off on on+json on/off json/off
for case in health ping list call; do
  path=/mcp/x
  script="$tmp/$case.lua"
  if [ "$case" = health ]; then path=/mcp/health; script=; fi
  off=0 on=0 json=0
  for _ in $(seq "$rounds"); do
    off=$(awk -v a="$off" -v b="$(rps "http://127.0.0.1:$off_port$path" "$script")" 'BEGIN { print a + b }')
    on=$(awk -v a="$on" -v b="$(rps "http://127.0.0.1:$on_port$path" "$script")" 'BEGIN { print a + b }')
    json=$(awk -v a="$json" -v b="$(rps "http://127.0.0.1:$json_port$path" "$script")" 'BEGIN { print a + b }')
  done
  awk -v c="$case" -v o="$off" -v n="$on" -v j="$json" -v r="$rounds" 'BEGIN {
    printf "%-18s %12.0f %12.0f %12.0f %10.3f %10.3f\n", c, o / r, n / r, j / r, n / o, j / o }'
done

# The counters did move on the server that had them.
served=$(curl -fsS "http://127.0.0.1:$admin_port/metrics" |
  awk '/^tesvo_mcp_http_requests_total\{route="mcp",code="200"\}/ { print $2 }')
printf '\ncounted on the metrics server: %s MCP requests\n' "$served"
