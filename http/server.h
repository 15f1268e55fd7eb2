// The HTTP/1.1 server frame: a listening socket, an accepting loop, a bounded queue of accepted
// connections and a fixed pool of workers, each serving one keep-alive connection at a time.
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
  std::atomic<std::int64_t>* queue_depth = nullptr;       // accepted, waiting for a worker
};

struct ServerOptions {
  std::size_t queue_capacity = 1024;
  // Bounds every single read of a connection, so an idle keep-alive connection is dropped.
  std::chrono::milliseconds receive_timeout{30000};
  // Bounds the request line and header section together, so a client that trickles bytes
  // cannot hold a worker for ever. Bodies have only the per-read timeout.
  std::chrono::milliseconds head_deadline{30000};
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

  // The accepting loop, on the calling thread, until stop().
  void run();
  // Ends run(), closes the queue and waits for each worker to finish its connection. For tests:
  // the program never stops its server.
  void stop();
  // Lets the workers run on their own; the server object must then live for ever.
  void detach();

  struct Shared;

 private:
  HttpServer() = default;
  void stop_workers();

  Fd listener_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stopping_{false};
};

// Starts the server and accepts on the calling thread for ever; returns only when it cannot
// start, with the failure text.
std::string serve(std::string_view bind, std::size_t workers, Handler handler,
                  ServerOptions options = {});

}  // namespace tesvo::http
