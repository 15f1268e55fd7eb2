// The request handler of HTTP mode: routes by method and path, answers preflight and health
// probes, and runs POSTed JSON-RPC messages against a REST backend built for that one request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/message.h"
#include "mcp/rest_backend.h"

namespace tesvo::mcp {

// Read-only after start and shared by every worker.
struct HttpSettings {
  std::string upstream;           // base URL of the REST endpoint, trailing '/' allowed
  std::optional<std::string> db;  // fixes the project for every request
  bool writes = false;
  // TESVO_MCP_HOST_COMPAT: 202 for notifications, headers-only HEAD replies, the MCP request
  // headers in the preflight's allow-list, and the handler's own concessions.
  bool host_compat = false;
  std::optional<std::uint64_t> max_result_bytes{};  // result budget handed to every call
  // Origins whose requests are served; empty: the Origin header is not looked at.
  std::vector<std::string> allowed_origins{};
};

// Never fails: every outcome is a reply.
http::Response handle_http_request(const http::Request& request, const HttpSettings& settings);

// The same with the upstream reached through `transport` instead of the HTTP client.
http::Response handle_http_request(const http::Request& request, const HttpSettings& settings,
                                   const HttpTransport& transport);

}  // namespace tesvo::mcp
