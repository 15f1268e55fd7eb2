#!/usr/bin/env bash
# Three tesvo-mcp processes behind a real nginx, clients sending tool calls without pause, and
# a rolling restart of all three while they run: no request may fail.
set -euo pipefail
cd "$(dirname "$0")/../.."

command -v nginx >/dev/null || { echo "scale: nginx is not installed (make deps)" >&2; exit 1; }
ninja -C build tesvo-mcp tesvo-devdb
python3 tests/scale/rolling_restart.py
