// Protocol revision 2026-07-28, served beside the handshake era when TESVO_MCP_PROTOCOL_2026 is
// on. The era is chosen per message: a request whose params._meta names a protocol version is
// served here; everything else takes the handshake-era path untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mcp/context.h"

namespace tesvo::mcp {

inline constexpr std::string_view kModernProtocol = "2026-07-28";
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

constexpr std::int64_t kHeaderMismatch = -32020;
constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

// How long a host may keep the catalogue and the discovery answer: both are fixed for the life of
// the process and the same for every caller.
constexpr std::int64_t kCatalogueTtlMs = 3'600'000;

// The HTTP side of one POSTed message. In: the headers that mirror a modern request's body
// (nullptr when absent). Out: whether a message was taken as modern, and the reply's status.
struct HttpExchange {
  const std::string* protocol_version = nullptr;  // MCP-Protocol-Version
  const std::string* method = nullptr;            // Mcp-Method
  const std::string* name = nullptr;              // Mcp-Name
  bool modern = false;
  std::uint16_t status = 200;
};

// True for an object with a string method whose params._meta carries the protocol version key.
bool is_modern_message(const Json& message);

// For a message that is_modern_message accepts: its reply, built per request; nothing for a
// notification. With `http` the mirrored headers are checked against the body and the reply's
// status is set.
std::optional<Json> handle_modern_message(const RequestContext& context, Json message,
                                          HttpExchange* http);

// The same reply's compact text appended to `out`, spliced from stored text where it depends only
// on the settings and the id; false when there is none. Same precondition.
bool append_modern_reply(const RequestContext& context, Json&& message, std::string& out,
                         HttpExchange* http);

}  // namespace tesvo::mcp
