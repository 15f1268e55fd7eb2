// The transport-independent JSON-RPC handler: one parsed message in, one response or nothing
// out. It keeps no state between messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "mcp/context.h"

namespace tesvo::mcp {

constexpr std::int64_t kParseError = -32700;
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kMethodNotFound = -32601;
constexpr std::int64_t kInvalidParams = -32602;

inline constexpr std::string_view kServerName = "tesvo-mcp";

Json success_response(Json id, Json result);
Json error_response(Json id, std::int64_t code, std::string_view message);

// Consumes the message so that large tool arguments are moved, not copied. Nothing is returned
// for a notification (a message with a string method and no id).
std::optional<Json> handle_message(const RequestContext& context, Json message);

}  // namespace tesvo::mcp
