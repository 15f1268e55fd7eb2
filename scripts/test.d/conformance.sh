#!/usr/bin/env bash
# Drives the built server with the official MCP SDK client over stdio and HTTP. Runs after the
# C++ suites, so build/tesvo-mcp is already there.
set -euo pipefail
cd "$(dirname "$0")/../../tests/conformance"

npm ci --no-audit --no-fund --loglevel=error
node --test
