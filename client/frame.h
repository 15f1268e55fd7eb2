// One command exchange on an open wire connection: a 4-byte little-endian length, a compact JSON
// body, and the reply envelope {ok, data, error}. Opening, reusing and closing connections is the
// caller's business; nothing here closes a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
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

// The four length bytes followed by `body`, as one string (for peers that script raw replies).
std::string encode_frame(std::string_view body);

// Writes the length prefix and then the body, as two writes. Fails without writing anything
// when the body does not fit the 32-bit length ("message too large").
Expected<void> write_frame(int fd, std::string_view body);

// Reads one frame and returns its body. A length above `max_body` fails with "message too large"
// before any body byte is read; the stream ending early fails with "failed to fill whole buffer".
Expected<std::string> read_frame(int fd, std::uint32_t max_body = kMaxReplyBytes);

// The same, for servers: nullopt when the stream ends cleanly before the first prefix byte (the
// peer hung up between frames).
Expected<std::optional<std::string>> read_frame_or_eof(int fd,
                                                       std::uint32_t max_body = kMaxReplyBytes);

// Turns a parsed reply body into the command's result: `data` (null when absent) when `ok` is
// the literal true, otherwise a ServerError carrying `error` or "unknown wire error".
Expected<Json, WireError> interpret_reply(Json reply);

// Sends `command` as one frame and reads the one reply frame. Call it qualified
// (client::exchange): with a Json argument, argument-dependent lookup also finds std::exchange.
Expected<Json, WireError> exchange(int fd, const Json& command);

}  // namespace tesvo::client
