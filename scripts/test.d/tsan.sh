#!/usr/bin/env bash
# The suites that drive shared objects from several threads (the wire client's connection pool,
# the HTTP server's workers, the end-to-end tests' threaded fake peers, the development
# database's servers and engine), built with clang and
# ThreadSanitizer in their own build directory; then the same build of the server in HTTP mode
# under a short burst of concurrent soak traffic, so that the endpoint, the REST mapping and
# the HTTP client run on many workers at once.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake -S . -B build-tsan -G Ninja -DTESVO_WERROR=ON -DTESVO_BENCH=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTESVO_SANITIZE=thread >/dev/null

# Only the suites that exist yet.
targets=()
for t in client_tests http_tests mcp_tests devdb_tests; do
  # grep must read to the end: with pipefail, an early exit would fail ninja with SIGPIPE.
  if ninja -C build-tsan -t targets all 2>/dev/null | grep "^$t:" >/dev/null; then
    targets+=("$t")
  fi
done
if ((${#targets[@]} == 0)); then
  echo "tsan: no multi-threaded suites to build"
  exit 0
fi
ninja -C build-tsan "${targets[@]}"

status=0
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
for t in "${targets[@]}"; do
  echo "tsan: $t"
  "build-tsan/tests/$t" || status=1
done

# A report makes the server exit or print to standard error; the soak fails on either. Its
# memory check is left out: the sanitizer's own bookkeeping grows with the run.
echo "tsan: HTTP mode under concurrent load"
ninja -C build-tsan tesvo-mcp
python3 bench/soak.py --binary build-tsan/tesvo-mcp --mode http --seconds 10 --seed 1 \
  --skip-memory-check || status=1

# The poller and the workers with hundreds of keep-alive connections at once, then a drain
# (SIGTERM) while they still send: the server must exit with status 0 and report nothing.
echo "tsan: HTTP mode under wrk, then SIGTERM"
if command -v wrk >/dev/null; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  err=$(mktemp)
  TESVO_MCP_HTTP_PORT="127.0.0.1:$port" TESVO_MCP_POOL=4 build-tsan/tesvo-mcp 2>"$err" &
  server=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  wrk -t 2 -c 256 -d 6s "http://127.0.0.1:$port/mcp/health" >/dev/null &
  load=$!
  sleep 4
  kill -TERM "$server"
  code=0
  wait "$server" || code=$?
  wait "$load" || true
  if [ "$code" -ne 0 ] || grep -q "ThreadSanitizer" "$err"; then
    echo "tsan: the server exited with $code under load" >&2
    cat "$err" >&2
    status=1
  fi
  rm -f "$err"
else
  echo "tsan: wrk is not installed; skipped"
fi
exit "$status"
