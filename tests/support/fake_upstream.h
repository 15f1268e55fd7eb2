// An in-process HTTP upstream on a loopback port: it records every request (method, target,
// headers in order, body) and answers each from a scripted handler. By default it serves one
// request per connection; kept alive, it serves each connection on a thread of its own until the
// client closes it or a reply says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "http/message.h"

namespace tesvo::testing {

struct RecordedRequest {
  std::string method;
  std::string target;          // as sent, query included
  http::HeaderList headers;    // names as sent, in order
  std::string body;            // decoded (Content-Length or chunked)
  std::size_t connection = 0;  // which connection it came on, numbered from 1 in accept order

  // First header of that name, ignoring ASCII case; nullptr when absent.
  const std::string* header(std::string_view name) const;
};

struct UpstreamReply {
  std::uint16_t status = 200;
  std::string reason = "OK";
  http::HeaderList headers;
  std::string body;  // sent with a Content-Length line
  // When set, these bytes are sent instead of the reply above (malformed replies, chunked or
  // until-close bodies); the connection is closed after them. An empty text closes at once.
  // Kept alive, what follows them is decided by `then`.
  std::optional<std::string> raw;

  // Kept-alive connections: what becomes of the connection once the request has been read.
  enum class Then {
    kKeepOpen,           // reply and wait for the next request
    kClose,              // reply, then close without saying so beforehand
    kCloseWithoutReply,  // close at once (a FIN): the request was taken, nothing comes back
    kResetWithoutReply,  // abort the connection (an RST) without a reply
  };
  Then then = Then::kKeepOpen;
};

UpstreamReply json_reply(std::uint16_t status, std::string body);

class FakeUpstream {
 public:
  using Script = std::function<UpstreamReply(const RecordedRequest&)>;

  // The default script answers 200 with the body {}.
  explicit FakeUpstream(Script script = nullptr, bool keep_alive = false);
  ~FakeUpstream();  // stops accepting and waits for the serving thread
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  void set_script(Script script);
  std::vector<RecordedRequest> requests() const;
  std::size_t connections() const;  // accepted so far
  std::size_t serving() const;      // kept-alive connections still open on this side

 private:
  void run();
  void serve_one(Fd connection);
  void serve_kept_alive(Fd connection, std::size_t number);

  Fd listener_;
  std::uint16_t port_ = 0;
  const bool keep_alive_;
  mutable std::mutex mu_;
  Script script_;
  std::vector<RecordedRequest> requests_;
  std::size_t accepted_ = 0;
  std::vector<int> open_;  // kept-alive connections being served, shut down on destruction
  std::vector<std::thread> servers_;
  std::thread thread_;
};

}  // namespace tesvo::testing
