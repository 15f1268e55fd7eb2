/*
 * Client-side helpers for tests that speak raw HTTP. read_reply parses one response from a
 * BufferedReader, keeping the exact head bytes, the headers in order, and the body decoded by
 * chunked coding, Content-Length or read-until-close, checked in that order. RawClient owns a
 * socket together with the FdSource and BufferedReader built on it, so several replies on one
 * connection are read through one buffer. Failures come back as Expected error text.
 */
#include "tests/support/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/net.h"
#include "core/text.h"

namespace tesvo::testing {

namespace {

constexpr std::size_t kLineLimit = 1 << 20;

Expected<std::string> line_of(BufferedReader& in) {
  std::string line;
  auto got = in.read_line(line, kLineLimit);
  if (!got) return Unexpected(std::move(got.error()));
  // A line cut short is an error carrying the partial text, so a test sees what did arrive.
  if (!got->complete) return fail("reply cut short: '" + line + "'");
  return line;
}

std::string strip_crlf(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

const std::string* ParsedReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equals_ignore_ascii_case(n, name)) return &v;
  }
  return nullptr;
}

// reply.head gathers every line as received, CRLF included. The status is the three characters
// after the first space, e.g. "HTTP/1.1 404 Not Found" gives 404.
Expected<ParsedReply> read_reply(BufferedReader& in) {
  ParsedReply reply;
  auto status_line = line_of(in);
  if (!status_line) return Unexpected(std::move(status_line.error()));
  reply.head = *status_line;
  const std::string status = strip_crlf(*status_line);
  const std::size_t sp = status.find(' ');
  std::uint64_t code = 0;
  if (sp == std::string::npos || !parse_u64(status.substr(sp + 1, 3), code)) {
    return fail("bad status line '" + status + "'");
  }
  reply.status = static_cast<std::uint16_t>(code);

  for (;;) {
    auto line = line_of(in);
    if (!line) return Unexpected(std::move(line.error()));
    reply.head += *line;
    const std::string text = strip_crlf(*line);
    if (text.empty()) break;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return fail("bad header line '" + text + "'");
    std::string value = text.substr(colon + 1);
    // Only one leading space is dropped and trailing whitespace is kept, so tests see any other
    // padding as sent.
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(text.substr(0, colon), std::move(value));
  }

  // The value must equal "chunked" exactly, case included. Because this is checked before
  // Content-Length, a reply carrying both is read as chunked.
  if (const std::string* coding = reply.header("Transfer-Encoding");
      coding != nullptr && *coding == "chunked") {
    reply.chunked = true;
    for (;;) {
      auto size_line = line_of(in);
      if (!size_line) return Unexpected(std::move(size_line.error()));
      std::uint64_t size = 0;
      if (!parse_hex_u64(strip_crlf(*size_line), size)) return fail("bad chunk size line");
      if (size == 0) {
        auto end = line_of(in);
        if (!end) return Unexpected(std::move(end.error()));
        // Exactly CRLF must follow, so a reply with trailers fails here.
        if (*end != "\r\n") return fail("no blank line after the last chunk");
        return reply;
      }
      // Sizes are kept in order so that tests can check how the body was split.
      reply.chunk_sizes.push_back(static_cast<std::size_t>(size));
      if (auto read = in.read_exact(reply.body, static_cast<std::size_t>(size)); !read) {
        return Unexpected(std::move(read.error()));
      }
      auto end = line_of(in);
      if (!end) return Unexpected(std::move(end.error()));
      if (*end != "\r\n") return fail("chunk data not followed by CRLF");
    }
  }
  if (const std::string* length = reply.header("Content-Length")) {
    std::uint64_t n = 0;
    if (!parse_u64(*length, n)) return fail("bad Content-Length '" + *length + "'");
    if (auto read = in.read_exact(reply.body, static_cast<std::size_t>(n)); !read) {
      return Unexpected(std::move(read.error()));
    }
    return reply;
  }
  // With neither header the body runs to close, capped at 1 << 30 bytes (1 GiB).
  if (auto read = in.read_to_end(reply.body, std::size_t{1} << 30); !read) {
    return Unexpected(std::move(read.error()));
  }
  return reply;
}

// The receive timeout makes later reads fail instead of hanging. source_ and reader_ are
// heap-allocated so that the addresses the reader keeps stay valid when the client is moved out.
Expected<RawClient> RawClient::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto addrs = resolve_host("127.0.0.1", port);
  if (!addrs) return Unexpected(std::move(addrs.error()));
  auto fd = connect_any(*addrs);
  if (!fd) return Unexpected(std::move(fd.error()));
  if (auto t = set_recv_timeout(fd->get(), timeout); !t) return Unexpected(std::move(t.error()));
  RawClient client;
  client.fd_ = std::move(*fd);
  client.source_ = std::make_unique<FdSource>(client.fd_.get());
  client.reader_ = std::make_unique<BufferedReader>(*client.source_);
  return client;
}

// Connects a socket the caller has already created to IPv4 loopback at port, then sets the same
// timeout and reader as connect.
Expected<RawClient> RawClient::connect_socket(Fd socket, std::uint16_t port,
                                              std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  if (auto t = set_recv_timeout(socket.get(), timeout); !t) return Unexpected(std::move(t.error()));
  RawClient client;
  client.fd_ = std::move(socket);
  client.source_ = std::make_unique<FdSource>(client.fd_.get());
  client.reader_ = std::make_unique<BufferedReader>(*client.source_);
  return client;
}

Expected<void> RawClient::send(std::string_view bytes) { return write_all(fd_.get(), bytes); }

Expected<ParsedReply> RawClient::read_reply() { return testing::read_reply(*reader_); }

Expected<std::string> RawClient::read_to_close() {
  std::string out;
  if (auto read = reader_->read_to_end(out, std::size_t{1} << 30); !read) {
    return Unexpected(std::move(read.error()));
  }
  return out;
}

Expected<void> RawClient::expect_closed_unanswered() {
  // A reset counts as a close: a server that closes with unread request bytes sends one.
  std::string got(reader_->buffered());
  char buf[4096];
  for (;;) {
    auto n = read_some(fd_.get(), buf, sizeof buf);
    // A reset is recognised by comparing the error text with the text for ECONNRESET.
    if (!n && n.error() != os_error_text(ECONNRESET)) return Unexpected(std::move(n.error()));
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  if (!got.empty()) {
    // Any byte means the server answered; the message shows the count and at most the first 200
    // bytes.
    return fail("received " + std::to_string(got.size()) + " bytes: " + got.substr(0, 200));
  }
  return {};
}

// Half-closes the connection: the server sees the end of the request while this side can still
// read the reply.
void RawClient::shutdown_write() { (void)::shutdown(fd_.get(), SHUT_WR); }

}  // namespace tesvo::testing
