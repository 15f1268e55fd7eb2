#!/usr/bin/env bash
# Runs the server the way an MCP host would start it.
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./build/tesvo-mcp "$@"
