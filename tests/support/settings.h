// Settings and JSON for tests, built the way the program builds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "mcp/config.h"

namespace tesvo::testing {

using EnvEntry = std::pair<std::string, std::string>;

// The settings that read_config makes of exactly these environment variables. Without
// TESVO_MCP_HTTP_PORT they are stdio mode's.
mcp::ServerConfig settings_from(const std::vector<EnvEntry>& env);

// HTTP mode's settings: the same with TESVO_MCP_HTTP_PORT set (the port itself is not used).
mcp::ServerConfig http_settings_from(const std::vector<EnvEntry>& env);

// The switches most tests vary, as their environment variables set them; `pin` is TESVO_MCP_DB.
std::vector<EnvEntry> switches(bool writes, const std::optional<std::string>& pin = std::nullopt,
                               bool host_compat = false);

// The value of `text`, failing the current test when it is not JSON (then null).
Json parse(std::string_view text);

}  // namespace tesvo::testing
