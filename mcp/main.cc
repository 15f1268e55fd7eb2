#include <unistd.h>
#include <csignal>

#include "client/wire_backend.h"
#include "core/fd.h"
#include "mcp/admin.h"
#include "mcp/config.h"
#include "mcp/context.h"
#include "mcp/http_mode.h"
#include "mcp/log.h"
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
  const Logger logger(config.log_format);
  logger.startup(config);
  auto operations = start_operations(config, logger);
  if (!operations) {
    logger.write("error",
                 "tesvo-mcp: cannot serve admin on " + *config.admin + ": " + operations.error(),
                 Json{{"admin", *config.admin}, {"error", operations.error()}});
    return 1;
  }
  Operations* ops = operations->get();
  if (config.mode == Mode::kHttp) return run_http_mode(config, logger, ops);

  // No connection is opened until the first tool call needs one.
  client::WireBackend wire(config.addr, config.user, config.password);
  if (ops == nullptr) {
    run_stdio_loop(RequestContext{config, wire});
    return 0;
  }
  CountingBackend counted(wire, BackendKind::kWire, ops->metrics);
  // Standard input is the only "listener" of stdio mode, and it is open from here on.
  ops->readiness.listening.store(true);
  run_stdio_loop(RequestContext{config, counted, Observation{&ops->metrics, nullptr}});
  return 0;
}
