#include "client/frame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <utility>

#include "core/fd.h"

namespace tesvo::client {
namespace {

constexpr std::size_t kPrefixBytes = 4;
// A body buffer grows at most this far ahead of the bytes that actually arrived, so a peer that
// announces a large reply and then stalls or hangs up costs little memory.
constexpr std::size_t kBodyGrowStep = 1u << 20;

WireError wire_error(WireErrorKind kind, std::string message) {
  return WireError{kind, std::move(message)};
}

constexpr const char* kShortRead = "failed to fill whole buffer";

// Reads until `buf[0..n)` is full or the stream ends; returns how many bytes arrived, so the
// caller can tell a clean end between frames from a truncated frame.
Expected<std::size_t> read_up_to(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = read_some(fd, buf + got, n - got);
    if (!r) return Unexpected(std::move(r.error()));
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

std::uint32_t decode_length(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_length(std::uint32_t n, char* out) {
  for (std::size_t i = 0; i < kPrefixBytes; ++i) {
    out[i] = static_cast<char>((n >> (8 * i)) & 0xffu);
  }
}

Expected<std::string> read_body(int fd, std::uint32_t length) {
  std::string body;
  std::size_t have = 0;
  while (have < length) {
    const std::size_t want = std::min<std::size_t>(length, have + kBodyGrowStep);
    body.resize(want);
    auto got = read_up_to(fd, body.data() + have, want - have);
    if (!got) return Unexpected(std::move(got.error()));
    if (*got < want - have) return fail(kShortRead);
    have = want;
  }
  return body;
}

Expected<std::optional<std::string>> read_frame_impl(int fd, std::uint32_t max_body,
                                                     bool eof_allowed) {
  unsigned char prefix[kPrefixBytes];
  auto got = read_up_to(fd, reinterpret_cast<char*>(prefix), kPrefixBytes);
  if (!got) return Unexpected(std::move(got.error()));
  if (*got == 0 && eof_allowed) return std::optional<std::string>();
  if (*got < kPrefixBytes) return fail(kShortRead);
  const std::uint32_t length = decode_length(prefix);
  if (length > max_body) return fail("message too large");
  auto body = read_body(fd, length);
  if (!body) return Unexpected(std::move(body.error()));
  return std::optional<std::string>(std::move(*body));
}

// Writes the prefix telling the kernel that the body follows at once, so that with TCP_NODELAY
// the two writes still leave as one segment and the peer wakes once, not twice.
Expected<void> write_prefix(int fd, std::string_view data, bool body_follows) {
  const int flags = MSG_NOSIGNAL | (body_follows ? MSG_MORE : 0);
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), flags);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == ENOTSOCK) return write_all(fd, data);
      return fail(os_error_text(err));
    }
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string encode_frame(std::string_view body) {
  std::string out(kPrefixBytes, '\0');
  put_length(static_cast<std::uint32_t>(body.size()), out.data());
  out.append(body);
  return out;
}

Expected<void> write_frame(int fd, std::string_view body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) return fail("message too large");
  char prefix[kPrefixBytes];
  put_length(static_cast<std::uint32_t>(body.size()), prefix);
  // Two writes, prefix then body; no copy of the body into one buffer.
  auto r = write_prefix(fd, std::string_view(prefix, kPrefixBytes), !body.empty());
  if (!r) return r;
  return write_all(fd, body);
}

Expected<std::string> read_frame(int fd, std::uint32_t max_body) {
  auto r = read_frame_impl(fd, max_body, false);
  if (!r) return Unexpected(std::move(r.error()));
  return std::move(**r);
}

Expected<std::optional<std::string>> read_frame_or_eof(int fd, std::uint32_t max_body) {
  return read_frame_impl(fd, max_body, true);
}

Expected<Json, WireError> interpret_reply(Json reply) {
  const Json* ok = find_member(reply, "ok");
  if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
    // Moved out rather than copied: a reply may be megabytes.
    auto& members = reply.get_ref<Json::object_t&>();
    auto data = members.find("data");
    if (data == members.end()) return Json(nullptr);
    return std::move(data->second);
  }
  if (const std::string* error = find_string(reply, "error")) {
    return Unexpected(wire_error(WireErrorKind::ServerError, *error));
  }
  return Unexpected(wire_error(WireErrorKind::ServerError, "unknown wire error"));
}

Expected<Json, WireError> exchange(int fd, const Json& command) {
  std::string body;
  body.reserve(128);
  try {
    dump_json_to(command, body);
  } catch (const std::exception& e) {
    return Unexpected(wire_error(WireErrorKind::ReplyFailed, e.what()));
  }
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    // Refused before any byte goes out; resending elsewhere could not help.
    return Unexpected(wire_error(WireErrorKind::ReplyFailed, "message too large"));
  }

  if (auto sent = write_frame(fd, body); !sent) {
    return Unexpected(wire_error(WireErrorKind::SendFailed, std::move(sent.error())));
  }

  auto reply_body = read_frame(fd, kMaxReplyBytes);
  if (!reply_body) {
    return Unexpected(wire_error(WireErrorKind::ReplyFailed, std::move(reply_body.error())));
  }
  auto reply = parse_json(*reply_body);
  if (!reply) return Unexpected(wire_error(WireErrorKind::ReplyFailed, std::move(reply.error())));
  return interpret_reply(std::move(*reply));
}

}  // namespace tesvo::client
