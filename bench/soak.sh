#!/usr/bin/env bash
# Soak test: about a minute of mixed good, malformed and abusive traffic against build/tesvo-mcp
# in stdio mode (behind a flaky wire database) and in HTTP mode (many concurrent clients, flaky
# REST upstream). Prints requests served, errors by kind, resident memory and descriptors before
# and after, and exits non-zero when the server stopped answering, kept growing or leaked.
# Loopback only. Usage: bench/soak.sh [seconds per mode (default 30)] [soak.py options]
# SOAK_BINARY picks another build of the server: a sanitizer build's reports count as failures,
# and its memory is better left unjudged (--skip-memory-check), since the sanitizer's own
# bookkeeping grows with the run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
bin=${SOAK_BINARY:-build/tesvo-mcp}
if [ ! -x "$bin" ]; then
  echo "soak.sh: $bin not built (run: ninja -C $(dirname "$bin") tesvo-mcp)" >&2
  exit 1
fi

status=0
for mode in stdio http; do
  python3 bench/soak.py --binary "$bin" --mode "$mode" --seconds "$seconds" "$@" || status=1
done
exit "$status"
