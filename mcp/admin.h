// The admin listener: Prometheus metrics, liveness and readiness on an address of their own,
// served by a few threads of their own, so that a busy or draining server still answers its
// probes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "http/message.h"
#include "http/tls.h"
#include "mcp/config.h"
#include "mcp/metrics.h"

namespace tesvo::mcp {

// Whether a tool call would be served now. The backend check runs at most once a second and
// by one probe at a time; the others use the last answer.
class Readiness {
 public:
  using Check = std::function<Expected<void>()>;
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kCheckInterval{1};
  static constexpr std::chrono::seconds kFreshFor{3};

  explicit Readiness(Check check) : check_(std::move(check)) {}

  // Set by the transport once it accepts work, and when it starts to drain.
  std::atomic<bool> listening{false};
  std::atomic<bool> draining{false};

  // nullopt when ready; otherwise why not.
  std::optional<std::string> unready_reason(Clock::time_point now = Clock::now());

 private:
  Check check_;
  std::mutex checking_;  // try-locked: a probe never waits for another one's check
  std::atomic<std::int64_t> last_attempt_ns_{INT64_MIN};
  std::atomic<std::int64_t> last_success_ns_{INT64_MIN};
  std::mutex error_mu_;  // held only to copy the text
  std::string last_error_;
};

// A TCP connect to `host_port` that gives up after `timeout`.
Expected<void> connect_check(const std::string& host_port, std::chrono::milliseconds timeout);

// The same followed by a verified TLS handshake with the host of `host_port`.
Expected<void> tls_check(const http::TlsContext& context, const std::string& host_port,
                         std::chrono::milliseconds timeout);

// "host:port" of a base URL (http 80, https 443 by default), or the failure.
Expected<std::string> url_authority(std::string_view url);

// What the readiness probe connects to: the upstream in HTTP mode (with a TLS handshake for an
// https:// one), the wire server in stdio mode.
Readiness::Check backend_check(const ServerConfig& config);

// The admin routes: GET /metrics, /livez, /readyz; 404 for anything else.
http::Response admin_response(const http::Request& request, const Metrics& metrics,
                              Readiness& readiness);

class AdminServer {
 public:
  // Listens on `bind` and serves with `threads` threads named admin-<i>, one request per
  // connection.
  static Expected<std::unique_ptr<AdminServer>> start(std::string_view bind, const Metrics& metrics,
                                                      Readiness& readiness,
                                                      std::size_t threads = 2);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  std::uint16_t port() const;
  // The address as bound, the port resolved ("127.0.0.1:9464").
  std::string address() const;

 private:
  AdminServer(const Metrics& metrics, Readiness& readiness)
      : metrics_(metrics), readiness_(readiness) {}
  void run();

  const Metrics& metrics_;
  Readiness& readiness_;
  Fd listener_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tesvo::mcp

namespace tesvo::mcp {

class Logger;

// What an operator watches: the counters, the readiness state and the listener serving them.
struct Operations {
  explicit Operations(const ServerConfig& config) : readiness(backend_check(config)) {}
  Metrics metrics;
  Readiness readiness;
  std::unique_ptr<AdminServer> server;
};

// Starts the admin listener when `config.admin` asks for it and logs where it listens; nullptr
// when it is off. The failure text when it cannot listen.
Expected<std::unique_ptr<Operations>> start_operations(const ServerConfig& config,
                                                       const Logger& logger);

}  // namespace tesvo::mcp
