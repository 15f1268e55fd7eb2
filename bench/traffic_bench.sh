#!/usr/bin/env bash
# HTTP mode under the traffic a service meets, in one run next to nginx serving a fixed JSON
# body on another loopback port as the machine's yardstick:
#   1. a health probe and a POSTed ping on new connections while 2,000 silent and 200 trickling
#      connections are open (slowest of 5 rounds, in ms);
#   2. wrk with 8, 512 and 2,000 keep-alive connections on GET /mcp/health;
#   3. 32 clients POSTing 60 MiB bodies at once: all answered, and the peak resident memory.
# Usage: bench/traffic_bench.sh [path/to/tesvo-mcp]   (WORKERS=8 DURATION=5 ROUNDS=3 THREADS=2
#        CONNECTIONS="8 512 2000" SILENT=2000 TRICKLE=200 CLIENTS=32 MIB=60)
set -euo pipefail
cd "$(dirname "$0")/.."
me=traffic_bench.sh
# shellcheck source=bench/lib.sh
source bench/lib.sh

bin=$(realpath "${1:-build/tesvo-mcp}")
workers=${WORKERS:-8}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
threads=${THREADS:-2}
connections=${CONNECTIONS:-8 512 2000}
silent=${SILENT:-2000}
trickle=${TRICKLE:-200}
clients=${CLIENTS:-32}
mib=${MIB:-60}
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "traffic_bench.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "traffic_bench.sh: $bin not built (ninja -C build tesvo-mcp)" >&2; exit 1; }
# Thousands of connections on both ends: as many descriptors as allowed.
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d)
ours_pid=
nginx_pid=
trap stop_bench_processes EXIT  # only the processes this script started, by their PIDs

start_ours() {
  ours_port=$(free_port)
  TESVO_MCP_HTTP_PORT="127.0.0.1:$ours_port" TESVO_MCP_POOL="$workers" "$bin" 2>>"$tmp/ours.err" &
  ours_pid=$!
  wait_listening "$ours_port" "$ours_pid"
}

stop_ours() {
  kill -TERM "$ours_pid"
  wait "$ours_pid" || true
  ours_pid=
}

start_yardstick_nginx

printf 'pool %s, wrk threads %s, %ss per wrk run, %s cores\n\n' "$workers" "$threads" \
  "$duration" "$(nproc)"

echo "1. new connections beside $silent silent and $trickle trickling ones (slowest of 5, ms)"
start_ours
read -r _ ours_health ours_ping < <(python3 bench/traffic_load.py probe --port "$ours_port" \
  --silent "$silent" --trickle "$trickle" --expect-pong)
read -r _ ng_health ng_ping < <(python3 bench/traffic_load.py probe --port "$nginx_port" \
  --silent "$silent" --trickle "$trickle")
printf '   %-8s health %8s ms   ping %8s ms\n' tesvo "$ours_health" "$ours_ping"
printf '   %-8s health %8s ms   ping %8s ms\n\n' nginx "$ng_health" "$ng_ping"
stop_ours

echo "2. wrk, keep-alive connections, GET /mcp/health (requests/s)"
measure() {
  local url=$1 conns=$2 t=$threads
  ((t > conns)) && t=$conns
  wrk -t "$t" -c "$conns" -d "${duration}s" --timeout 5s "$url" >"$tmp/wrk.out"
  local errors
  errors=$(grep -E 'Non-2xx|Socket errors' "$tmp/wrk.out" | tr -s ' ' | tr '\n' ';' || true)
  awk -v e="$errors" '/Requests\/sec/ { printf "%s %s\n", $2, (e == "" ? "-" : e) }' "$tmp/wrk.out"
}
# Each count is measured ROUNDS times, tesvo and nginx back to back, and reported by its
# medians: on a shared machine the load drifts, and the pairs spread the drift over both.
start_ours
for round in $(seq "$rounds"); do
  for conns in $connections; do
    read -r ours_rps ours_err < <(measure "http://127.0.0.1:$ours_port/mcp/health" "$conns")
    read -r ng_rps ng_err < <(measure "http://127.0.0.1:$nginx_port/mcp/health" "$conns")
    echo "$ours_rps" >>"$tmp/ours.$conns"
    echo "$ng_rps" >>"$tmp/nginx.$conns"
    awk -v a="$ours_rps" -v b="$ng_rps" 'BEGIN { print a / b }' >>"$tmp/ratio.$conns"
    awk -v r="$round" -v c="$conns" -v a="$ours_rps" -v b="$ng_rps" -v ea="$ours_err" \
      -v eb="$ng_err" 'BEGIN {
      printf "   round %d, %5d connections: tesvo %8.0f  nginx %8.0f  ratio %.2f", r, c, a, b, a / b
      if (ea != "-") printf "  tesvo errors: %s", ea
      if (eb != "-") printf "  nginx errors: %s", eb
      printf "\n" }'
  done
done
echo "   medians of $rounds rounds:"
for conns in $connections; do
  awk -v c="$conns" -v a="$(median_of "$tmp/ours.$conns")" -v b="$(median_of "$tmp/nginx.$conns")" \
    -v r="$(median_of "$tmp/ratio.$conns")" 'BEGIN {
    printf "   %5d connections: tesvo %8.0f  nginx %8.0f  ratio %.2f\n", c, a, b, r }'
done
stop_ours
echo

echo "3. $clients clients POSTing ${mib} MiB bodies at once"
start_ours
read -r _ answered total seconds peak < <(python3 bench/traffic_load.py bodies \
  --port "$ours_port" --clients "$clients" --mib "$mib" --pid "$ours_pid")
printf '   answered %s of %s in %ss, peak resident %s MiB\n' "$answered" "$total" "$seconds" "$peak"
stop_ours
