// The request handler of HTTP mode: routes by method and path, answers preflight and health
// probes, and runs POSTed JSON-RPC messages against a REST backend built for that one request.
#pragma once

#include "http/message.h"
#include "mcp/config.h"
#include "mcp/rest_backend.h"

namespace tesvo::mcp {

// Never fails: every outcome is a reply.
http::Response handle_http_request(const http::Request& request, const ServerConfig& settings);

// The same with the upstream reached through `transport` instead of the HTTP client.
http::Response handle_http_request(const http::Request& request, const ServerConfig& settings,
                                   const HttpTransport& transport);

}  // namespace tesvo::mcp
