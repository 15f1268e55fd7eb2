#include "http/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "core/fd.h"
#include "core/net.h"
#include "core/text.h"
#include "http/tls.h"

namespace tesvo::http {

namespace {

constexpr std::chrono::seconds kReceiveTimeout{30};
// Status, header and chunk-size lines longer than this (raw bytes with the line feed) are
// malformed: a peer that never ends a line must not make the call collect bytes for ever.
constexpr std::size_t kMaxReplyLine = 8192;
// Largest response body accepted (inclusive), whether announced by Content-Length, summed over
// chunks or read until the close: the REST replies that tool results are made of are far
// smaller, and a lying or runaway upstream must not make a worker hold gigabytes.
constexpr std::uint64_t kMaxResponseBody = std::uint64_t{256} << 20;
constexpr const char* kBodyTooLarge = "response body too large";
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

struct Target {
  bool tls = false;
  std::string host;
  std::uint16_t port = 80;
  std::string path;

  // Connections are interchangeable exactly when these agree.
  std::string key() const {
    return (tls ? "https://" : "http://") + host + ":" + std::to_string(port);
  }
};

Expected<Target> split_url(std::string_view url) {
  constexpr std::string_view kPlain = "http://";
  constexpr std::string_view kSecure = "https://";
  Target target;
  std::string_view rest;
  if (url.size() > 6 && url.substr(0, kPlain.size()) == kPlain) {
    rest = url.substr(kPlain.size());
  } else if (url.substr(0, kSecure.size()) == kSecure) {
    rest = url.substr(kSecure.size());
    target.tls = true;
    target.port = 443;
  } else {
    return fail("only http:// URLs are supported");
  }
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::size_t colon = authority.rfind(':');
  target.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::uint64_t port = 0;
    if (!parse_u64(authority.substr(colon + 1), port) || port > 65535) {
      return fail("invalid port");
    }
    target.port = static_cast<std::uint16_t>(port);
  }
  return target;
}

// One line, line ending kept (empty at the end of the stream); nullopt when it is longer than
// kMaxReplyLine.
Expected<std::optional<std::string>> read_reply_line(BufferedReader& in) {
  std::string line;
  auto got = in.read_line(line, kMaxReplyLine);
  if (!got) return Unexpected(std::move(got.error()));
  if (got->over_limit) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

// Reads and drops the rest of a line, however long, without holding it.
Expected<void> discard_line(BufferedReader& in) {
  for (;;) {
    std::string piece;
    auto got = in.read_line(piece, kMaxReplyLine);
    if (!got) return Unexpected(std::move(got.error()));
    if (!got->over_limit) return {};
  }
}

// Words separated by runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const bool space = is_white_space(next_char(s, pos));
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

struct StatusLine {
  std::uint16_t status = 0;
  bool http11 = false;  // the version word is HTTP/1.1 exactly
};

Expected<StatusLine> read_status(BufferedReader& in) {
  auto line = read_reply_line(in);
  if (!line) return Unexpected(std::move(line.error()));
  if (!*line) return fail("malformed status line");
  if (!is_valid_utf8(**line)) return fail(kNotUtf8);
  const std::vector<std::string_view> words = split_words(**line);
  std::uint64_t status = 0;
  if (words.size() < 2 || !parse_u64(words[1], status) || status > 65535) {
    return fail("malformed status line");
  }
  return StatusLine{static_cast<std::uint16_t>(status), words[0] == "HTTP/1.1"};
}

struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;
  bool close = false;  // "Connection: close"
};

// True when a comma-separated header value lists `token` (ASCII case ignored).
bool lists_token(std::string_view value, std::string_view token) {
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    if (equals_ignore_ascii_case(trim_white_space(value.substr(pos, comma - pos)), token)) {
      return true;
    }
    pos = comma + 1;
  }
  return false;
}

Expected<Framing> read_headers(BufferedReader& in) {
  Framing framing;
  for (;;) {
    auto line = read_reply_line(in);
    if (!line) return Unexpected(std::move(line.error()));
    if (!*line) {
      // An over-long header line is skipped like any other malformed one.
      if (auto rest = discard_line(in); !rest) return Unexpected(std::move(rest.error()));
      continue;
    }
    if (!is_valid_utf8(**line)) return fail(kNotUtf8);
    const std::string_view header = trim_white_space_end(**line);
    if (header.empty()) return framing;  // also the end of the stream
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(trim_white_space(header.substr(0, colon)));
    const std::string_view value = trim_white_space(header.substr(colon + 1));
    if (name == "transfer-encoding") {
      if (equals_ignore_ascii_case(value, "chunked")) framing.chunked = true;
    } else if (name == "content-length") {
      std::uint64_t length = 0;
      framing.length =
          parse_u64(value, length) ? std::optional<std::uint64_t>(length) : std::nullopt;
    } else if (name == "connection") {
      if (lists_token(value, "close")) framing.close = true;
    }
  }
}

// Reads one line that should be empty; true when it was a bare line ending. Its failures do
// not fail the reply: they only make the connection unfit for another request.
bool skip_empty_line(BufferedReader& in) {
  auto line = read_reply_line(in);
  if (!line) return false;
  if (!*line) {
    (void)discard_line(in);
    return false;
  }
  return **line == "\r\n" || **line == "\n";
}

// Request bodies up to this size leave in the same write as the head.
constexpr std::size_t kCoalesceBodyBytes = 16384;

// Interim (1xx) replies skipped before the real one, at most.
constexpr int kMaxInterimReplies = 8;

// Trailer lines end a chunked body on a kept-alive connection; this many at most.
constexpr int kMaxTrailerLines = 64;

// Appends a chunked body. The result says whether the body ended cleanly: every chunk followed
// by a bare line ending and, with `trailers`, the trailer section read up to its blank line
// (without, one line after the last chunk is read and ignored, whatever it holds).
Expected<bool> read_chunked(BufferedReader& in, std::string& body, bool trailers) {
  bool clean = true;
  for (;;) {
    auto line = read_reply_line(in);
    if (!line) return Unexpected(std::move(line.error()));
    if (!*line) return fail("bad chunk size");
    if (!is_valid_utf8(**line)) return fail(kNotUtf8);
    std::uint64_t size = 0;
    if (!parse_hex_u64(trim_white_space(**line), size)) return fail("bad chunk size");
    if (size == 0) {
      if (!trailers) {
        (void)discard_line(in);  // the line after the last chunk
        return clean;
      }
      for (int n = 0; n < kMaxTrailerLines; ++n) {
        auto trailer = read_reply_line(in);
        if (!trailer || !*trailer || (*trailer)->empty() || (*trailer)->back() != '\n') {
          return false;
        }
        if (**trailer == "\r\n" || **trailer == "\n") return clean;
      }
      return false;
    }
    if (size > kMaxResponseBody - body.size()) return fail(kBodyTooLarge);
    if (auto read = in.read_exact(body, static_cast<std::size_t>(size)); !read) {
      return Unexpected(std::move(read.error()));
    }
    if (!skip_empty_line(in)) clean = false;  // the line ending after the chunk data
  }
}

// The head of a request: the Host line names the host alone, never the port.
std::string request_head(std::string_view method, const Target& target, bool keep_alive,
                         const HeaderList& headers, std::size_t body_size) {
  std::string head;
  head.reserve(128 + target.path.size() + target.host.size());
  head.append(method);
  head += ' ';
  head += target.path;
  head += " HTTP/1.1\r\nHost: ";
  head += target.host;
  head += keep_alive ? "\r\nConnection: keep-alive\r\nContent-Length: "
                     : "\r\nConnection: close\r\nContent-Length: ";
  head += std::to_string(body_size);
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Whether a failed socket call means the peer closed or reset the connection, as opposed to a
// timeout or a local fault.
bool peer_went_away(int err) {
  return err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ENOTCONN;
}

}  // namespace

// One upstream connection, plain or TLS; reads through it are counted so that a failure can be
// placed before or after the first reply byte.
class Connection final : public ByteSource {
 public:
  Connection(Fd fd, std::unique_ptr<TlsStream> tls) : fd_(std::move(fd)), tls_(std::move(tls)) {}

  Expected<void> write(std::string_view data) {
    if (tls_) return tls_->write_all(data);
    return write_all(fd_.get(), data, true);
  }

  Expected<std::size_t> read(char* buf, std::size_t n) override {
    if (tls_) {
      auto got = tls_->read(buf, n);
      if (!got) {
        closed_ = peer_went_away(tls_->last_error());
        return got;
      }
      if (*got == 0) closed_ = true;
      received_ += *got;
      return got;
    }
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf, n);
      if (got > 0) {
        received_ += static_cast<std::size_t>(got);
        return static_cast<std::size_t>(got);
      }
      if (got == 0) {
        closed_ = true;
        return std::size_t{0};
      }
      const int err = errno;
      if (err == EINTR) continue;
      closed_ = peer_went_away(err);
      return fail(os_error_text(err));
    }
  }

  // Like curl before reusing a connection: an idle connection must have nothing to read. End
  // of stream, a reset or unexpected bytes all mean it cannot carry another request.
  bool still_open() const {
    if (tls_ && tls_->has_pending()) return false;
    char byte = 0;
    const ssize_t got = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  bool has_pending() const { return tls_ && tls_->has_pending(); }

  // Before an exchange: forget the previous one.
  void begin_exchange() {
    received_ = 0;
    closed_ = false;
  }
  std::size_t received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  Fd fd_;  // declared first: the TLS session uses it until it is gone
  std::unique_ptr<TlsStream> tls_;
  std::size_t received_ = 0;
  bool closed_ = false;  // the last read saw the end of the stream or a reset
};

namespace {

Expected<std::unique_ptr<Connection>> open_connection(const Target& target, const TlsContext* tls) {
  auto addrs = resolve_host(target.host, target.port);
  if (!addrs) return Unexpected(std::move(addrs.error()));
  auto connection = connect_any(*addrs);
  if (!connection) return Unexpected(std::move(connection.error()));
  const int fd = connection->get();
  if (auto timeout = set_recv_timeout(fd, kReceiveTimeout); !timeout) {
    return Unexpected(std::move(timeout.error()));
  }
  set_nodelay(fd);
  std::unique_ptr<TlsStream> stream;
  if (target.tls) {
    auto session = TlsStream::connect(*tls, fd, target.host);
    if (!session) return Unexpected(std::move(session.error()));
    stream = std::move(*session);
  }
  return std::make_unique<Connection>(std::move(*connection), std::move(stream));
}

// What one request on one connection came to.
struct Exchange {
  Expected<HttpReply> reply = HttpReply{};
  bool reusable = false;
  // Failed before any reply byte because the peer closed or reset the connection (or the
  // request could not be written): the request may be sent again elsewhere if it is safe to.
  bool lost_before_reply = false;
};

Exchange exchange(Connection& connection, std::string_view head, std::string_view body,
                  bool keep_alive) {
  Exchange out;
  connection.begin_exchange();
  if (auto sent = connection.write(head); !sent) {
    out.reply = Unexpected(std::move(sent.error()));
    out.lost_before_reply = true;
    return out;
  }
  if (!body.empty()) {
    if (auto sent = connection.write(body); !sent) {
      out.reply = Unexpected(std::move(sent.error()));
      out.lost_before_reply = true;
      return out;
    }
  }
  BufferedReader in(connection, kReadBufferBytes);
  if (!keep_alive) {
    out.reply = read_http_reply(in);
  } else {
    auto kept = read_kept_alive_reply(in);
    if (kept) {
      out.reusable = kept->reusable && !connection.has_pending();
      out.reply = std::move(kept->reply);
    } else {
      out.reply = Unexpected(std::move(kept.error()));
    }
  }
  if (!out.reply) out.lost_before_reply = connection.received() == 0 && connection.closed();
  return out;
}

std::shared_ptr<const TlsContext> system_tls() {
  // Built on first use and shared by every one-shot call; a failure is retried next time.
  static std::mutex mu;
  static std::shared_ptr<const TlsContext> context;
  std::scoped_lock lock(mu);
  if (!context) {
    auto made = TlsContext::create(std::nullopt);
    if (made) context = std::move(*made);
  }
  return context;
}

}  // namespace

Expected<HttpReply> http_request(std::string_view method, std::string_view url,
                                 const HeaderList& headers, std::string_view body) {
  auto target = split_url(url);
  if (!target) return Unexpected(std::move(target.error()));
  std::shared_ptr<const TlsContext> tls;
  if (target->tls) {
    tls = system_tls();
    if (!tls) return fail("TLS handshake failed: cannot load the system trust store");
  }
  auto connection = open_connection(*target, tls.get());
  if (!connection) return Unexpected(std::move(connection.error()));
  const std::string head = request_head(method, *target, false, headers, body.size());
  return std::move(exchange(**connection, head, body, false).reply);
}

Expected<HttpReply> read_http_reply(BufferedReader& in) {
  HttpReply reply;
  auto status = read_status(in);
  if (!status) return Unexpected(std::move(status.error()));
  reply.status = status->status;
  auto framing = read_headers(in);
  if (!framing) return Unexpected(std::move(framing.error()));

  Expected<void> read_body;
  if (framing->chunked) {
    auto chunked = read_chunked(in, reply.body, false);
    if (!chunked) return Unexpected(std::move(chunked.error()));
  } else if (framing->length) {
    if (*framing->length > kMaxResponseBody) return fail(kBodyTooLarge);
    read_body = in.read_exact(reply.body, static_cast<std::size_t>(*framing->length));
  } else {
    read_body = in.read_to_end(reply.body, kMaxResponseBody);
  }
  if (!read_body) return Unexpected(std::move(read_body.error()));
  return reply;
}

Expected<KeptAliveReply> read_kept_alive_reply(BufferedReader& in) {
  KeptAliveReply out;
  Expected<StatusLine> status = StatusLine{};
  Expected<Framing> framing = Framing{};
  for (int interim = 0;; ++interim) {
    status = read_status(in);
    if (!status) return Unexpected(std::move(status.error()));
    framing = read_headers(in);
    if (!framing) return Unexpected(std::move(framing.error()));
    // Interim replies (100 Continue, 103 Early Hints) precede the real one on the same
    // connection; 101 hands the connection to another protocol and is final.
    const std::uint16_t code = status->status;
    const bool interim_reply = code >= 100 && code <= 199 && code != 101;
    if (!interim_reply || interim == kMaxInterimReplies) break;
  }
  out.reply.status = status->status;
  bool clean = true;

  const std::uint16_t code = status->status;
  if (code >= 100 && code <= 199) {
    clean = false;  // no body, and nothing more this client could read on it
  } else if (code == 204 || code == 304) {
    // No body, whatever the head announces.
  } else if (framing->chunked) {
    auto chunked = read_chunked(in, out.reply.body, true);
    if (!chunked) return Unexpected(std::move(chunked.error()));
    clean = *chunked;
  } else if (framing->length) {
    if (*framing->length > kMaxResponseBody) return fail(kBodyTooLarge);
    auto read = in.read_exact(out.reply.body, static_cast<std::size_t>(*framing->length));
    if (!read) return Unexpected(std::move(read.error()));
  } else {
    auto read = in.read_to_end(out.reply.body, kMaxResponseBody);
    if (!read) return Unexpected(std::move(read.error()));
    clean = false;  // the body ended with the connection
  }
  // Bytes after the reply were never asked for: the stream is out of step.
  out.reusable = clean && status->http11 && !framing->close && in.buffered().empty();
  return out;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

Expected<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  auto tls = TlsContext::create(options.ca_file);
  if (!tls) return Unexpected(std::move(tls.error()));
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  client->tls_ = std::move(*tls);
  // Closes connections that stayed idle too long even when no request comes to notice.
  client->sweeper_ = std::thread([raw = client.get()] { raw->sweep(); });
  return client;
}

HttpClient::~HttpClient() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void HttpClient::sweep() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, options_.idle_timeout / 2 + std::chrono::milliseconds(1));
    const auto now = std::chrono::steady_clock::now();
    std::vector<Idle> expired;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (now - it->since >= options_.idle_timeout) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    if (expired.empty()) continue;
    lock.unlock();
    expired.clear();  // closed without the lock
    lock.lock();
  }
}

std::size_t HttpClient::idle_count() const {
  std::scoped_lock lock(mu_);
  return idle_.size();
}

std::unique_ptr<Connection> HttpClient::take_idle(const std::string& key) {
  for (;;) {
    std::unique_ptr<Connection> candidate;
    bool expired = false;
    {
      std::scoped_lock lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key != key) continue;
        expired = std::chrono::steady_clock::now() - it->since >= options_.idle_timeout;
        candidate = std::move(it->connection);
        idle_.erase(std::next(it).base());
        break;
      }
    }
    if (!candidate) return nullptr;
    if (!expired && candidate->still_open()) return candidate;
    // Closed here, outside the lock; the next one is tried.
  }
}

void HttpClient::put_idle(std::string key, std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> surplus;
  {
    std::scoped_lock lock(mu_);
    if (idle_.size() >= options_.max_idle) {
      // The oldest goes: the newest is the likeliest to be still open next time.
      if (idle_.empty()) {
        surplus = std::move(connection);
      } else {
        surplus = std::move(idle_.front().connection);
        idle_.erase(idle_.begin());
      }
    }
    if (connection) {
      idle_.push_back(
          Idle{std::move(key), std::move(connection), std::chrono::steady_clock::now()});
    }
  }
  // `surplus` is closed here, after the unlock.
}

Expected<HttpReply> HttpClient::request(std::string_view method, std::string_view url,
                                        const HeaderList& headers, std::string_view body) {
  auto target = split_url(url);
  if (!target) return Unexpected(std::move(target.error()));
  const bool reuse = target->tls || options_.keep_alive;
  std::string head = request_head(method, *target, reuse, headers, body.size());
  if (reuse && body.size() <= kCoalesceBodyBytes) {
    // One write, one segment (and one TLS record) for a small request.
    head += body;
    body = {};
  }
  const std::string key = reuse ? target->key() : std::string();

  std::unique_ptr<Connection> connection = reuse ? take_idle(key) : nullptr;
  const bool reused = connection != nullptr;
  if (!connection) {
    auto opened = open_connection(*target, tls_.get());
    if (!opened) return Unexpected(std::move(opened.error()));
    connection = std::move(*opened);
  }
  Exchange first = exchange(*connection, head, body, reuse);
  if (first.reply) {
    if (first.reusable) put_idle(key, std::move(connection));
    return std::move(first.reply);
  }
  if (!reused || !first.lost_before_reply) return std::move(first.reply);
  connection.reset();

  if (method != "GET") {
    // The upstream may have applied it before the connection went; only the caller can tell.
    const std::string cause = first.reply.error() == "malformed status line"
                                  ? "connection closed before any reply"
                                  : first.reply.error();
    return fail(cause +
                " (on a reused connection; not sent again, as the upstream may have "
                "applied it)");
  }
  // A GET changes nothing upstream: once more, on a connection of its own.
  auto opened = open_connection(*target, tls_.get());
  if (!opened) return Unexpected(std::move(opened.error()));
  Exchange second = exchange(**opened, head, body, reuse);
  if (second.reply && second.reusable) put_idle(key, std::move(*opened));
  return std::move(second.reply);
}

}  // namespace tesvo::http
