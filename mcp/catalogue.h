// The fixed list of tools offered to the MCP host, and which names tools/call accepts.
#pragma once

#include <string_view>

#include "core/json.h"

namespace tesvo::mcp {

// The twelve read tools, then the four write tools when `writes` is on; built afresh per call.
// With `host_compat`, every array property also says what its items are, which some hosts
// require before they accept a tool.
Json list_tools(bool writes, bool host_compat = false);

// Exact, case-sensitive: no aliases, no prefixes.
bool is_tool_offered(std::string_view name, bool writes);

}  // namespace tesvo::mcp
