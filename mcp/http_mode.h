// HTTP mode's entry: serves MCP over HTTP until SIGTERM or SIGINT, then drains.
#pragma once

#include "mcp/config.h"

namespace tesvo::mcp {

// Returns only when the server cannot start, after writing the start-failure line on standard
// error; the result is the exit status. After a drain the process exits with status 0.
int run_http_mode(const ServerConfig& config);

}  // namespace tesvo::mcp
