// An in-process wire database for tests and benchmarks.
//
// It listens on 127.0.0.1 at an ephemeral port, serves each connection on its own thread,
// records every frame it receives and answers from a script: queued replies first (in order,
// whatever the connection), then the handler, which by default echoes the command back as
// {"ok":true,"data":<command>}. With FakeScram it also plays the server side of SCRAM-SHA-256
// and refuses commands on connections that have not authenticated. The destructor ends every
// connection and joins every thread.
//
//   testing::FakeWireServer server;
//   server.push(testing::FakeReply::error("no such collection"));
//   client::WireBackend backend(server.address(), std::nullopt, std::nullopt);
//   backend.run_command({{"cmd", "count"}});   // -> "no such collection"
//   backend.run_command({{"cmd", "count"}});   // -> {"cmd":"count"} (echo)
//   server.accepted();                         // 1
//   server.received()[1].json;                 // {"cmd":"count"}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/json.h"

namespace tesvo::testing {

// What the server writes in answer to one frame, and what it does with the connection then.
struct FakeReply {
  enum class After { Keep, Close, Reset };

  std::string bytes;  // written as they are, prefix included
  After after = After::Keep;

  static FakeReply ok(const Json& data);             // {"data":<data>,"ok":true}
  static FakeReply error(std::string_view message);  // {"error":<message>,"ok":false}
  static FakeReply envelope(const Json& body);       // any JSON value as the body
  static FakeReply body(std::string_view text);      // any body text, framed
  static FakeReply raw(std::string bytes);           // anything: bad prefixes, cut frames
  static FakeReply silence();                        // no answer; the connection stays open
  static FakeReply hang_up();                        // no answer; orderly close

  FakeReply then_close() &&;  // orderly close after writing
  FakeReply then_reset() &&;  // close with a reset after writing (the peer sees ECONNRESET)
};

// One frame as received.
struct Received {
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on
  std::string body;
  Json json;  // null when the body is not valid JSON
};

// Credentials for the server side of SCRAM-SHA-256.
struct FakeScram {
  FakeScram(std::string user_name, std::string user_password,
            std::string salt_bytes = "fake wire salt", std::uint32_t iteration_count = 4096,
            std::string server_nonce_suffix = {})
      : user(std::move(user_name)),
        password(std::move(user_password)),
        salt(std::move(salt_bytes)),
        iterations(iteration_count),
        nonce_suffix(std::move(server_nonce_suffix)) {}

  std::string user;
  std::string password;
  std::string salt;  // raw bytes
  std::uint32_t iterations;
  std::string nonce_suffix;  // appended to the client nonce; random when empty
};

class FakeWireServer {
 public:
  using Handler = std::function<FakeReply(const Received&)>;

  FakeWireServer();
  explicit FakeWireServer(FakeScram scram);
  ~FakeWireServer();
  FakeWireServer(const FakeWireServer&) = delete;
  FakeWireServer& operator=(const FakeWireServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  // Queues a reply for the next frame (authentication frames excluded when SCRAM is on).
  void push(FakeReply reply);
  void set_handler(Handler handler);
  // Benchmarks switch recording off so memory stays flat.
  void set_recording(bool on);

  std::vector<Received> received() const;  // authentication frames included
  std::size_t accepted() const;
  std::size_t closed() const;  // connections that have ended, whichever side ended them

  // Bounded waits; false when the time runs out first.
  bool wait_received(std::size_t frames, std::chrono::milliseconds timeout = kWait);
  bool wait_closed(std::size_t connections, std::chrono::milliseconds timeout = kWait);

  // Ends every open connection, as a restarting server would: an orderly close, or with
  // `reset` a reset, after which the client's next write fails at once.
  void drop_connections(bool reset = false);

  static constexpr std::chrono::milliseconds kWait{10000};

 private:
  struct Live {
    int fd;
    bool dropped = false;
    bool reset = false;
  };

  struct Session;  // one connection's authentication state
  struct Credentials;

  void start();
  void accept_loop();
  void serve(Fd conn, std::size_t id);
  FakeReply answer(const Received& frame, Session& session);
  FakeReply next_reply(const Received& frame);

  std::optional<FakeScram> scram_;
  std::shared_ptr<const Credentials> credentials_;
  Fd listener_;
  std::uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<FakeReply> queue_;
  std::shared_ptr<const Handler> handler_;
  bool recording_ = true;
  std::vector<Received> received_;
  std::size_t received_count_ = 0;
  std::size_t accepted_ = 0;
  std::size_t closed_ = 0;
  std::map<std::size_t, Live> live_;
  std::vector<std::thread> connection_threads_;
  std::thread accept_thread_;
};

}  // namespace tesvo::testing
