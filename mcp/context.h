// What the request handler receives with every message: the settings fixed at start and the
// Backend that reaches the database for this message.
#pragma once

#include <optional>
#include <string>

#include "core/backend.h"
#include "mcp/config.h"
#include "mcp/metrics.h"

namespace tesvo::mcp {

struct RequestContext {
  const ServerConfig& settings;
  Backend& backend;
  // Where the handler counts what it did; nothing is counted when empty.
  Observation observe{};

  // The database every call is pinned to. Only stdio mode pins: in HTTP mode TESVO_MCP_DB
  // fixes the project, which the REST backend carries instead.
  const std::optional<std::string>& database_pin() const {
    static const std::optional<std::string> kNone;
    return settings.mode == Mode::kStdio ? settings.db : kNone;
  }
};

// One tool call's outcome: a text and whether it is an error.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

}  // namespace tesvo::mcp
