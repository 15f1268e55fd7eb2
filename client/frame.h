// One command exchange on an open wire connection: a 4-byte little-endian length, a compact JSON
// body, and the reply envelope {ok, data, error}. Frames are read from a BufferedReader, so the
// same code reads a socket, a byte string or fuzz input. Opening, reusing and closing connections
// is the caller's business; nothing here closes a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/fd.h"
#include "core/json.h"

namespace tesvo::client {

// Largest reply body accepted; the limit is inclusive.
constexpr std::uint32_t kMaxReplyBytes = 16u << 20;

enum class WireErrorKind {
  SendFailed,   // the request was not (fully) written; the command may be sent elsewhere
  ReplyFailed,  // the request may have been seen; the connection is unusable, never resend
  ServerError,  // a well-formed refusal; the connection stays healthy
};

struct WireError {
  WireErrorKind kind;
  std::string message;
};

// What a connection's reader asks the socket for at once: a typical reply arrives in one read,
// and a large one costs one read per 64 KiB.
constexpr std::size_t kReadBufferBytes = 64u << 10;

// An open wire connection: the socket and the one reader over it. The reader takes whatever has
// arrived, which may run past the frame it returns (a reply sent ahead, a stray second frame);
// those bytes belong to the next read on this connection, so the reader lives exactly as long as
// the socket and travels with it (to the idle stack and back).
class Connection {
 public:
  explicit Connection(Fd fd);

  int fd() const { return fd_.get(); }
  BufferedReader& reader() { return in_->reader; }

 private:
  // On the heap: the reader refers to its source, and a Connection is moved around.
  struct Input {
    explicit Input(int fd) : source(fd), reader(source, kReadBufferBytes) {}
    FdSource source;
    BufferedReader reader;
  };

  Fd fd_;
  std::unique_ptr<Input> in_;
};

// The four length bytes followed by `body`, as one string (for peers that script raw replies).
std::string encode_frame(std::string_view body);

// Writes the length prefix and then the body, as two writes. Fails without writing anything
// when the body does not fit the 32-bit length ("message too large").
Expected<void> write_frame(int fd, std::string_view body);

// Reads one frame and returns its body. A length above `max_body` fails with "message too large"
// before any body byte is taken; the stream ending early fails with "failed to fill whole
// buffer". The body buffer grows with the bytes that arrive, not with the announced length.
Expected<std::string> read_frame(BufferedReader& in, std::uint32_t max_body = kMaxReplyBytes);

// The same, for servers: nullopt when the stream ends cleanly before the first prefix byte (the
// peer hung up between frames).
Expected<std::optional<std::string>> read_frame_or_eof(BufferedReader& in,
                                                       std::uint32_t max_body = kMaxReplyBytes);

// Turns a parsed reply body into the command's result: `data` (null when absent) when `ok` is
// the literal true, otherwise a ServerError carrying `error` or "unknown wire error".
Expected<Json, WireError> interpret_reply(Json reply);

// Sends `command` as one frame and reads the one reply frame. Call it qualified
// (client::exchange): with a Json argument, argument-dependent lookup also finds std::exchange.
Expected<Json, WireError> exchange(Connection& connection, const Json& command);

}  // namespace tesvo::client
