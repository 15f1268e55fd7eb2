// Any byte stream from the database on a wire connection.
//
// Read as frames straight from the bytes, at any length, it must come out the same however the
// bytes are split into reads: whole, one byte at a time, and (for shorter inputs) cut in two at
// every boundary, through the connection's reader size and through one smaller than a length
// prefix. Reading must end or hand on frames, never crash, hang or over-allocate.
//
// Read by the WireBackend over a socket as the replies to a few commands, every command must end
// as those frames say (the reply's result or refusal; after a broken reply, no connection), and
// when the backend is gone no connection may be left open.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/frame.h"
#include "client/wire_backend.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/text.h"

namespace {

using tesvo::client::WireErrorKind;

// A socketpair's buffer holds this much without a reader, so the whole reply stream can be
// queued before the backend starts reading.
constexpr std::size_t kMaxStream = 64 * 1024;
constexpr int kCommands = 4;
// Reading every two-piece split costs the square of the length; beyond this only the other splits.
constexpr std::size_t kMaxSplitAll = 256;
// Zero bytes make a stream of empty frames; this many say enough.
constexpr std::size_t kMaxFrames = 512;

// The bytes in two reads: up to `cut`, then the rest.
class SplitSource final : public tesvo::ByteSource {
 public:
  SplitSource(std::string_view data, std::size_t cut) : data_(data), cut_(cut) {}
  tesvo::Expected<std::size_t> read(char* buf, std::size_t n) override {
    const std::size_t end = pos_ < cut_ ? cut_ : data_.size();
    const std::size_t take = std::min(n, end - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  std::string_view data_;
  std::size_t cut_;
  std::size_t pos_ = 0;
};

// The frames in order, then "eof" for a clean end between frames or the error that stopped it.
struct Outcome {
  std::vector<std::string> frames;
  std::string end;
  bool operator==(const Outcome&) const = default;
};

Outcome read_all(tesvo::ByteSource& source, std::size_t capacity) {
  tesvo::BufferedReader in(source, capacity);
  Outcome out;
  while (out.frames.size() < kMaxFrames) {
    auto frame = tesvo::client::read_frame_or_eof(in);
    if (!frame) {
      out.end = "error: " + frame.error();
      return out;
    }
    if (!*frame) {
      out.end = "eof";
      return out;
    }
    out.frames.push_back(std::move(**frame));
  }
  out.end = "enough";
  return out;
}

Outcome read_whole(std::string_view bytes, std::size_t piece, std::size_t capacity) {
  tesvo::StringSource source{std::string(bytes), piece};
  return read_all(source, capacity);
}

// What run_command must return for each command when the stream's frames are its replies: the
// result's compact text, or the message.
struct Reply {
  bool ok;
  std::string text;
  bool operator==(const Reply&) const = default;
};

std::vector<Reply> expected_replies(const Outcome& read) {
  std::vector<Reply> out;
  bool connected = true;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kCommands); ++i) {
    if (!connected) {
      // Both attempts ask the connector, which has nothing more to give.
      out.push_back({false, "connection refused"});
      continue;
    }
    if (i >= read.frames.size()) {
      // A clean end where a reply belongs is a short read to the client.
      out.push_back({false, read.end == "eof" ? "failed to fill whole buffer"
                                              : read.end.substr(std::strlen("error: "))});
      connected = false;
      continue;
    }
    auto parsed = tesvo::parse_json(read.frames[i]);
    if (!parsed) {
      out.push_back({false, parsed.error()});
      connected = false;
      continue;
    }
    auto reply = tesvo::client::interpret_reply(std::move(*parsed));
    if (!reply) {
      if (reply.error().kind != WireErrorKind::ServerError) std::abort();
      out.push_back({false, reply.error().message});
      continue;
    }
    out.push_back({true, tesvo::dump_json(*reply)});
  }
  return out;
}

// True when the far end of `peer` has been closed: what is queued is drained and end of stream
// follows (or a reset, when the far end closed with our bytes still unread), instead of "would
// block".
bool peer_closed(int peer) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno == ECONNRESET;
  }
}

void run_backend(std::string_view bytes, const std::vector<Reply>& expected) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  tesvo::Fd peer(fds[1]);
  std::optional<tesvo::Fd> connection{tesvo::Fd(fds[0])};
  if (!bytes.empty() && !tesvo::write_all(peer.get(), bytes)) std::abort();
  ::shutdown(peer.get(), SHUT_WR);

  {
    // The first connection carries the fuzzed stream; a later one cannot be had, so a command
    // after a broken connection fails at once instead of waiting on a fresh peer.
    tesvo::client::WireBackend backend(
        "fuzz:1", std::nullopt, std::nullopt,
        [&connection](const std::string&) -> tesvo::Expected<tesvo::Fd> {
          if (!connection) return tesvo::fail("connection refused");
          tesvo::Fd fd = std::move(*connection);
          connection.reset();
          return fd;
        });
    const tesvo::Json command = {{"cmd", "find"}, {"collection", "c"}, {"db", "d"}};
    for (int i = 0; i < kCommands; ++i) {
      tesvo::Expected<tesvo::Json> result = backend.run_command(command);
      // The message reaches the host inside a JSON string.
      if (!result && !tesvo::is_valid_utf8(result.error())) std::abort();
      const Reply got =
          result ? Reply{true, tesvo::dump_json(*result)} : Reply{false, result.error()};
      if (got != expected[static_cast<std::size_t>(i)]) std::abort();
    }
  }
  // The connection was handed over, so only the backend could still hold it open.
  if (!peer_closed(peer.get())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kConnectionReader = tesvo::client::kReadBufferBytes;
  // Smaller than the connection's, so that a cut also lands where the reader refills.
  constexpr std::size_t kSplitReader = 256;

  const Outcome whole = read_whole(bytes, SIZE_MAX, kConnectionReader);
  if (read_whole(bytes, 1, kConnectionReader) != whole) std::abort();
  if (read_whole(bytes, SIZE_MAX, 3) != whole) std::abort();
  if (size <= kMaxSplitAll) {
    for (std::size_t cut = 1; cut < size; ++cut) {
      SplitSource source(bytes, cut);
      if (read_all(source, kSplitReader) != whole) std::abort();
    }
  }

  if (size <= kMaxStream) run_backend(bytes, expected_replies(whole));
  return 0;
}
