// The wire side of the development database: length-prefixed JSON frames, the ok/data/error
// envelope, SCRAM-SHA-256 through "authenticate" / "authenticate_continue", and one thread per
// connection up to a fixed number of connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/scram_server.h"
#include "core/expected.h"
#include "core/fd.h"
#include "core/json.h"
#include "devdb/auth.h"
#include "devdb/engine.h"

namespace tesvo::devdb {

// A request may carry a whole 16 MiB document plus its command; anything larger is refused.
constexpr std::uint32_t kMaxRequestBytes = 32u << 20;

// One connection's protocol state, apart from the socket.
class WireSession {
 public:
  WireSession(Engine& engine, const Credentials& credentials);

  // The reply envelope for one request body.
  Json handle_body(std::string_view body);
  Json handle(const Json& request);

  bool authenticated() const { return authenticated_; }

 private:
  Json authenticate(const Json& request);
  Json authenticate_continue(const Json& request);

  Engine& engine_;
  const Credentials& credentials_;
  bool authenticated_;
  Access access_ = Access::kReadWrite;
  std::optional<client::ScramServerSession> pending_;
  Access pending_access_ = Access::kReadOnly;
};

Json ok_envelope(Json data);
Json error_envelope(std::string message);

// Starts `task` on a detached thread; false when the system has no thread to give.
using ThreadStarter = std::function<bool(std::function<void()> task)>;
bool start_detached(std::function<void()> task);

struct WireOptions {
  std::size_t max_connections = 64;
  // An idle connection is dropped after this long without a request.
  std::chrono::milliseconds idle_timeout{300000};
  // How each connection gets its thread; a test puts one here that refuses.
  ThreadStarter start_thread = start_detached;
};

class WireServer {
 public:
  static Expected<std::unique_ptr<WireServer>> start(std::string_view bind, Engine& engine,
                                                     const Credentials& credentials,
                                                     WireOptions options = {});
  ~WireServer();
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  std::uint16_t port() const;
  // Accepts until stop().
  void run();
  // Ends run(), closes every connection and waits for their threads.
  void stop();

 private:
  WireServer(Engine& engine, const Credentials& credentials, WireOptions options)
      : engine_(engine), credentials_(credentials), options_(options) {}
  void serve_connection(Fd conn);

  Engine& engine_;
  const Credentials& credentials_;
  WireOptions options_;
  Fd listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards the set of open connections and the count below
  std::condition_variable idle_;
  std::set<int> open_;
  std::size_t active_ = 0;
};

}  // namespace tesvo::devdb
