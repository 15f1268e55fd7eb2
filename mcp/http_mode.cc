#include "mcp/http_mode.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/fd.h"
#include "http/client.h"
#include "http/server.h"
#include "mcp/http_endpoint.h"

namespace tesvo::mcp {

int run_http_mode(const ServerConfig& config) {
  const auto workers = static_cast<std::size_t>(std::max<std::uint64_t>(config.pool, 1));
  // One client for every worker: the idle connections are shared, about one per worker.
  http::ClientOptions options;
  options.keep_alive = config.upstream_keepalive;
  options.ca_file = config.upstream_ca;
  options.max_idle = workers;
  auto client = http::HttpClient::create(std::move(options));
  if (!client) {
    const std::string what = config.upstream_ca
                                 ? "cannot use TESVO_MCP_UPSTREAM_CA " + *config.upstream_ca
                                 : std::string("cannot set up TLS");
    (void)write_all(STDERR_FILENO, "tesvo-mcp: " + what + ": " + client.error() + "\n");
    return 1;
  }
  const HttpTransport transport = [client = std::move(*client)](
                                      std::string_view method, std::string_view url,
                                      const http::HeaderList& headers, std::string_view body) {
    return client->request(method, url, headers, body);
  };
  // The settings outlive every worker: serve() returns only when the server could not start.
  const std::string failure =
      http::serve(config.bind, workers, [&config, &transport](const http::Request& request) {
        return handle_http_request(request, config, transport);
      });
  (void)write_all(STDERR_FILENO,
                  "tesvo-mcp: cannot serve on " + config.bind + ": " + failure + "\n");
  return 1;
}

}  // namespace tesvo::mcp
