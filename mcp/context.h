// What the request handler receives with every message.
#pragma once

#include <optional>
#include <string>

#include "core/backend.h"

namespace tesvo::mcp {

struct RequestContext {
  Backend& backend;
  std::optional<std::string> db;  // the database pin (stdio mode only)
  bool writes = false;            // whether the write tools are offered
};

// One tool call's outcome: a text and whether it is an error.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

}  // namespace tesvo::mcp
