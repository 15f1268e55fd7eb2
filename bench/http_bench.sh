#!/usr/bin/env bash
# HTTP-mode throughput and latency with wrk: GET /mcp/health and a POSTed ping, with as many
# connections as workers, against tesvo-mcp and, in the same run, against nginx serving a fixed
# JSON body on another loopback port, as a yardstick for the machine.
# Usage: bench/http_bench.sh [path/to/tesvo-mcp]   (WORKERS=8 DURATION=5 THREADS=2)
set -euo pipefail
cd "$(dirname "$0")/.."
me=http_bench.sh
# shellcheck source=bench/lib.sh
source bench/lib.sh

bin=$(realpath "${1:-build/tesvo-mcp}")
workers=${WORKERS:-8}
duration=${DURATION:-5}
threads=${THREADS:-2}
((threads > workers)) && threads=$workers
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "http_bench.sh: $tool is not installed" >&2; exit 1; }
done
if [ ! -x "$bin" ]; then
  echo "http_bench.sh: $bin not built (run: ninja -C build tesvo-mcp)" >&2
  exit 1
fi

tmp=$(mktemp -d)
ours_pid=
nginx_pid=
trap stop_bench_processes EXIT  # only the processes this script started, by their PIDs

ping='{"jsonrpc":"2.0","id":1,"method":"ping"}'
cat >"$tmp/ping.lua" <<EOF
wrk.method = "POST"
wrk.body = '$ping'
wrk.headers["Content-Type"] = "application/json"
EOF

list='{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
cat >"$tmp/list.lua" <<EOF
wrk.method = "POST"
wrk.body = '$list'
wrk.headers["Content-Type"] = "application/json"
EOF

ours_port=$(free_port)
TESVO_MCP_HTTP_PORT="127.0.0.1:$ours_port" TESVO_MCP_POOL="$workers" "$bin" 2>"$tmp/ours.err" &
ours_pid=$!
wait_listening "$ours_port" "$ours_pid"

start_yardstick_nginx

# Check the answers once before timing them.
health=$(curl -s "http://127.0.0.1:$ours_port/mcp/health")
pong=$(curl -s -X POST -H 'Content-Type: application/json' --data "$ping" \
  "http://127.0.0.1:$ours_port/mcp/x")
[ "$health" = '{"ok":true,"server":"tesvo-mcp"}' ] || { echo "unexpected health: $health" >&2; exit 1; }
[ "$pong" = '{"id":1,"jsonrpc":"2.0","result":{}}' ] || { echo "unexpected ping: $pong" >&2; exit 1; }

# Runs wrk and prints "requests/s avg-latency p50 p99".
measure() {
  local url=$1 script=${2:-}
  local args=(-t "$threads" -c "$workers" -d "${duration}s" --timeout 5s --latency)
  [ -n "$script" ] && args+=(-s "$script")
  wrk "${args[@]}" "$url" >"$tmp/wrk.out"
  if grep -qE 'Non-2xx|Socket errors' "$tmp/wrk.out"; then
    grep -E 'Non-2xx|Socket errors' "$tmp/wrk.out" >&2
  fi
  awk '
    /Requests\/sec/ { rps = $2 }
    /^ +Latency / && !avg { avg = $2 }
    /^ +50%/ { p50 = $2 }
    /^ +99%/ { p99 = $2 }
    END { printf "%s %s %s %s\n", rps, avg, p50, p99 }' "$tmp/wrk.out"
}

printf 'workers/connections %s, wrk threads %s, %ss per run, %s cores\n\n' \
  "$workers" "$threads" "$duration" "$(nproc)"
printf '%-22s %-8s %12s %10s %10s %10s\n' case server requests/s avg p50 p99
for case in health ping; do
  if [ "$case" = health ]; then
    read -r ours_rps ours_avg ours_p50 ours_p99 < <(measure "http://127.0.0.1:$ours_port/mcp/health")
    read -r ng_rps ng_avg ng_p50 ng_p99 < <(measure "http://127.0.0.1:$nginx_port/mcp/health")
    label="GET /mcp/health"
  else
    read -r ours_rps ours_avg ours_p50 ours_p99 < <(measure "http://127.0.0.1:$ours_port/mcp/x" "$tmp/ping.lua")
    read -r ng_rps ng_avg ng_p50 ng_p99 < <(measure "http://127.0.0.1:$nginx_port/mcp/x" "$tmp/ping.lua")
    label="POST ping /mcp/x"
  fi
  printf '%-22s %-8s %12s %10s %10s %10s\n' "$label" tesvo "$ours_rps" "$ours_avg" "$ours_p50" "$ours_p99"
  printf '%-22s %-8s %12s %10s %10s %10s\n' "" nginx "$ng_rps" "$ng_avg" "$ng_p50" "$ng_p99"
  awk -v a="$ours_rps" -v b="$ng_rps" 'BEGIN { printf "%-22s ratio tesvo/nginx requests/s: %.2f\n\n", "", a / b }'
  [ "$case" = ping ] && ping_rps=$ours_rps
done

# The catalogue is a constant reply too: it should cost little more than a ping.
read -r list_rps list_avg list_p50 list_p99 < <(measure "http://127.0.0.1:$ours_port/mcp/x" "$tmp/list.lua")
printf '%-22s %-8s %12s %10s %10s %10s\n' "POST tools/list" tesvo "$list_rps" "$list_avg" "$list_p50" "$list_p99"
awk -v a="$list_rps" -v b="$ping_rps" 'BEGIN { printf "%-22s ratio tools/list / ping requests/s: %.2f\n", "", a / b }'
