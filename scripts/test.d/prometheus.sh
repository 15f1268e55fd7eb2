#!/usr/bin/env bash
# A real Prometheus scrapes a running tesvo-mcp (HTTP mode, admin listener on, a small fake
# REST upstream) and a PromQL query over what it stored must count the tool calls that were
# made; promtool must find no error in the exposition.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in prometheus promtool python3 curl; do
  command -v "$tool" >/dev/null || { echo "prometheus: $tool is not installed" >&2; exit 1; }
done
ninja -C build tesvo-mcp >/dev/null
promtool check config deploy/prometheus.yml >/dev/null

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

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most 20 s) until `curl -fsS <url>` succeeds.
wait_http() {
  for _ in $(seq 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "prometheus: nothing answered on $1" >&2
  return 1
}

# The upstream answers every REST request with a count of 4.
upstream_port=$(free_port)
python3 - "$upstream_port" >"$tmp/upstream.log" 2>&1 <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def reply(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        body = b'{"count":4}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = reply
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
pids+=($!)

mcp_port=$(free_port)
admin_port=$(free_port)
TESVO_MCP_HTTP_PORT=127.0.0.1:$mcp_port TESVO_MCP_ADMIN=127.0.0.1:$admin_port \
  TESVO_MCP_UPSTREAM=http://127.0.0.1:$upstream_port TESVO_MCP_POOL=2 \
  build/tesvo-mcp 2>"$tmp/mcp.log" &
pids+=($!)
wait_http "http://127.0.0.1:$admin_port/livez"
wait_http "http://127.0.0.1:$mcp_port/mcp/health"

calls=7
for i in $(seq "$calls"); do
  curl -fsS -o /dev/null -H 'Content-Type: application/json' \
    -d '{"jsonrpc":"2.0","id":'"$i"',"method":"tools/call","params":{"name":"count","arguments":{"collection":"u"}}}' \
    "http://127.0.0.1:$mcp_port/mcp/p"
done
# And two that are not tool calls the server knows.
curl -fsS -o /dev/null -d '{"jsonrpc":"2.0","id":99,"method":"tools/call","params":{"name":"nope"}}' \
  "http://127.0.0.1:$mcp_port/mcp/p"
curl -fsS -o /dev/null -d '{"jsonrpc":"2.0","id":100,"method":"ping"}' "http://127.0.0.1:$mcp_port/mcp/p"

curl -fsS "http://127.0.0.1:$admin_port/metrics" >"$tmp/exposition.txt"
echo "prometheus: promtool check metrics"
if ! promtool check metrics <"$tmp/exposition.txt" >"$tmp/promtool.out" 2>&1; then
  cat "$tmp/promtool.out" >&2
  echo "prometheus: promtool reported a problem" >&2
  exit 1
fi
cat "$tmp/promtool.out"

prom_port=$(free_port)
cat >"$tmp/prometheus.yml" <<YML
global:
  scrape_interval: 1s
scrape_configs:
  - job_name: tesvo-mcp
    static_configs:
      - targets: ["127.0.0.1:$admin_port"]
YML
prometheus --config.file="$tmp/prometheus.yml" --storage.tsdb.path="$tmp/data" \
  --web.listen-address="127.0.0.1:$prom_port" >"$tmp/prometheus.log" 2>&1 &
pids+=($!)
wait_http "http://127.0.0.1:$prom_port/-/ready"

query='sum(tesvo_mcp_tool_calls_total{tool="count",outcome="ok"})'
got=
for _ in $(seq 60); do
  got=$(curl -fsS --get --data-urlencode "query=$query" "http://127.0.0.1:$prom_port/api/v1/query" |
    python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")')
  [ "$got" = "$calls" ] && break
  sleep 0.5
done
echo "prometheus: $query = ${got:-no data}"
if [ "$got" != "$calls" ]; then
  echo "prometheus: expected $calls" >&2
  tail -20 "$tmp/prometheus.log" >&2
  exit 1
fi

other='sum(tesvo_mcp_tool_calls_total{tool="other"})'
got=$(curl -fsS --get --data-urlencode "query=$other" "http://127.0.0.1:$prom_port/api/v1/query" |
  python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")')
echo "prometheus: $other = ${got:-no data}"
[ "$got" = "1" ] || { echo "prometheus: expected 1" >&2; exit 1; }
up=$(curl -fsS --get --data-urlencode 'query=up{job="tesvo-mcp"}' "http://127.0.0.1:$prom_port/api/v1/query" |
  python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")')
[ "$up" = "1" ] || { echo "prometheus: target not up" >&2; exit 1; }
echo "prometheus: ok"
