// Any byte stream from the database on a wire connection, read by the WireBackend as replies to
// a few commands. Every command must end with a result or an error (never a crash, hang or
// runaway allocation), and when the backend is gone no connection may be left open.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "client/wire_backend.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/text.h"

namespace {

// A socketpair's buffer holds this much without a reader, so the whole reply stream can be
// queued before the backend starts reading.
constexpr std::size_t kMaxStream = 64 * 1024;
constexpr int kCommands = 4;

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxStream) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  tesvo::Fd peer(fds[1]);
  std::optional<tesvo::Fd> connection{tesvo::Fd(fds[0])};
  if (size > 0 &&
      !tesvo::write_all(peer.get(), std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::abort();
  }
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
      if (result) (void)tesvo::dump_json(*result);
    }
  }
  // The connection was handed over, so only the backend could still hold it open.
  if (!peer_closed(peer.get())) std::abort();
  return 0;
}
