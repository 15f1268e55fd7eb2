/*
 * Runs a loopback HTTP server on a background thread for tests. The constructor binds and starts
 * run(), which accepts connections and either serves one request inline or gives each kept-alive
 * connection a thread of its own. parse_request decodes a request from a BufferedReader, and
 * render turns an UpstreamReply into bytes. Each request is appended to requests_ under mu_, and
 * the script is copied under that lock but called without it. open_ lists the kept-alive
 * descriptors so the destructor can shut them down and join their threads.
 */
#include "tests/support/fake_upstream.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "core/net.h"
#include "core/text.h"

namespace tesvo::testing {

namespace {

// A line that read_line does not report complete within this bound makes line_of fail, which ends
// parsing of the connection.
constexpr std::size_t kLineLimit = 1 << 16;

// Returns the line without its trailing CR and LF. A read error, or a line left incomplete when
// the peer closes mid-line, gives nullopt, which parse_request treats as the end of the
// connection.
std::optional<std::string> line_of(BufferedReader& in) {
  std::string line;
  auto got = in.read_line(line, kLineLimit);
  if (!got || !got->complete) return std::nullopt;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The method and target are what lies before and between the first two spaces, so "GET /a?b=1
// HTTP/1.1" gives "GET" and "/a?b=1". Header lines without a colon are skipped. Nullopt on end of
// file or broken framing makes the callers stop serving the connection.
std::optional<RecordedRequest> parse_request(BufferedReader& in) {
  auto line = line_of(in);
  if (!line) return std::nullopt;
  RecordedRequest request;
  const std::size_t sp1 = line->find(' ');
  // With no first space the search starts at npos, so sp2 is npos too and the check below rejects
  // the line.
  const std::size_t sp2 = line->find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  request.method = line->substr(0, sp1);
  request.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    auto header = line_of(in);
    if (!header) return std::nullopt;
    if (header->empty()) break;
    const std::size_t colon = header->find(':');
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(std::string(trim_spaces(header->substr(0, colon))),
                                 std::string(trim_spaces(header->substr(colon + 1))));
  }
  // Content-Length is looked at before chunked coding, so it wins when both are sent; with
  // neither, the body stays empty.
  if (const std::string* length = request.header("Content-Length")) {
    std::uint64_t n = 0;
    if (!parse_u64(*length, n) || !in.read_exact(request.body, static_cast<std::size_t>(n))) {
      return std::nullopt;
    }
  } else if (const std::string* coding = request.header("Transfer-Encoding");
             coding != nullptr && equals_ignore_ascii_case(*coding, "chunked")) {
    for (;;) {
      auto size_line = line_of(in);
      std::uint64_t size = 0;
      // Each chunk is a hex size line, the data, then a line that is read and discarded. Size 0
      // ends the body after consuming exactly one more line, so a trailer of several lines is not
      // read.
      if (!size_line || !parse_hex_u64(*size_line, size)) return std::nullopt;
      if (size == 0) {
        (void)line_of(in);
        break;
      }
      if (!in.read_exact(request.body, static_cast<std::size_t>(size))) return std::nullopt;
      (void)line_of(in);
    }
  }
  return request;
}

// Raw bytes skip all framing. Otherwise Content-Length is always computed from the body, and
// without keep-alive the close is announced before the blank line.
std::string render(const UpstreamReply& reply, bool keep_alive) {
  if (reply.raw) return *reply.raw;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
  out += reply.body;
  return out;
}

}  // namespace

const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equals_ignore_ascii_case(n, name)) return &v;
  }
  return nullptr;
}

UpstreamReply json_reply(std::uint16_t status, std::string body) {
  UpstreamReply reply;
  reply.status = status;
  // Any status but 200 gets the generic reason, e.g. json_reply(404, ...) writes "HTTP/1.1 404
  // Status".
  reply.reason = status == 200 ? "OK" : "Status";
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

FakeUpstream::FakeUpstream(Script script, bool keep_alive)
    : keep_alive_(keep_alive), script_(std::move(script)) {
  auto listener = listen_loopback(port_);
  if (!listener) {
    std::cerr << "fake upstream: cannot listen: " << listener.error() << "\n";
    // Aborting here stops the test at once instead of leaving an object with no listening socket.
    std::abort();
  }
  listener_ = std::move(*listener);
  // The thread starts only after listener_ is set, because run() reads it.
  thread_ = std::thread([this] { run(); });
}

// The accept thread is joined first so that servers_ no longer grows while it is walked. Open
// kept-alive sockets are then shut down to wake their threads from blocking reads, and those
// threads are joined.
FakeUpstream::~FakeUpstream() {
  // Wakes the blocked accept; the serving thread then sees the failure and ends.
  (void)::shutdown(listener_.get(), SHUT_RDWR);
  thread_.join();
  {
    std::scoped_lock lock(mu_);
    for (const int fd : open_) (void)::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& server : servers_) server.join();
}

std::size_t FakeUpstream::connections() const {
  std::scoped_lock lock(mu_);
  return accepted_;
}

std::string FakeUpstream::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeUpstream::set_script(Script script) {
  std::scoped_lock lock(mu_);
  script_ = std::move(script);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

void FakeUpstream::run() {
  for (;;) {
    Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      // These errors are transient; any other failure, including the one caused by the
      // destructor's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::size_t number = 0;
    {
      std::scoped_lock lock(mu_);
      // The number is taken under the lock and captured by the serving thread, so every request on
      // a kept-alive connection carries its connection's accept number.
      number = ++accepted_;
      if (keep_alive_) open_.push_back(connection.get());
    }
    if (!keep_alive_) {
      // Served on this thread, so a slow script delays the next accept.
      serve_one(std::move(connection));
      continue;
    }
    servers_.emplace_back([this, number, c = std::move(connection)]() mutable {
      serve_kept_alive(std::move(c), number);
    });
  }
}

// The 10-second receive timeout bounds how long an idle client can hold this thread. Because the
// script runs unlocked, it may call set_script or requests() itself.
void FakeUpstream::serve_kept_alive(Fd connection, std::size_t number) {
  (void)set_recv_timeout(connection.get(), std::chrono::seconds(10));
  FdSource source(connection.get());
  BufferedReader in(source);
  for (;;) {
    std::optional<RecordedRequest> request = parse_request(in);
    if (!request) break;
    request->connection = number;
    Script script;
    {
      std::scoped_lock lock(mu_);
      requests_.push_back(*request);
      script = script_;
    }
    const UpstreamReply reply = script ? script(*request) : json_reply(200, "{}");
    using Then = UpstreamReply::Then;
    if (reply.then == Then::kResetWithoutReply) {
      // A zero linger turns the close into an abort.
      const linger abort{1, 0};
      (void)::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
    if (reply.then == Then::kCloseWithoutReply) break;
    // render with keep_alive true never writes "Connection: close", even for kClose, so the client
    // learns of the close only from the socket.
    if (!write_all(connection.get(), render(reply, true))) break;
    if (reply.then == Then::kClose) break;
  }
  // Closed under the lock, so that serving() never counts a closed connection and the
  // destructor never shuts down a descriptor number that was reused.
  std::scoped_lock lock(mu_);
  std::erase(open_, connection.get());
  connection.reset();
}

std::size_t FakeUpstream::serving() const {
  std::scoped_lock lock(mu_);
  return open_.size();
}

// request->connection comes from accepted_, which run() raised for this connection just before
// calling here on the same thread, so no other accept can change it meanwhile. The final SHUT_WR
// sends a FIN that ends until-close bodies, and the descriptor closes when connection goes out of
// scope.
void FakeUpstream::serve_one(Fd connection) {
  (void)set_recv_timeout(connection.get(), std::chrono::seconds(10));
  FdSource source(connection.get());
  BufferedReader in(source);
  std::optional<RecordedRequest> request = parse_request(in);
  if (!request) return;
  {
    std::scoped_lock lock(mu_);
    request->connection = accepted_;
  }
  Script script;
  {
    std::scoped_lock lock(mu_);
    requests_.push_back(*request);
    script = script_;
  }
  const UpstreamReply reply = script ? script(*request) : json_reply(200, "{}");
  (void)write_all(connection.get(), render(reply, false));
  (void)::shutdown(connection.get(), SHUT_WR);
}

}  // namespace tesvo::testing
