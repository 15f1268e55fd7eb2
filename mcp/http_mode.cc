#include "mcp/http_mode.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/fd.h"
#include "http/server.h"
#include "mcp/http_endpoint.h"

namespace tesvo::mcp {

int run_http_mode(const ServerConfig& config) {
  const auto workers = static_cast<std::size_t>(std::max<std::uint64_t>(config.pool, 1));
  // The settings outlive every worker: serve() returns only when the server could not start.
  const std::string failure = http::serve(
      config.bind, workers,
      [&config](const http::Request& request) { return handle_http_request(request, config); });
  (void)write_all(STDERR_FILENO,
                  "tesvo-mcp: cannot serve on " + config.bind + ": " + failure + "\n");
  return 1;
}

}  // namespace tesvo::mcp
