// The request handler of HTTP mode: routes by method and path, answers preflight and health
// probes, and runs POSTed JSON-RPC messages against a REST backend built for that one request.
#pragma once

#include <optional>
#include <string>

#include "http/message.h"
#include "mcp/rest_backend.h"

namespace tesvo::mcp {

// Read-only after start and shared by every worker.
struct HttpSettings {
  std::string upstream;           // base URL of the REST endpoint, trailing '/' allowed
  std::optional<std::string> db;  // fixes the project for every request
  bool writes = false;
};

// Never fails: every outcome is a reply.
http::Response handle_http_request(const http::Request& request, const HttpSettings& settings);

// The same with the upstream reached through `transport` instead of the HTTP client.
http::Response handle_http_request(const http::Request& request, const HttpSettings& settings,
                                   const HttpTransport& transport);

}  // namespace tesvo::mcp
