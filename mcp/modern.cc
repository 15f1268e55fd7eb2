#include "mcp/modern.h"

#include <array>
#include <utility>

#include "client/crypto.h"
#include "core/text.h"
#include "mcp/catalogue.h"
#include "mcp/config.h"
#include "mcp/handler.h"

namespace tesvo::mcp {
namespace {

// The client requests the revision defines. A modern request for any other method is not one we
// could ever serve in this era, so it gets "method not found" with HTTP 404; these keep the
// answer the handshake era gives them.
constexpr std::array<std::string_view, 10> kRevisionMethods = {
    "server/discover",     "tools/list",          "tools/call",     "prompts/list",
    "prompts/get",         "resources/list",      "resources/read", "resources/templates/list",
    "completion/complete", "subscriptions/listen"};

// Results a host may cache; each carries how long and for whom.
constexpr std::array<std::string_view, 5> kCacheableMethods = {
    "server/discover", "tools/list", "prompts/list", "resources/list", "resources/templates/list"};

constexpr std::string_view kMcpNameBase64Prefix = "=?base64?";
constexpr std::string_view kMcpNameBase64Suffix = "?=";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view method) {
  for (std::string_view entry : set) {
    if (entry == method) return true;
  }
  return false;
}

const Json* request_meta(const Json& message) {
  const Json* params = find_member(message, "params");
  return params == nullptr ? nullptr : find_member(*params, "_meta");
}

const Json& server_info_meta() {
  static const Json kMeta = {{kServerInfoKey, {{"name", kServerName}, {"version", kVersion}}}};
  return kMeta;
}

// What every result of this revision carries, and the caching hints where the method has them.
void mark_complete(std::string_view method, Json& result) {
  result["resultType"] = "complete";
  result["_meta"] = server_info_meta();
  if (contains(kCacheableMethods, method)) {
    result["ttlMs"] = kCatalogueTtlMs;
    // The catalogue does not depend on who asks.
    result["cacheScope"] = "public";
  }
}

Json discover_result() {
  Json result = {
      {"supportedVersions", Json::array({kModernProtocol})},
      {"capabilities", {{"tools", Json::object()}}},
  };
  mark_complete("server/discover", result);
  return result;
}

Json tools_list_result(const ServerConfig& settings) {
  Json result = {{"tools", list_tools(settings.writes, settings.host_compat)}};
  mark_complete("tools/list", result);
  return result;
}

Json refuse(HttpExchange* http, std::uint16_t status, Json id, std::int64_t code,
            std::string_view message) {
  if (http != nullptr) http->status = status;
  return error_response(std::move(id), code, message);
}

// An Mcp-Name value in its sentinel form is base64 of the UTF-8 name.
Expected<std::string> decoded_name(const std::string& value) {
  const std::string_view text(value);
  if (text.size() < kMcpNameBase64Prefix.size() + kMcpNameBase64Suffix.size() ||
      text.substr(0, kMcpNameBase64Prefix.size()) != kMcpNameBase64Prefix ||
      text.substr(text.size() - kMcpNameBase64Suffix.size()) != kMcpNameBase64Suffix) {
    return value;
  }
  return client::base64_decode(
      text.substr(kMcpNameBase64Prefix.size(),
                  text.size() - kMcpNameBase64Prefix.size() - kMcpNameBase64Suffix.size()));
}

std::string mismatch(std::string_view header, const std::string& value, const std::string& body) {
  return "header mismatch: " + std::string(header) + " header value " + quoted_form(value) +
         " does not match body value " + quoted_form(body);
}

// A load balancer may route on the headers while we act on the body: they must say the same.
std::optional<std::string> header_fault(const HttpExchange& http, const Json& message,
                                        const std::string& method, const std::string& version) {
  if (http.protocol_version == nullptr) return "header mismatch: missing MCP-Protocol-Version";
  if (*http.protocol_version != version) {
    return mismatch("MCP-Protocol-Version", *http.protocol_version, version);
  }
  if (http.method == nullptr) return "header mismatch: missing Mcp-Method";
  if (*http.method != method) return mismatch("Mcp-Method", *http.method, method);
  if (method != "tools/call") return std::nullopt;
  const Json* params = find_member(message, "params");
  const std::string* name = params == nullptr ? nullptr : find_string(*params, "name");
  // Without a name in the body there is nothing to mirror; the call itself is refused below.
  if (name == nullptr) return std::nullopt;
  if (http.name == nullptr) return "header mismatch: missing Mcp-Name";
  Expected<std::string> decoded = decoded_name(*http.name);
  if (!decoded) {
    return "header mismatch: Mcp-Name header value " + quoted_form(*http.name) +
           " is not valid base64: " + decoded.error();
  }
  if (*decoded != *name) return mismatch("Mcp-Name", *decoded, *name);
  return std::nullopt;
}

// The error reply when a request with an id cannot be served in this era; nullopt when it can.
std::optional<Json> refusal(const Json& message, const Json& id, const std::string& method,
                            HttpExchange* http) {
  const Json& meta = *request_meta(message);
  const std::string* version = find_string(meta, kProtocolVersionKey);
  if (version == nullptr) {
    return refuse(http, 400, id, kInvalidParams,
                  "invalid params: '" + std::string(kProtocolVersionKey) + "' must be a string");
  }
  const Json* capabilities = find_member(meta, kClientCapabilitiesKey);
  if (capabilities == nullptr || !capabilities->is_object()) {
    return refuse(http, 400, id, kInvalidParams,
                  "invalid params: missing '" + std::string(kClientCapabilitiesKey) + "'");
  }
  if (http != nullptr) {
    if (std::optional<std::string> fault = header_fault(*http, message, method, *version)) {
      return refuse(http, 400, id, kHeaderMismatch, *fault);
    }
  }
  if (*version != kModernProtocol) {
    Json reply = refuse(http, 400, id, kUnsupportedProtocolVersion, "Unsupported protocol version");
    reply["error"]["data"] = {{"supported", Json::array({kModernProtocol})},
                              {"requested", *version}};
    return reply;
  }
  if (!contains(kRevisionMethods, method)) {
    return refuse(http, 404, id, kMethodNotFound, "method not found: " + method);
  }
  return std::nullopt;
}

// Stored result texts, as for the handshake era's constant replies.
const std::string* constant_result(const ServerConfig& settings, std::string_view method) {
  if (method == "server/discover") {
    static const std::string kDiscover = dump_json(discover_result());
    return &kDiscover;
  }
  if (method != "tools/list") return nullptr;
  static const std::array<std::string, 4> kTexts = [] {
    std::array<std::string, 4> texts;
    for (const bool w : {false, true}) {
      for (const bool c : {false, true}) {
        ServerConfig config;
        config.writes = w;
        config.host_compat = c;
        texts[(w ? 2U : 0U) + (c ? 1U : 0U)] = dump_json(tools_list_result(config));
      }
    }
    return texts;
  }();
  return &kTexts[(settings.writes ? 2U : 0U) + (settings.host_compat ? 1U : 0U)];
}

}  // namespace

bool is_modern_message(const Json& message) {
  if (find_string(message, "method") == nullptr) return false;
  const Json* meta = request_meta(message);
  return meta != nullptr && find_member(*meta, kProtocolVersionKey) != nullptr;
}

std::optional<Json> handle_modern_message(const RequestContext& context, Json message,
                                          HttpExchange* http) {
  if (http != nullptr) http->modern = true;
  const Json* id = find_member(message, "id");
  // Notifications are never answered, in either era.
  if (id == nullptr) return std::nullopt;
  const std::string method = *find_string(message, "method");
  if (std::optional<Json> refused = refusal(message, *id, method, http)) return refused;
  if (method == "server/discover") return success_response(*id, discover_result());
  if (method == "tools/list") return success_response(*id, tools_list_result(context.settings));
  // The other methods keep their handshake-era answer, results marked as this revision's.
  std::optional<Json> reply = handle_message(context, std::move(message));
  if (reply && reply->contains("result")) mark_complete(method, (*reply)["result"]);
  return reply;
}

bool append_modern_reply(const RequestContext& context, Json&& message, std::string& out,
                         HttpExchange* http) {
  const Json* id = find_member(message, "id");
  const std::string& method = *find_string(message, "method");
  const std::string* result = constant_result(context.settings, method);
  if (id != nullptr && result != nullptr) {
    if (http != nullptr) http->modern = true;
    if (std::optional<Json> refused = refusal(message, *id, method, http)) {
      dump_json_to(*refused, out);
      return true;
    }
    // The members of success_response, in the order it serialises them.
    out += "{\"id\":";
    dump_json_to(*id, out);
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    out += *result;
    out += '}';
    return true;
  }
  std::optional<Json> reply = handle_modern_message(context, std::move(message), http);
  if (!reply) return false;
  dump_json_to(*reply, out);
  return true;
}

}  // namespace tesvo::mcp
