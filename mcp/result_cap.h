// Keeps a successful tool result within a byte budget (TESVO_MCP_MAX_RESULT_BYTES), so that one
// reply never grows past what a host's client library accepts on one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "mcp/context.h"
#include "mcp/tools.h"

namespace tesvo::mcp {

// Bytes `text` takes once written inside a JSON string (the surrounding quotes not counted):
// the size that the result text adds to the reply.
std::uint64_t escaped_size(std::string_view text);

// The result's compact text, unchanged when it fits the budget (or there is none). Otherwise a
// row or document list is cut at a whole element and the page says so (`returned`,
// `truncated`, `total` where known, `note`); a bare array becomes such a page under `rows`. A
// result with no list to cut, or whose first element alone is over the budget, becomes an
// error.
ToolResult shape_result(const Tool& tool, Json value, std::optional<std::uint64_t> budget);

}  // namespace tesvo::mcp
