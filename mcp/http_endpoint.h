// The request handler of HTTP mode: routes by method and path, answers preflight and health
// probes, and runs POSTed JSON-RPC messages against a REST backend built for that one request.
#pragma once

#include "http/message.h"
#include "mcp/config.h"
#include "mcp/metrics.h"
#include "mcp/rest_backend.h"

namespace tesvo::mcp {

// Never fails: every outcome is a reply. What the request did is reported to `observe`.
http::Response handle_http_request(const http::Request& request, const ServerConfig& settings,
                                   Observation observe = {});

// The same with the upstream reached through `transport` instead of the HTTP client.
http::Response handle_http_request(const http::Request& request, const ServerConfig& settings,
                                   const HttpTransport& transport, Observation observe = {});

// Which route of the table a request takes, as the metrics label it.
HttpRoute http_route(const http::Request& request);

}  // namespace tesvo::mcp
