// The one seam between the tools and the database. Both modes implement it: the wire client
// in stdio mode, the REST mapping in HTTP mode; the tools never know which one they use.
#pragma once

#include <string>

#include "core/expected.h"
#include "core/json.h"

namespace tesvo {

// A JSON object whose `cmd` names one database operation; other members carry its arguments.
using DbCommand = Json;

// How a command ended, for counting: an answer, an answer that reports a failure, or no
// answer at all (the peer could not be reached or the exchange broke off).
enum class CommandOutcome { kOk, kError, kTransportError };

class Backend {
 public:
  virtual ~Backend() = default;
  // The command's result, or the complete message that reaches the MCP host.
  virtual Expected<Json> run_command(const DbCommand& command) = 0;
  // The same, also saying how it ended. A backend that cannot tell a broken exchange from a
  // refusal reports every failure as kError.
  virtual Expected<Json> run_classified(const DbCommand& command, CommandOutcome& outcome) {
    Expected<Json> result = run_command(command);
    outcome = result ? CommandOutcome::kOk : CommandOutcome::kError;
    return result;
  }
};

}  // namespace tesvo
