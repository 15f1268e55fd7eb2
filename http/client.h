// A small blocking HTTP/1.1 client for the REST upstream: http:// and https:// (verified TLS),
// one connection per request or, when reuse is on, connections kept in a bounded idle set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

namespace tesvo::http {

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// Reads one whole reply (status line, headers, body) from a connection's reader; the same rules
// and error texts as http_request, without the socket.
Expected<HttpReply> read_http_reply(BufferedReader& in);

// A reply read from a connection meant to carry more: interim 1xx replies are skipped, replies
// to which HTTP gives no body (101, 204, 304) end after their head, and `reusable` says whether the
// reply ended by its own framing on an HTTP/1.1 connection the upstream did not close (no
// "Connection: close", no body read until the close, no stray bytes left in `in`).
struct KeptAliveReply {
  HttpReply reply;
  bool reusable = false;
};
Expected<KeptAliveReply> read_kept_alive_reply(BufferedReader& in);

// Sends one request on a connection of its own and reads the whole reply; https:// peers are
// verified against the system's trust store. The error text is what the REST mapping wraps.
Expected<HttpReply> http_request(std::string_view method, std::string_view url,
                                 const HeaderList& headers, std::string_view body);

// Idle connections are closed after this long unused.
inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{4000};

struct ClientOptions {
  // http:// upstreams reuse connections only when this is on; https:// always does.
  bool keep_alive = false;
  // PEM bundle trusted instead of the system's trust store for https:// upstreams.
  std::optional<std::string> ca_file;
  // Most idle connections held at once (about one per worker).
  std::size_t max_idle = 8;
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
};

class Connection;
class TlsContext;

// Shared by every worker. A request on a reused connection that fails before any byte of the
// reply arrived is sent again once, on a new connection, when it is a GET; other methods report
// the failure, since the upstream may have applied them.
class HttpClient {
 public:
  // Fails when the CA bundle cannot be read or holds no certificate.
  static Expected<std::shared_ptr<HttpClient>> create(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Expected<HttpReply> request(std::string_view method, std::string_view url,
                              const HeaderList& headers, std::string_view body);

  std::size_t idle_count() const;

 private:
  struct Idle {
    std::string key;  // scheme, host and port
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  explicit HttpClient(ClientOptions options);
  std::unique_ptr<Connection> take_idle(const std::string& key);
  void put_idle(std::string key, std::unique_ptr<Connection> connection);
  void sweep();

  ClientOptions options_;
  std::shared_ptr<const TlsContext> tls_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Idle> idle_;  // most recently used last
  std::thread sweeper_;
};

}  // namespace tesvo::http
