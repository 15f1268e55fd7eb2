// The tool dispatcher: checks a tool call's arguments, builds database commands, runs them
// through the context's Backend and shapes the replies.
#pragma once

#include <string_view>

#include "core/json.h"
#include "mcp/context.h"
#include "mcp/tools.h"

namespace tesvo::mcp {

ToolResult dispatch_tool(const RequestContext& context, const Tool& tool, const Json& arguments);

// The same by name; a tool that is not offered is an error result.
ToolResult dispatch_tool(const RequestContext& context, std::string_view name,
                         const Json& arguments);

}  // namespace tesvo::mcp
