#include "mcp/http_endpoint.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/text.h"
#include "mcp/context.h"
#include "mcp/handler.h"
#include "mcp/modern.h"

namespace tesvo::mcp {
namespace {

// Trailing '/' removed, split at '/', empty segments dropped; no decoding, no case folding.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > pos) segments.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return segments;
}

// "Bearer " or "bearer " exactly; the rest is the token, spaces and all.
std::optional<std::string> bearer_token(const http::Request& request) {
  const std::string* value = request.header("authorization");
  if (value == nullptr || value->size() < 7) return std::nullopt;
  const std::string_view scheme(value->data(), 7);
  if (scheme != "Bearer " && scheme != "bearer ") return std::nullopt;
  return value->substr(7);
}

// Browser-based hosts send the MCP headers after initialize, and a 2026-07-28 request mirrors
// its body in them on every POST; their preflight fails unless the headers are allowed.
http::Response preflight(const ServerConfig& settings) {
  http::Response response = http::empty_response(204, "No Content");
  const char* allowed = "Authorization, Content-Type";
  if (settings.protocol_2026) {
    allowed = "Authorization, Content-Type, MCP-Protocol-Version, Mcp-Method, Mcp-Name";
  }
  if (settings.host_compat) {
    allowed =
        "Authorization, Content-Type, MCP-Protocol-Version, Mcp-Session-Id, Mcp-Method, Mcp-Name";
  }
  response = http::add_header(std::move(response), "Access-Control-Allow-Headers", allowed);
  return http::add_header(std::move(response), "Access-Control-Allow-Methods",
                          "POST, GET, OPTIONS");
}

http::Response serve_mcp(const http::Request& request, const ServerConfig& settings,
                         const HttpTransport& transport,
                         const std::vector<std::string_view>& segments, Observation observe) {
  std::optional<std::string> token = bearer_token(request);
  switch (classify_text(request.body)) {
    case TextKind::kNotUtf8:
      return http::rpc_error_response(kParseError, "request body is not UTF-8");
    case TextKind::kBlank:
      return http::rpc_error_response(kInvalidRequest, "empty request body");
    case TextKind::kMessage:
      break;
  }

  // TESVO_MCP_DB fixes the project; a path segment never overrides it.
  std::optional<std::string> project = settings.db;
  if (!project && segments.size() == 2) project = std::string(segments[1]);
  RestBackend backend(settings.upstream, std::move(token), std::move(project), transport);
  std::optional<CountingBackend> counted;
  if (observe.metrics != nullptr) counted.emplace(backend, BackendKind::kRest, *observe.metrics);
  const RequestContext context{settings, counted ? static_cast<Backend&>(*counted) : backend,
                               observe};

  std::string reply;
  // A body, unlike a stdio line, is trimmed before it is parsed.
  const std::string_view body = trim_white_space(request.body);
  HttpExchange exchange;
  if (settings.protocol_2026) {
    exchange.protocol_version = request.header("mcp-protocol-version");
    exchange.method = request.header("mcp-method");
    exchange.name = request.header("mcp-name");
  }
  const bool answered = settings.protocol_2026 ? handle_text(context, body, reply, exchange)
                                               : handle_text(context, body, reply);
  if (!answered) {
    // The Streamable HTTP transport answers accepted notifications with 202; some clients fail
    // on anything else.
    if (settings.host_compat || exchange.modern) return http::empty_response(202, "Accepted");
    return http::empty_response(204, "No Content");
  }
  // Only a modern request's reply has a status other than 200.
  switch (exchange.status) {
    case 400:
      return http::json_text_response(400, "Bad Request", std::move(reply));
    case 404:
      return http::json_text_response(404, "Not Found", std::move(reply));
    default:
      return http::json_text_response(200, "OK", std::move(reply));
  }
}

bool is_health(const std::vector<std::string_view>& segments) {
  return segments.size() == 2 && segments[0] == "mcp" && segments[1] == "health";
}

bool is_endpoint(const std::vector<std::string_view>& segments) {
  return !segments.empty() && segments[0] == "mcp" && segments.size() <= 2;
}

http::Response route(const http::Request& request, const ServerConfig& settings,
                     const HttpTransport& transport, Observation observe) {
  if (request.method == "OPTIONS") return preflight(settings);

  const std::vector<std::string_view> segments = path_segments(request.path);
  if (request.method == "GET" && is_health(segments)) {
    return http::json_response(200, "OK", Json{{"ok", true}, {"server", std::string(kServerName)}});
  }
  if (is_endpoint(segments)) {
    if (request.method == "POST") {
      return serve_mcp(request, settings, transport, segments, observe);
    }
    return http::add_header(
        http::json_response(405, "Method Not Allowed", Json{{"error", "MCP messages are POSTed"}}),
        "Allow", "POST, OPTIONS");
  }
  return http::json_response(404, "Not Found",
                             Json{{"error", "POST /mcp/<project-ref> is the MCP endpoint"}});
}

bool origin_allowed(const std::vector<std::string>& allowed, const std::string& origin) {
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

// With an allow-list the reply grants only the request's own (allowed) origin, never "*", and
// says that it varies with the Origin header.
http::Response name_origin(http::Response response, const std::string* origin) {
  auto& headers = response.headers;
  auto it = std::find_if(headers.begin(), headers.end(), [](const auto& header) {
    return header.first == "Access-Control-Allow-Origin";
  });
  if (it != headers.end()) {
    if (origin != nullptr) {
      it->second = *origin;
    } else {
      headers.erase(it);
    }
  }
  return http::add_header(std::move(response), "Vary", "Origin");
}

}  // namespace

http::Response handle_http_request(const http::Request& request, const ServerConfig& settings,
                                   const HttpTransport& transport, Observation observe) {
  const bool check_origin = !settings.allowed_origins.empty();
  const std::string* origin = check_origin ? request.header("origin") : nullptr;
  if (origin != nullptr && !origin_allowed(settings.allowed_origins, *origin)) {
    // A page on a foreign origin (DNS rebinding included) gets nothing, not even a preflight.
    return name_origin(http::json_response(403, "Forbidden",
                                           error_response(nullptr, kInvalidRequest,
                                                          "origin not allowed: " + *origin)),
                       nullptr);
  }
  http::Response response = route(request, settings, transport, observe);
  // A HEAD reply announces the body it would have but must not send it, or a keep-alive client
  // reads those bytes as the start of the next reply.
  if (settings.host_compat && request.method == "HEAD") response.head_only = true;
  if (check_origin) response = name_origin(std::move(response), origin);
  return response;
}

http::Response handle_http_request(const http::Request& request, const ServerConfig& settings,
                                   Observation observe) {
  static const HttpTransport kClient = &http::http_request;
  return handle_http_request(request, settings, kClient, observe);
}

HttpRoute http_route(const http::Request& request) {
  if (request.method == "OPTIONS") return HttpRoute::kPreflight;
  const std::vector<std::string_view> segments = path_segments(request.path);
  if (request.method == "GET" && is_health(segments)) return HttpRoute::kHealth;
  if (is_endpoint(segments)) return HttpRoute::kMcp;
  return HttpRoute::kOther;
}

}  // namespace tesvo::mcp
