// An in-process HTTP upstream on a loopback port: it records every request (method, target,
// headers in order, body) and answers each from a scripted handler, one connection per request
// as the HTTP client uses them.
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
  std::string target;        // as sent, query included
  http::HeaderList headers;  // names as sent, in order
  std::string body;          // decoded (Content-Length or chunked)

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
  std::optional<std::string> raw;
};

UpstreamReply json_reply(std::uint16_t status, std::string body);

class FakeUpstream {
 public:
  using Script = std::function<UpstreamReply(const RecordedRequest&)>;

  // The default script answers 200 with the body {}.
  explicit FakeUpstream(Script script = nullptr);
  ~FakeUpstream();  // stops accepting and waits for the serving thread
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  void set_script(Script script);
  std::vector<RecordedRequest> requests() const;

 private:
  void run();
  void serve_one(Fd connection);

  Fd listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  Script script_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace tesvo::testing
