// What the request handler receives with every message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/backend.h"

namespace tesvo::mcp {

struct RequestContext {
  Backend& backend;
  std::optional<std::string> db;  // the database pin (stdio mode only)
  bool writes = false;            // whether the write tools are offered
  // Concessions to hosts that reject the default protocol surface (TESVO_MCP_HOST_COMPAT).
  bool host_compat = false;
  // Largest successful tool result text, counted JSON-escaped; absent: no cap.
  std::optional<std::uint64_t> max_result_bytes{};
};

// One tool call's outcome: a text and whether it is an error.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

}  // namespace tesvo::mcp
