#include "http/message.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/text.h"

namespace tesvo::http {

namespace {

// Small bodies leave together with the head in one write, so that a short reply takes one
// segment (the server turns Nagle's algorithm off).
constexpr std::size_t kCoalesceBodyBytes = 16384;

// One line of at most `limit` raw bytes, line ending kept. nullopt when the stream ended before
// any byte, the line is longer than the limit, or a read failed (the receive timeout included).
std::optional<std::string> read_limited_line(BufferedReader& in, std::size_t limit) {
  std::string raw;
  auto got = in.read_line(raw, limit);
  if (!got || got->over_limit) return std::nullopt;
  if (got->eof && raw.empty()) return std::nullopt;
  return raw;
}

// Reads and drops one line; what it held and whether it could be read do not matter.
void skip_line(BufferedReader& in) {
  std::string ignored;
  (void)in.read_line(ignored, MAX_LINE);
}

// Appends a chunked body to `body`; false when it is malformed, too large or cut short.
bool read_chunked(BufferedReader& in, std::string& body) {
  for (;;) {
    // Bounded like every other line: a size line that never ends is malformed, not a reason
    // to keep collecting bytes.
    std::string raw;
    auto got = in.read_line(raw, MAX_LINE);
    if (!got || got->over_limit || !is_valid_utf8(raw)) return false;
    std::uint64_t size = 0;
    if (!parse_hex_u64(trim_white_space(raw), size)) return false;
    if (size == 0) {
      skip_line(in);  // the line after the last chunk; trailers are not read
      return true;
    }
    if (size > MAX_BODY - body.size()) return false;
    if (!in.read_exact(body, static_cast<std::size_t>(size))) return false;
    skip_line(in);  // the line ending after the chunk data
  }
}

// Writes the interim reply through a second descriptor of the connection, closed right after.
// false when that descriptor cannot be made.
bool send_continue(int connection) {
  Fd borrowed(connection);
  auto second = borrowed.duplicate();
  (void)borrowed.release();  // the connection belongs to the caller
  if (!second) return false;
  (void)write_all(second->get(), "HTTP/1.1 100 Continue\r\n\r\n");
  return true;
}

void append_hex(std::string& out, std::size_t n) {
  char buf[2 * sizeof n];
  const auto res = std::to_chars(buf, buf + sizeof buf, n, 16);
  out.append(buf, res.ptr);
}

}  // namespace

std::optional<Request> read_request_head(BufferedReader& in) {
  auto raw_line = read_limited_line(in, MAX_LINE);
  if (!raw_line) return std::nullopt;
  const std::string line = utf8_lossy(*raw_line);
  // Split at single spaces: two spaces in a row make an empty piece.
  const std::string_view trimmed = trim_white_space(line);
  const std::size_t first_space = trimmed.find(' ');
  if (first_space == std::string_view::npos) return std::nullopt;
  std::string_view target = trimmed.substr(first_space + 1);
  target = target.substr(0, target.find(' '));

  Request request;
  request.method = unicode_upper(trimmed.substr(0, first_space));
  request.path = std::string(target.substr(0, target.find('?')));
  if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
    request.query = std::string(target.substr(q + 1));
  }

  std::size_t lines = 0;
  std::size_t bytes = 0;
  for (;;) {
    // A missing, over-long or unreadable header line ends the section; the request goes on.
    auto raw = read_limited_line(in, MAX_LINE);
    if (!raw) break;
    const std::string text = utf8_lossy(*raw);
    const std::string_view header = trim_white_space_end(text);
    if (header.empty()) break;
    bytes += raw->size();
    if (++lines > kMaxHeaderLines || bytes > kMaxHeaderBytes) return std::nullopt;
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.insert_or_assign(unicode_lower(trim_white_space(header.substr(0, colon))),
                                     std::string(trim_white_space(header.substr(colon + 1))));
  }
  return request;
}

bool read_request_body(BufferedReader& in, int continue_fd, Request& request) {
  if (const std::string* expect = request.header("expect");
      expect != nullptr && expect->find("100-continue") != std::string::npos) {
    if (!send_continue(continue_fd)) return false;
  }

  if (const std::string* length_text = request.header("content-length")) {
    std::uint64_t length = 0;
    if (!parse_u64(*length_text, length)) length = 0;
    if (length > MAX_BODY) return false;
    // The body grows as bytes arrive instead of being allocated at the declared length: a
    // client that announces gigabytes and sends nothing costs nothing.
    return in.read_exact(request.body, static_cast<std::size_t>(length)).has_value();
  }

  if (const std::string* coding = request.header("transfer-encoding");
      coding != nullptr && coding->find("chunked") != std::string::npos) {
    // A broken chunked body is handed on as an empty one rather than ending the connection.
    if (!read_chunked(in, request.body)) request.body = std::string();
  }
  return true;
}

std::optional<Request> read_request(BufferedReader& in, int continue_fd) {
  std::optional<Request> request = read_request_head(in);
  if (!request) return std::nullopt;
  if (!read_request_body(in, continue_fd, *request)) return std::nullopt;
  return request;
}

std::string response_head(const Response& response, bool close) {
  std::string head;
  std::size_t size = 128 + response.reason.size() + response.content_type.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  head.reserve(size);

  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += response.reason;
  head += close ? "\r\nConnection: close\r\n" : "\r\nConnection: keep-alive\r\n";
  head += "Server: Tesvo-S3\r\n";
  if (response.body.size() > CHUNKED_THRESHOLD) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: ";
    head += std::to_string(response.body.size());
    head += "\r\n";
  }
  if (!response.content_type.empty()) {
    head += "Content-Type: ";
    head += response.content_type;
    head += "\r\n";
  }
  for (const auto& [name, value] : response.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

void write_response(int fd, const Response& response, bool close) {
  std::string head = response_head(response, close);
  const std::string& body = response.body;
  if (response.head_only || body.empty()) {
    (void)write_all(fd, head);
    return;
  }
  if (body.size() <= kCoalesceBodyBytes) {
    head += body;
    (void)write_all(fd, head);
    return;
  }
  if (!write_all(fd, head)) return;
  if (body.size() <= CHUNKED_THRESHOLD) {
    (void)write_all(fd, body);
    return;
  }
  std::string piece;
  piece.reserve(CHUNK_PIECE + 32);
  for (std::size_t offset = 0; offset < body.size(); offset += CHUNK_PIECE) {
    const std::size_t n = std::min(CHUNK_PIECE, body.size() - offset);
    piece.clear();
    append_hex(piece, n);
    piece += "\r\n";
    piece.append(body, offset, n);
    piece += "\r\n";
    if (offset + n == body.size()) piece += "0\r\n\r\n";
    if (!write_all(fd, piece)) return;
  }
}

std::string cors_origin_from(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return "*";
  return value;
}

const std::string& cors_origin() {
  // Read on first use and kept for the life of the process; the function-local static makes the
  // first use safe when several workers build their first reply at the same moment.
  // Nothing in the program sets the environment, so the read cannot race a write.
  static const std::string kOrigin =
      cors_origin_from(std::getenv("TESVO_S3_CORS_ORIGIN"));  // NOLINT(concurrency-mt-unsafe)
  return kOrigin;
}

HeaderList cors_headers(const std::string& origin) {
  return {
      {"Access-Control-Allow-Origin", origin},
      {"Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, HEAD, OPTIONS"},
      {"Access-Control-Allow-Headers",
       "Content-Type, Authorization, x-amz-date, x-amz-content-sha256, x-amz-copy-source, Range, "
       "If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since"},
      {"Access-Control-Expose-Headers", "ETag, x-amz-request-id, Content-Range, Accept-Ranges"},
      {"Access-Control-Max-Age", "3600"},
  };
}

namespace {

const HeaderList& cors_set() {
  static const HeaderList kSet = cors_headers(cors_origin());
  return kSet;
}

}  // namespace

Response json_response(std::uint16_t status, std::string reason, const Json& value) {
  return json_text_response(status, std::move(reason), dump_json(value));
}

Response json_text_response(std::uint16_t status, std::string reason, std::string body) {
  Response response;
  response.status = status;
  response.reason = std::move(reason);
  response.content_type = "application/json";
  response.headers = cors_set();
  response.body = std::move(body);
  return response;
}

Response rpc_error_response(std::int64_t code, std::string message) {
  const Json error = {
      {"jsonrpc", "2.0"},
      {"id", nullptr},
      {"error", {{"code", code}, {"message", std::move(message)}}},
  };
  return json_response(200, "OK", error);
}

Response empty_response(std::uint16_t status, std::string reason) {
  Response response;
  response.status = status;
  response.reason = std::move(reason);
  response.headers = cors_set();
  return response;
}

Response add_header(Response response, std::string name, std::string value) {
  response.headers.emplace_back(std::move(name), std::move(value));
  return response;
}

}  // namespace tesvo::http
