/*
 * Builds and reads wire frames and runs one command exchange over them. write_frame sends a 4-byte
 * little-endian length and then the body, while read_frame and read_frame_or_eof both go through
 * read_frame_impl, which takes the prefix, checks it against max_body and then fills the body in
 * bounded steps. exchange chains these for one request: it serialises the command, writes it,
 * reads one reply limited to kMaxReplyBytes, parses it and hands it to interpret_reply. Each
 * failure is tagged with the WireErrorKind that says whether the command may have reached the
 * server.
 */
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
// A body buffer is reserved in steps of this size as its bytes arrive, so a peer that announces a
// large reply and then stalls or hangs up costs little memory.
constexpr std::size_t kBodyGrowStep = 1u << 20;

WireError wire_error(WireErrorKind kind, std::string message) {
  return WireError{kind, std::move(message)};
}

// Byte 0 is the least significant, so the bytes 01 02 00 00 give 0x0201 = 513; each byte is
// widened before shifting so that p[3] << 24 is done in unsigned arithmetic.
std::uint32_t decode_length(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The inverse of decode_length: 513 is written as 01 02 00 00.
void put_length(std::uint32_t n, char* out) {
  for (std::size_t i = 0; i < kPrefixBytes; ++i) {
    out[i] = static_cast<char>((n >> (8 * i)) & 0xffu);
  }
}

Expected<std::string> read_body(BufferedReader& in, std::uint32_t length) {
  std::string body;
  // Each pass asks for at most one grow step, so a 3 MiB body is reserved and read in three 1 MiB
  // pieces, and memory follows what has actually arrived; a zero length returns an empty body
  // without reading.
  while (body.size() < length) {
    const std::size_t want = std::min<std::size_t>(length - body.size(), kBodyGrowStep);
    body.reserve(body.size() + want);
    auto got = in.read_exact(body, want);
    if (!got) return Unexpected(std::move(got.error()));
  }
  return body;
}

Expected<std::optional<std::string>> read_frame_impl(BufferedReader& in, std::uint32_t max_body,
                                                     bool eof_allowed) {
  // Only on this path is the reader filled first: an empty fill means the stream ended before any
  // prefix byte, which is a clean end; one to three prefix bytes followed by the end still fail in
  // read_exact below.
  if (eof_allowed) {
    auto avail = in.fill();
    if (!avail) return Unexpected(std::move(avail.error()));
    if (avail->empty()) return std::optional<std::string>();
  }
  std::string prefix;
  prefix.reserve(kPrefixBytes);
  auto got = in.read_exact(prefix, kPrefixBytes);
  if (!got) return Unexpected(std::move(got.error()));
  const std::uint32_t length = decode_length(reinterpret_cast<const unsigned char*>(prefix.data()));
  // Checked before anything of the body is reserved or read; the limit is inclusive, so length ==
  // max_body passes.
  if (length > max_body) return fail("message too large");
  auto body = read_body(in, length);
  if (!body) return Unexpected(std::move(body.error()));
  return std::optional<std::string>(std::move(*body));
}

// Writes the prefix telling the kernel that the body follows at once, so that with TCP_NODELAY
// the two writes still leave as one segment and the peer wakes once, not twice.
Expected<void> write_prefix(int fd, std::string_view data, bool body_follows) {
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal; MSG_MORE is set only
  // when a non-empty body follows, since an empty body makes the prefix the whole frame.
  const int flags = MSG_NOSIGNAL | (body_follows ? MSG_MORE : 0);
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), flags);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // The descriptor is not a socket, so send cannot be used; the unsent rest goes through
      // write_all instead.
      if (err == ENOTSOCK) return write_all(fd, data);
      return fail(os_error_text(err));
    }
    // A zero-byte send would otherwise loop forever.
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Relies on fd_ being declared before in_, so fd_ already holds the moved descriptor when the
// Input is built over it.
Connection::Connection(Fd fd) : fd_(std::move(fd)), in_(std::make_unique<Input>(fd_.get())) {}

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
  // If the prefix went out but the body did not, the failure is still returned from here, and
  // exchange reports it as SendFailed.
  return write_all(fd, body);
}

Expected<std::string> read_frame(BufferedReader& in, std::uint32_t max_body) {
  // With eof_allowed false the optional is always engaged on success, so the double dereference
  // below always finds a body.
  auto r = read_frame_impl(in, max_body, false);
  if (!r) return Unexpected(std::move(r.error()));
  return std::move(**r);
}

Expected<std::optional<std::string>> read_frame_or_eof(BufferedReader& in, std::uint32_t max_body) {
  return read_frame_impl(in, max_body, true);
}

Expected<Json, WireError> interpret_reply(Json reply) {
  const Json* ok = find_member(reply, "ok");
  // Only the JSON literal true counts; "ok": 1 or "ok": "true" fall through to the error branch.
  if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
    // Moved out rather than copied: a reply may be megabytes.
    auto& members = reply.get_ref<Json::object_t&>();
    auto data = members.find("data");
    // A successful reply without "data" yields a JSON null.
    if (data == members.end()) return Json(nullptr);
    return std::move(data->second);
  }
  // "error" is used only when it is a string; any other reply gives the generic message.
  if (const std::string* error = find_string(reply, "error")) {
    return Unexpected(wire_error(WireErrorKind::ServerError, *error));
  }
  return Unexpected(wire_error(WireErrorKind::ServerError, "unknown wire error"));
}

Expected<Json, WireError> exchange(Connection& connection, const Json& command) {
  std::string body;
  body.reserve(128);
  try {
    dump_json_to(command, body);
  } catch (const std::exception& e) {
    // Nothing has been written yet, but the failure is tagged ReplyFailed, which the caller treats
    // as not to be resent.
    return Unexpected(wire_error(WireErrorKind::ReplyFailed, e.what()));
  }
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    // Refused before any byte goes out; resending elsewhere could not help.
    return Unexpected(wire_error(WireErrorKind::ReplyFailed, "message too large"));
  }

  if (auto sent = write_frame(connection.fd(), body); !sent) {
    return Unexpected(wire_error(WireErrorKind::SendFailed, std::move(sent.error())));
  }

  // From here on the request is out, so every failure (short read, oversized reply, bad JSON) is
  // ReplyFailed: the server may have acted, and the reader may hold part of a reply.
  auto reply_body = read_frame(connection.reader(), kMaxReplyBytes);
  if (!reply_body) {
    return Unexpected(wire_error(WireErrorKind::ReplyFailed, std::move(reply_body.error())));
  }
  auto reply = parse_json(*reply_body);
  if (!reply) return Unexpected(wire_error(WireErrorKind::ReplyFailed, std::move(reply.error())));
  return interpret_reply(std::move(*reply));
}

}  // namespace tesvo::client
