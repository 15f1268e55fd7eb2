// The transport-independent JSON-RPC handler: one parsed message in, one response or nothing
// out. It keeps no state between messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mcp/context.h"

namespace tesvo::mcp {

struct HttpExchange;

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

// What a transport's unit of text (a stdio line, an HTTP body) is before it is parsed. Each
// transport answers the two faults in its own way.
enum class TextKind { kMessage, kNotUtf8, kBlank };
// Not UTF-8 first, then empty or only white space.
TextKind classify_text(std::string_view text);

// The one entry from text to reply for both transports: parses `text` (a message or a batch),
// answers a parse failure with -32700 and null id, and handles every message. The reply's
// compact text is appended to `reply`; false when no message needs an answer (notifications,
// empty batches).
bool handle_text(const RequestContext& context, std::string_view text, std::string& reply);
// HTTP's entry: the same, with a lone modern request checked against the headers that mirror it
// and the status of its reply recorded in `http` (mcp/modern.h).
bool handle_text(const RequestContext& context, std::string_view text, std::string& reply,
                 HttpExchange& http);

}  // namespace tesvo::mcp
