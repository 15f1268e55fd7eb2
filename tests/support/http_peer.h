// A raw HTTP/1.1 peer for tests: sends bytes as they are and reads replies byte for byte, so
// that tests can check heads, chunk sizes and closes exactly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "http/message.h"

namespace tesvo::testing {

struct ParsedReply {
  std::uint16_t status = 0;
  std::string head;                      // status line through the blank line, as received
  http::HeaderList headers;              // names and values as received, in order
  std::string body;                      // decoded
  std::vector<std::size_t> chunk_sizes;  // non-empty when the body came chunked (final 0 not kept)
  bool chunked = false;

  // First header of that name, ignoring ASCII case; nullptr when absent.
  const std::string* header(std::string_view name) const;
};

// Parses one reply from `in`: the body by Content-Length or chunked coding (a reply with
// neither is read to the end of the stream).
Expected<ParsedReply> read_reply(BufferedReader& in);

class RawClient {
 public:
  // Connects to 127.0.0.1:`port`; every read waits at most `timeout`.
  static Expected<RawClient> connect(std::uint16_t port,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same with a socket made beforehand: connecting then opens no descriptor.
  static Expected<RawClient> connect_socket(
      Fd socket, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Expected<void> send(std::string_view bytes);
  Expected<ParsedReply> read_reply();
  // Everything until the peer closes; fails on a read error (the timeout included).
  Expected<std::string> read_to_close();
  // Reads until the peer closes or resets the connection; fails when any byte arrives first.
  Expected<void> expect_closed_unanswered();
  void shutdown_write();
  int fd() const { return fd_.get(); }
  void close() { fd_.reset(); }

 private:
  RawClient() = default;
  Fd fd_;
  std::unique_ptr<FdSource> source_;
  std::unique_ptr<BufferedReader> reader_;
};

}  // namespace tesvo::testing
