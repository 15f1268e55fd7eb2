// The HTTP/1.1 server frame: a listening socket, one poller that holds every open connection
// and reads requests as their bytes arrive, and a fixed pool of workers that run the handler
// on whole requests and write the replies. The poller runs on one thread at a time: an idle
// worker, which then serves the first request it read itself and queues the others, or, while
// every worker is busy, the thread in run(), which hands each request on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "http/message.h"

namespace tesvo::http {

// Runs on a worker thread and may block; shared settings travel in the closure.
using Handler = std::function<Response(const Request&)>;

// Counters the server keeps current for whoever watches it (metrics); each may be null.
struct ServerGauges {
  std::atomic<std::int64_t>* connections_open = nullptr;  // accepted and not yet closed
  std::atomic<std::int64_t>* workers_busy = nullptr;      // running the handler or replying
  std::atomic<std::int64_t>* queue_depth = nullptr;       // whole requests waiting for a worker
};

struct ServerOptions {
  // Whole requests waiting for a worker; while this many wait, new connections are refused.
  std::size_t queue_capacity = 1024;
  // How long a connection may stay silent before its first request and between requests.
  std::chrono::milliseconds idle_timeout{30000};
  // Bounds the request line and header section together, from their first byte, so that a
  // client that trickles bytes cannot hold its connection for ever.
  std::chrono::milliseconds head_deadline{30000};
  // How long a body may wait for its next bytes.
  std::chrono::milliseconds body_timeout{30000};
  // Open client connections held at once; one more is closed unanswered.
  std::size_t max_connections = 10000;
  // Largest request body, by Content-Length or as the sum of the chunks.
  std::uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Body bytes held across all connections before their readers wait; one body at a time
  // may always go on, so a body larger than the rest of the budget is still read.
  std::uint64_t body_budget = std::uint64_t{512} << 20;
  // How long drain() lets requests run before they are cut.
  std::chrono::milliseconds drain_timeout{25000};
  // Writes one diagnostic line (given without its line feed); standard error when empty.
  std::function<void(std::string_view)> log;
  ServerGauges gauges;
};

class HttpServer {
 public:
  // Resolves `bind`, listens on the first address that works and starts max(workers, 1)
  // workers named http-worker-<i>. The failure text is the resolver's or the system's.
  static Expected<std::unique_ptr<HttpServer>> start(std::string_view bind, std::size_t workers,
                                                     Handler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // Watches the workers until stop(), or until a drain has finished or run out of time: when
  // the poller or a queued request has waited for a short while with nobody to take it, it
  // wakes an idle worker for it, or runs the poller itself while every worker is busy.
  void run();
  // Safe from any thread, once: stop accepting (after taking the connections already waiting
  // to be accepted), let every request that has arrived run to its reply, sent with
  // "Connection: close", close idle connections, and let run() return when none is left or
  // drain_timeout has passed. Logs one line as it starts and one as it ends.
  void drain();
  // Ends run(), closes the queue and waits for each worker to finish its request. For tests
  // and the development database; the program drains instead.
  void stop();

  struct Shared;

 private:
  HttpServer() = default;
  void stop_workers();

  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
};

}  // namespace tesvo::http
