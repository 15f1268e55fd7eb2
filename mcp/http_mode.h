// HTTP mode's entry: serves MCP over HTTP until SIGTERM or SIGINT, then drains.
#pragma once

#include "mcp/admin.h"
#include "mcp/config.h"
#include "mcp/log.h"

namespace tesvo::mcp {

// Returns only when the server cannot start, after logging the start failure; the result is
// the exit status. With `operations`, every request is counted and the readiness state follows
// the listener.
int run_http_mode(const ServerConfig& config, const Logger& logger,
                  Operations* operations = nullptr);

}  // namespace tesvo::mcp
