// The one seam between the tools and the database. Both modes implement it: the wire client
// in stdio mode, the REST mapping in HTTP mode; the tools never know which one they use.
#pragma once

#include <string>

#include "core/expected.h"
#include "core/json.h"

namespace tesvo {

// A JSON object whose `cmd` names one database operation; other members carry its arguments.
using DbCommand = Json;

class Backend {
 public:
  virtual ~Backend() = default;
  // The command's result, or the complete message that reaches the MCP host.
  virtual Expected<Json> run_command(const DbCommand& command) = 0;
};

}  // namespace tesvo
