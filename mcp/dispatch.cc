#include "mcp/dispatch.h"

#include <string>

namespace tesvo::mcp {

// Placeholder until the tools land: an honest failure rather than a fake success.
ToolResult dispatch_tool(const RequestContext&, std::string_view name, const Json&) {
  return {"tool not implemented yet: " + std::string(name), true};
}

}  // namespace tesvo::mcp
