#!/usr/bin/env bash
# `make run`: the development database with its demo data, and tesvo-mcp in HTTP mode in front of
# it. The Makefile builds first; this script only starts the two programs. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

wire=${TESVO_DEVDB_WIRE:-127.0.0.1:4444}
rest=${TESVO_DEVDB_REST:-127.0.0.1:8080}
mcp=${TESVO_MCP_HTTP_PORT:-127.0.0.1:8765}

./build/tesvo-devdb --demo --wire "$wire" --rest "$rest" &
devdb_pid=$!
stop_devdb() {
  kill "$devdb_pid" 2>/dev/null || true
  wait "$devdb_pid" 2>/dev/null || true
}
trap stop_devdb EXIT

# Wait (at most ten seconds) until the REST endpoint accepts connections.
rest_host=${rest%:*}
rest_port=${rest##*:}
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/$rest_host/$rest_port") 2>/dev/null; then break; fi
  if ! kill -0 "$devdb_pid" 2>/dev/null; then
    echo "run: tesvo-devdb did not start (is $wire or $rest in use?)" >&2
    exit 1
  fi
  sleep 0.1
done

cat >&2 <<TEXT

Development database: wire $wire, REST http://$rest (demo data, in memory).
Connect an MCP host to tesvo-mcp:
  over HTTP:  http://$mcp/mcp/default
  over stdio: TESVO_ADDR=$wire build/tesvo-mcp
Writes are off unless TESVO_MCP_WRITES=1 is set. Ctrl-C stops both programs.

TEXT

TESVO_MCP_HTTP_PORT=$mcp TESVO_MCP_UPSTREAM=http://$rest ./build/tesvo-mcp
