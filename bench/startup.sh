#!/usr/bin/env bash
# Start-up cost as a host sees it: spawn the server, send `initialize`, read the answer, and let
# the server exit at end of input. A process that does nothing (`true`) is timed the same way as
# a floor to compare with. Usage: bench/startup.sh [path/to/tesvo-mcp]
set -euo pipefail
cd "$(dirname "$0")/.."

bin=$(realpath "${1:-build/tesvo-mcp}")
if [ ! -x "$bin" ]; then
  echo "startup.sh: $bin not built (run: ninja -C build tesvo-mcp)" >&2
  exit 1
fi
command -v hyperfine >/dev/null || { echo "startup.sh: hyperfine is not installed" >&2; exit 1; }

input=$(mktemp)
trap 'rm -f "$input"' EXIT
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}' >"$input"

# Check once that the answer really comes back before timing it.
answer=$(env -i "$bin" <"$input" 2>/dev/null)
case "$answer" in
  *'"serverInfo":{"name":"tesvo-mcp"'*) ;;
  *) echo "startup.sh: unexpected answer: $answer" >&2; exit 1 ;;
esac

# hyperfine subtracts the cost of the shell it runs each command in.
hyperfine --shell=bash --warmup 50 --runs "${RUNS:-500}" \
  --command-name "tesvo-mcp initialize" "env -i $bin <$input >/dev/null 2>&1" \
  --command-name "floor: env -i true" "env -i true <$input >/dev/null 2>&1"
