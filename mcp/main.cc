#include <unistd.h>
#include <csignal>

#include "client/wire_backend.h"
#include "core/fd.h"
#include "mcp/config.h"
#include "mcp/context.h"
#include "mcp/http_mode.h"
#include "mcp/stdio.h"

using namespace tesvo;
using namespace tesvo::mcp;

int main(int argc, char** argv) {
  // A host that goes away must turn our next write into an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const ArgumentOutcome args = examine_arguments(argc, argv);
  if (!args.run) {
    (void)write_all(STDOUT_FILENO, args.out);
    (void)write_all(STDERR_FILENO, args.err);
    return args.status;
  }

  const ServerConfig config = read_config(process_environment());
  if (config.mode == Mode::kHttp) {
    (void)write_all(STDERR_FILENO, http_startup_line(config));
    return run_http_mode(config);
  }

  (void)write_all(STDERR_FILENO, stdio_startup_line(config));
  // No connection is opened until the first tool call needs one.
  client::WireBackend backend(config.addr, config.user, config.password);
  const RequestContext context{config, backend};
  run_stdio_loop(context);
  return 0;
}
