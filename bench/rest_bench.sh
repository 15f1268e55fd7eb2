#!/usr/bin/env bash
# Requests per second of an MCP tools/call `count` in HTTP mode, against a fast loopback REST
# upstream (a single nginx process answering every request with a fixed count), next to the
# upstream's own rate measured directly in the same run. Everything started here is stopped by
# PID on exit. The MCP server opens one upstream connection per tool call, so the ratio also
# prices that connection set-up against wrk's keep-alive connections to the upstream.
#
#   bench/rest_bench.sh [build-dir]      DURATION=10 CONNECTIONS=16 THREADS=2 POOL=8
set -euo pipefail

build=${1:-build}
duration=${DURATION:-10}
connections=${CONNECTIONS:-16}
threads=${THREADS:-2}
pool=${POOL:-8}
server="$build/tesvo-mcp"
[[ -x "$server" ]] || { echo "rest_bench: $server not built (ninja -C $build tesvo-mcp)" >&2; exit 1; }
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "rest_bench: $tool is required" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The kernel picks a free port; it is released again just before the server binds it.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Bounded wait until a URL answers at all.
wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.05
  done
  echo "rest_bench: $1 did not come up" >&2
  return 1
}

upstream_port=$(free_port)
mkdir -p "$work/tmp"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$upstream_port;
    location / { default_type application/json; return 200 '{"count":42}'; }
  }
}
EOF
nginx -e stderr -p "$work" -c "$work/nginx.conf" -g 'daemon off; master_process off;' \
  2>"$work/nginx.log" &
pids+=($!)
upstream="http://127.0.0.1:$upstream_port"
wait_for "$upstream/api/bench/count"

mcp_port=$(free_port)
TESVO_MCP_HTTP_PORT="127.0.0.1:$mcp_port" TESVO_MCP_UPSTREAM="$upstream" TESVO_MCP_POOL="$pool" \
  "$server" 2>"$work/server.log" &
pids+=($!)
wait_for "http://127.0.0.1:$mcp_port/mcp/health"

call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count","arguments":{"collection":"bench"}}}'
answer=$(curl -s --max-time 5 -H 'Content-Type: application/json' -d "$call" \
  "http://127.0.0.1:$mcp_port/mcp/bench")
expected='{"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"count\":42}","type":"text"}],"isError":false}}'
if [[ "$answer" != "$expected" ]]; then
  echo "rest_bench: unexpected answer: $answer" >&2
  exit 1
fi

cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-token"
wrk.body = '$call'
EOF

rate() { awk '/^Requests\/sec:/ { print $2 }'; }
run_wrk() { wrk -t"$threads" -c"$connections" -d"${duration}s" "$@"; }

echo "upstream direct, keep-alive: $upstream/api/bench/count?q=%7B%7D&db=bench"
direct=$(run_wrk "$upstream/api/bench/count?q=%7B%7D&db=bench" | tee "$work/direct.txt" | rate)
echo "MCP tools/call count through tesvo-mcp ($pool workers)"
through=$(run_wrk -s "$work/post.lua" "http://127.0.0.1:$mcp_port/mcp/bench" \
  | tee "$work/mcp.txt" | rate)
grep -E 'Non-2xx|Socket errors' "$work"/*.txt || true

printf '%-36s %12s req/s\n' "upstream direct (keep-alive)" "$direct" \
  "tools/call count via tesvo-mcp" "$through"
awk -v t="$through" -v d="$direct" 'BEGIN { printf "ratio via tesvo-mcp / direct: %.3f\n", t / d }'
