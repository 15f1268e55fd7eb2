#include "mcp/http_mode.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "http/client.h"
#include "http/server.h"
#include "mcp/http_endpoint.h"

namespace tesvo::mcp {

int run_http_mode(const ServerConfig& config, const Logger& logger, Operations* operations) {
  const auto workers = static_cast<std::size_t>(std::max<std::uint64_t>(config.pool, 1));
  // One client for every worker: the idle connections are shared, about one per worker.
  http::ClientOptions client_options;
  client_options.keep_alive = config.upstream_keepalive;
  client_options.ca_file = config.upstream_ca;
  client_options.max_idle = workers;
  auto client = http::HttpClient::create(std::move(client_options));
  if (!client) {
    const std::string what = config.upstream_ca
                                 ? "cannot use TESVO_MCP_UPSTREAM_CA " + *config.upstream_ca
                                 : std::string("cannot set up TLS");
    logger.write("error", "tesvo-mcp: " + what + ": " + client.error(),
                 Json{{"error", client.error()}});
    return 1;
  }
  const HttpTransport transport = [client = std::move(*client)](
                                      std::string_view method, std::string_view url,
                                      const http::HeaderList& headers, std::string_view body) {
    return client->request(method, url, headers, body);
  };

  Metrics* metrics = operations != nullptr ? &operations->metrics : nullptr;
  http::ServerOptions options;
  // Plain lines stay the server's own.
  if (logger.json()) options.log = [&logger](std::string_view line) { logger.server_line(line); };
  if (metrics != nullptr) {
    metrics->show_server_gauges();
    options.gauges = {&metrics->connections_open, &metrics->workers_busy, &metrics->queue_depth};
  }
  http::Handler handler = [&config, &transport](const http::Request& request) {
    return handle_http_request(request, config, transport);
  };
  // Counting and access lines cost nothing unless asked for.
  if (metrics != nullptr || logger.json()) {
    handler = [&config, &transport, &logger, metrics](const http::Request& request) {
      const auto started = std::chrono::steady_clock::now();
      RequestTrace trace;
      const Observation observe{metrics, logger.json() ? &trace : nullptr};
      http::Response response = handle_http_request(request, config, transport, observe);
      const auto elapsed = std::chrono::steady_clock::now() - started;
      if (metrics != nullptr) metrics->count_http(http_route(request), response.status, elapsed);
      logger.access(request, response, elapsed, trace);
      return response;
    };
  }
  // The settings and the client outlive every worker: the server returns only when it could not
  // start.
  auto server = http::HttpServer::start(config.bind, workers, std::move(handler), options);
  if (!server) {
    logger.start_failure(config, server.error());
    return 1;
  }
  (*server)->detach();
  if (operations != nullptr) operations->readiness.listening.store(true);
  (*server)->run();
  logger.start_failure(config, "the server stopped");
  return 1;
}

}  // namespace tesvo::mcp
