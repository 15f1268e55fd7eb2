#include "mcp/http_mode.h"

#include <string>
#include <unistd.h>

#include "core/fd.h"

namespace tesvo::mcp {

int run_http_mode(const ServerConfig& config) {
  // Until the HTTP server is built in, starting it fails the way any start failure does.
  const std::string line = "tesvo-mcp: cannot serve on " + config.bind +
                           ": HTTP transport not available in this build\n";
  (void)write_all(STDERR_FILENO, line);
  return 1;
}

}  // namespace tesvo::mcp
