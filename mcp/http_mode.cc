#include "mcp/http_mode.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/fd.h"
#include "http/server.h"
#include "mcp/http_endpoint.h"

namespace tesvo::mcp {

int run_http_mode(const ServerConfig& config) {
  // Built once and shared, read-only, by every worker for the life of the process.
  auto settings = std::make_shared<const HttpSettings>(
      HttpSettings{config.upstream, config.db, config.writes, config.host_compat,
                   config.max_result_bytes, config.allowed_origins});
  const auto workers = static_cast<std::size_t>(std::max<std::uint64_t>(config.pool, 1));
  const std::string failure = http::serve(
      config.bind, workers,
      [settings](const http::Request& request) { return handle_http_request(request, *settings); });
  (void)write_all(STDERR_FILENO,
                  "tesvo-mcp: cannot serve on " + config.bind + ": " + failure + "\n");
  return 1;
}

}  // namespace tesvo::mcp
