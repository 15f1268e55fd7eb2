#!/usr/bin/env bash
# Requests per second of an MCP tools/call `count` in HTTP mode, against a fast loopback REST
# upstream (a single nginx process answering every request with a fixed count), next to the
# upstream's own rate measured directly with keep-alive, and next to a second nginx set up as a
# keep-alive reverse proxy in front of the same upstream (what any proxy costs on this machine).
# Three rows per scheme, all in one run:
#
#   http   tesvo-mcp with a connection per call (the default), with
#          TESVO_MCP_UPSTREAM_KEEPALIVE=1, and nginx proxying with upstream keep-alive
#   https  tesvo-mcp (always reusing, verifying against a CA made here), and nginx proxying
#          over TLS with verification and upstream keep-alive
#
# Everything started here is stopped by PID on exit.
#
# The rows are measured in ROUNDS rounds, each round running every row once in turn, and each row
# reports its median: on a shared machine the load drifts, and interleaving spreads the drift
# over all rows alike.
#
#   bench/rest_bench.sh [build-dir]      DURATION=5 ROUNDS=3 CONNECTIONS=8 THREADS=2 POOL=8
set -euo pipefail
me=rest_bench.sh
# shellcheck source=bench/lib.sh
source "$(dirname "$0")/lib.sh"

build=${1:-build}
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-8}
threads=${THREADS:-2}
pool=${POOL:-8}
server="$build/tesvo-mcp"
[[ -x "$server" ]] || { echo "rest_bench: $server not built (ninja -C $build tesvo-mcp)" >&2; exit 1; }
for tool in nginx wrk curl python3 openssl; do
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

# Bounded wait until a URL answers at all.
wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 --cacert "$work/ca.pem" "$1" && return 0
    sleep 0.05
  done
  echo "rest_bench: $1 did not come up" >&2
  return 1
}

# A private CA and a certificate for localhost, as a deployment with its own CA would have.
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key \
    -out ca.pem -days 2 -subj "/CN=Bench CA" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
    -out server.csr -subj "/CN=localhost" 2>/dev/null
  echo "subjectAltName=DNS:localhost" >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
)

# One nginx process per role, each with a prefix and temp paths of its own.
start_nginx() {
  local name=$1 body=$2
  mkdir -p "$work/$name/tmp"
  cat >"$work/$name/nginx.conf" <<EOF
worker_processes 1;
pid $work/$name/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/$name/tmp/body;
  proxy_temp_path $work/$name/tmp/proxy;
  fastcgi_temp_path $work/$name/tmp/fastcgi;
  uwsgi_temp_path $work/$name/tmp/uwsgi;
  scgi_temp_path $work/$name/tmp/scgi;
  keepalive_requests 1000000;
$body
}
EOF
  nginx -e stderr -p "$work/$name" -c "$work/$name/nginx.conf" -g 'daemon off; master_process off;' \
    2>"$work/$name/error.log" &
  pids+=($!)
}

plain_port=$(free_port)
tls_port=$(free_port)
start_nginx upstream "
  server {
    listen 127.0.0.1:$plain_port;
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    location / { default_type application/json; return 200 '{\"count\":42}'; }
  }"
plain="http://127.0.0.1:$plain_port"
secure="https://localhost:$tls_port"
path="/api/bench/count?q=%7B%7D&db=bench"
wait_for "$plain$path"
wait_for "$secure$path"

proxy_plain_port=$(free_port)
proxy_tls_port=$(free_port)
start_nginx proxy "
  upstream plain { server 127.0.0.1:$plain_port; keepalive $pool; }
  upstream secure { server 127.0.0.1:$tls_port; keepalive $pool; }
  server {
    listen 127.0.0.1:$proxy_plain_port;
    location / { proxy_pass http://plain; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }
  server {
    listen 127.0.0.1:$proxy_tls_port;
    location / {
      proxy_pass https://secure; proxy_http_version 1.1; proxy_set_header Connection \"\";
      proxy_ssl_verify on; proxy_ssl_trusted_certificate $work/ca.pem;
      proxy_ssl_server_name on; proxy_ssl_name localhost; proxy_ssl_session_reuse on;
    }
  }"
wait_for "http://127.0.0.1:$proxy_plain_port$path"
wait_for "http://127.0.0.1:$proxy_tls_port$path"

# tesvo-mcp NAME UPSTREAM [VAR=value...]: one server per configuration, its port in mcp_NAME.
start_mcp() {
  local name=$1 upstream=$2
  shift 2
  local port
  port=$(free_port)
  env TESVO_MCP_HTTP_PORT="127.0.0.1:$port" TESVO_MCP_UPSTREAM="$upstream" TESVO_MCP_POOL="$pool" \
    "$@" "$server" 2>"$work/mcp-$name.log" &
  pids+=($!)
  wait_for "http://127.0.0.1:$port/mcp/health"
  printf -v "mcp_$name" '%s' "$port"
}
start_mcp close "$plain"
start_mcp keepalive "$plain" TESVO_MCP_UPSTREAM_KEEPALIVE=1
start_mcp tls "$secure" TESVO_MCP_UPSTREAM_CA="$work/ca.pem"

call='{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count","arguments":{"collection":"bench"}}}'
expected='{"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"count\":42}","type":"text"}],"isError":false}}'
for port in "$mcp_close" "$mcp_keepalive" "$mcp_tls"; do
  answer=$(curl -s --max-time 5 -H 'Content-Type: application/json' -d "$call" \
    "http://127.0.0.1:$port/mcp/bench")
  if [[ "$answer" != "$expected" ]]; then
    echo "rest_bench: unexpected answer on port $port: $answer" >&2
    exit 1
  fi
done

cat >"$work/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-token"
wrk.body = '$call'
EOF

rate() { awk '/^Requests\/sec:/ { print $2 }'; }
# measure LABEL wrk-arguments...: the rate, with wrk's error lines kept for the summary.
measure() {
  local label=$1
  shift
  wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" >"$work/$label.txt"
  grep -E 'Non-2xx|Socket errors' "$work/$label.txt" | sed "s/^/$label: /" >&2 || true
  rate <"$work/$label.txt"
}

echo "rest_bench: $connections connections, $threads wrk threads, pool $pool, ${duration}s a row," \
  "$rounds rounds" >&2
labels=(direct-http proxy-http mcp-http-close mcp-http-keepalive direct-https proxy-https mcp-https)
declare -A target=(
  [direct-http]="$plain$path"
  [proxy-http]="http://127.0.0.1:$proxy_plain_port$path"
  [mcp-http-close]="-s $work/post.lua http://127.0.0.1:$mcp_close/mcp/bench"
  [mcp-http-keepalive]="-s $work/post.lua http://127.0.0.1:$mcp_keepalive/mcp/bench"
  [direct-https]="$secure$path"
  [proxy-https]="http://127.0.0.1:$proxy_tls_port$path"
  [mcp-https]="-s $work/post.lua http://127.0.0.1:$mcp_tls/mcp/bench"
)
for round in $(seq "$rounds"); do
  for label in "${labels[@]}"; do
    # shellcheck disable=SC2086 # the target holds wrk's arguments
    measure "$label" ${target[$label]} >>"$work/$label.rates"
  done
  echo "rest_bench: round $round done" >&2
done
median() { median_of "$work/$1.rates"; }
direct_plain=$(median direct-http)
proxy_plain=$(median proxy-http)
close_plain=$(median mcp-http-close)
keep_plain=$(median mcp-http-keepalive)
direct_tls=$(median direct-https)
proxy_tls=$(median proxy-https)
mcp_tls_rate=$(median mcp-https)

row() {  # label rate direct [proxy-rate]
  awk -v l="$1" -v r="$2" -v d="$3" -v p="${4:-}" 'BEGIN {
    line = sprintf("%-44s %12.0f req/s  %6.3fx upstream", l, r, r / d)
    if (p != "") line = line sprintf("  %6.3fx nginx proxy", (r / d) / (p / d))
    print line
  }'
}
echo "http upstream"
row "  upstream direct (keep-alive)" "$direct_plain" "$direct_plain"
row "  nginx keep-alive reverse proxy" "$proxy_plain" "$direct_plain"
row "  tools/call count, connection per call" "$close_plain" "$direct_plain" "$proxy_plain"
row "  tools/call count, UPSTREAM_KEEPALIVE=1" "$keep_plain" "$direct_plain" "$proxy_plain"
echo "https upstream"
row "  upstream direct (keep-alive)" "$direct_tls" "$direct_tls"
row "  nginx keep-alive reverse proxy (TLS)" "$proxy_tls" "$direct_tls"
row "  tools/call count over https" "$mcp_tls_rate" "$direct_tls" "$proxy_tls"
echo "rates per round (req/s):"
for label in "${labels[@]}"; do
  printf '  %-20s %s\n' "$label" "$(tr '\n' ' ' <"$work/$label.rates")"
done
