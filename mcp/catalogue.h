// The tools/list answer, read from the tool table.
#pragma once

#include "core/json.h"

namespace tesvo::mcp {

// The read tools, then the write tools when `writes` is on. With `host_compat`, every array
// property also says what its items are, which some hosts require before they accept a tool.
Json list_tools(bool writes, bool host_compat = false);

}  // namespace tesvo::mcp
