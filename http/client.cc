#include "http/client.h"

#include <chrono>
#include <optional>
#include <vector>

#include "core/fd.h"
#include "core/net.h"
#include "core/text.h"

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
  std::string host;
  std::uint16_t port = 80;
  std::string path;
};

Expected<Target> split_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() <= 6 || url.substr(0, kScheme.size()) != kScheme) {
    return fail("only http:// URLs are supported");
  }
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  Target target;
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

Expected<std::uint16_t> read_status(BufferedReader& in) {
  auto line = read_reply_line(in);
  if (!line) return Unexpected(std::move(line.error()));
  if (!*line) return fail("malformed status line");
  if (!is_valid_utf8(**line)) return fail(kNotUtf8);
  const std::vector<std::string_view> words = split_words(**line);
  std::uint64_t status = 0;
  if (words.size() < 2 || !parse_u64(words[1], status) || status > 65535) {
    return fail("malformed status line");
  }
  return static_cast<std::uint16_t>(status);
}

struct Framing {
  bool chunked = false;
  std::optional<std::uint64_t> length;
};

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
    }
  }
}

Expected<void> read_chunked(BufferedReader& in, std::string& body) {
  for (;;) {
    auto line = read_reply_line(in);
    if (!line) return Unexpected(std::move(line.error()));
    if (!*line) return fail("bad chunk size");
    if (!is_valid_utf8(**line)) return fail(kNotUtf8);
    std::uint64_t size = 0;
    if (!parse_hex_u64(trim_white_space(**line), size)) return fail("bad chunk size");
    if (size == 0) {
      (void)discard_line(in);  // the line after the last chunk
      return {};
    }
    if (size > kMaxResponseBody - body.size()) return fail(kBodyTooLarge);
    if (auto read = in.read_exact(body, static_cast<std::size_t>(size)); !read) return read;
    (void)discard_line(in);  // the line ending after the chunk data
  }
}

}  // namespace

Expected<HttpReply> http_request(std::string_view method, std::string_view url,
                                 const HeaderList& headers, std::string_view body) {
  auto target = split_url(url);
  if (!target) return Unexpected(std::move(target.error()));
  auto addrs = resolve_host(target->host, target->port);
  if (!addrs) return Unexpected(std::move(addrs.error()));
  auto connection = connect_any(*addrs);
  if (!connection) return Unexpected(std::move(connection.error()));
  const int fd = connection->get();
  if (auto timeout = set_recv_timeout(fd, kReceiveTimeout); !timeout) {
    return Unexpected(std::move(timeout.error()));
  }
  set_nodelay(fd);

  std::string head;
  head.reserve(128 + url.size());
  head.append(method);
  head += ' ';
  head += target->path;
  // The Host line names the host alone, never the port.
  head += " HTTP/1.1\r\nHost: ";
  head += target->host;
  head += "\r\nConnection: close\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\n";
  for (const auto& [name, value] : headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  if (auto sent = write_all(fd, head); !sent) return Unexpected(std::move(sent.error()));
  if (!body.empty()) {
    if (auto sent = write_all(fd, body); !sent) return Unexpected(std::move(sent.error()));
  }

  FdSource source(fd);
  BufferedReader in(source, kReadBufferBytes);
  return read_http_reply(in);
}

Expected<HttpReply> read_http_reply(BufferedReader& in) {
  HttpReply reply;
  auto status = read_status(in);
  if (!status) return Unexpected(std::move(status.error()));
  reply.status = *status;
  auto framing = read_headers(in);
  if (!framing) return Unexpected(std::move(framing.error()));

  Expected<void> read_body;
  if (framing->chunked) {
    read_body = read_chunked(in, reply.body);
  } else if (framing->length) {
    if (*framing->length > kMaxResponseBody) return fail(kBodyTooLarge);
    read_body = in.read_exact(reply.body, static_cast<std::size_t>(*framing->length));
  } else {
    read_body = in.read_to_end(reply.body, kMaxResponseBody);
  }
  if (!read_body) return Unexpected(std::move(read_body.error()));
  return reply;
}

}  // namespace tesvo::http
