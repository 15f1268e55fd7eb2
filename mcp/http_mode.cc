#include "mcp/http_mode.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

#include "http/client.h"
#include "http/server.h"
#include "mcp/http_endpoint.h"

namespace tesvo::mcp {
namespace {

// Every connection is a descriptor: take what the hard limit allows, so that the connection
// limit rather than the soft default (often 1024) decides how many clients are held.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

http::ServerOptions server_options(const ServerConfig& config) {
  using std::chrono::seconds;
  // Beyond this a number of seconds stops meaning anything and would overflow the clock.
  static constexpr std::uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;
  const auto secs = [](std::uint64_t n) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        seconds(static_cast<seconds::rep>(std::min(n, kMaxSeconds))));
  };
  http::ServerOptions options;
  options.idle_timeout = secs(config.idle_seconds);
  options.max_connections = static_cast<std::size_t>(config.max_connections);
  options.max_body_bytes = config.max_body_bytes;
  options.drain_timeout = secs(config.drain_seconds);
  return options;
}

}  // namespace

int run_http_mode(const ServerConfig& config, const Logger& logger, Operations* operations) {
  raise_descriptor_limit();
  // SIGTERM and SIGINT are blocked in every thread, taken by one thread of their own, which can
  // then call into the server like any other thread. Blocked before any thread starts (the
  // upstream client's included), since a thread inherits the mask it is started with.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  (void)::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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
  http::ServerOptions options = server_options(config);
  // Plain lines stay the server's own.
  if (logger.json()) options.log = [&logger](std::string_view line) { logger.server_line(line); };
  if (metrics != nullptr) {
    metrics->show_server_gauges();
    options.gauges = {&metrics->connections_open, &metrics->workers_busy, &metrics->queue_depth};
  }
  // The settings and the client outlive every worker: this function does not return once
  // serving.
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
  auto server = http::HttpServer::start(config.bind, workers, std::move(handler), options);
  if (!server) {
    logger.start_failure(config, server.error());
    return 1;
  }
  http::HttpServer* running = server->get();
  Readiness* readiness = operations != nullptr ? &operations->readiness : nullptr;
  try {
    std::thread([running, stop_signals, readiness] {
      int signal = 0;
      (void)::sigwait(&stop_signals, &signal);
      if (readiness != nullptr) readiness->draining.store(true);
      running->drain();
      (void)::sigwait(&stop_signals, &signal);
      ::_exit(1);  // a second signal: no more waiting
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the signals end the process as they did before.
    (void)::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  }
  if (readiness != nullptr) readiness->listening.store(true);
  running->run();
  // The drain is over; requests it cut may still be on worker threads, so the process ends
  // here rather than through destructors those threads could still be using.
  ::_exit(0);
}

}  // namespace tesvo::mcp
