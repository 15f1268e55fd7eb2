#include "http/message.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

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

// Appends a chunked body to `body`; false when it is malformed, too large or cut short.
bool read_chunked(BufferedReader& in, std::string& body, std::uint64_t max_body) {
  ChunkedDecoder decoder(max_body);
  while (decoder.state() == ChunkedDecoder::State::kMore) {
    auto avail = in.fill();
    if (!avail) return false;
    in.consume(decoder.feed(*avail, avail->empty(), body));
  }
  return decoder.state() == ChunkedDecoder::State::kDone;
}

bool expects_continue(const Request& request) {
  const std::string* expect = request.header("expect");
  return expect != nullptr && expect->find("100-continue") != std::string::npos;
}

// The declared length; a value that is not an unsigned decimal counts as 0.
std::uint64_t content_length(const std::string& text) {
  std::uint64_t length = 0;
  if (!parse_u64(text, length)) length = 0;
  return length;
}

bool is_chunked(const Request& request) {
  const std::string* coding = request.header("transfer-encoding");
  return coding != nullptr && coding->find("chunked") != std::string::npos;
}

// The bytes received so far as a stream that reports, instead of waiting, when a parser needs
// more of them than have come.
class HeldBytes final : public ByteSource {
 public:
  HeldBytes(std::string_view data, bool end) : data_(data), end_(end) {}

  Expected<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) {
      if (end_) return std::size_t{0};
      starved_ = true;
      return fail("more bytes needed");
    }
    const std::size_t take = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  bool starved() const { return starved_; }
  std::size_t taken() const { return pos_; }

 private:
  std::string_view data_;
  bool end_;
  std::size_t pos_ = 0;
  bool starved_ = false;
};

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

bool read_request_body(BufferedReader& in, const ContinueWriter& send_continue, Request& request,
                       std::uint64_t max_body) {
  if (expects_continue(request) && !send_continue()) return false;

  if (const std::string* length_text = request.header("content-length")) {
    const std::uint64_t length = content_length(*length_text);
    if (length > max_body) return false;
    // The body grows as bytes arrive instead of being allocated at the declared length: a
    // client that announces a large body and sends nothing costs nothing.
    return in.read_exact(request.body, static_cast<std::size_t>(length)).has_value();
  }

  if (is_chunked(request)) {
    // A broken chunked body is handed on as an empty one rather than ending the connection.
    if (!read_chunked(in, request.body, max_body)) request.body = std::string();
  }
  return true;
}

std::optional<Request> read_request(BufferedReader& in, const ContinueWriter& send_continue,
                                    std::uint64_t max_body) {
  std::optional<Request> request = read_request_head(in);
  if (!request) return std::nullopt;
  if (!read_request_body(in, send_continue, *request, max_body)) return std::nullopt;
  return request;
}

std::size_t ChunkedDecoder::feed(std::string_view data, bool end, std::string& body) {
  std::size_t pos = 0;
  while (state_ == State::kMore) {
    const std::string_view rest = data.substr(pos);
    switch (step_) {
      case Step::kSizeLine: {
        // Bounded like every other line: a size line that never ends is malformed, not a
        // reason to keep collecting bytes.
        const std::size_t room = MAX_LINE - line_.size();
        const std::size_t nl = rest.substr(0, room).find('\n');
        if (nl != std::string_view::npos) {
          line_.append(rest.data(), nl + 1);
          pos += nl + 1;
          size_line_complete(body);
          break;
        }
        const std::size_t take = std::min(rest.size(), room);
        line_.append(rest.data(), take);
        pos += take;
        if (line_.size() >= MAX_LINE) {
          state_ = State::kFailed;
          break;
        }
        if (!end) return pos;
        size_line_complete(body);  // a line cut off by the end of the stream is still read
        break;
      }
      case Step::kData: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), data_left_));
        body.append(rest.data(), take);
        pos += take;
        data_left_ -= take;
        if (data_left_ == 0) {
          step_ = Step::kLineAfterData;
          skipped_ = 0;
          break;
        }
        if (!end) return pos;
        state_ = State::kFailed;
        break;
      }
      case Step::kLineAfterData:
      case Step::kLastLine: {
        // The line ending after chunk data, or the one after the last chunk: read past; what it
        // holds does not matter (trailers are not read).
        const std::size_t room = MAX_LINE - skipped_;
        const std::size_t nl = rest.substr(0, room).find('\n');
        bool done = false;
        if (nl != std::string_view::npos) {
          pos += nl + 1;
          done = true;
        } else {
          const std::size_t take = std::min(rest.size(), room);
          pos += take;
          skipped_ += take;
          done = skipped_ >= MAX_LINE || end;
        }
        if (!done) return pos;
        if (step_ == Step::kLastLine) {
          state_ = State::kDone;
        } else {
          step_ = Step::kSizeLine;
        }
        break;
      }
    }
  }
  return pos;
}

void ChunkedDecoder::size_line_complete(std::string& body) {
  std::uint64_t size = 0;
  if (!is_valid_utf8(line_) || !parse_hex_u64(trim_white_space(line_), size)) {
    state_ = State::kFailed;
    return;
  }
  line_.clear();
  skipped_ = 0;
  if (size == 0) {
    step_ = Step::kLastLine;
    return;
  }
  if (size > max_body_ - std::min<std::uint64_t>(body.size(), max_body_)) {
    state_ = State::kFailed;
    return;
  }
  data_left_ = size;
  step_ = Step::kData;
}

void RequestAssembler::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (in_body_ && !ready_ && body_kind_ == BodyKind::kLength) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), body_left_));
    request_.body.append(bytes.data(), take);
    body_left_ -= take;
    bytes.remove_prefix(take);
  }
  raw_.append(bytes);
  note_line_feeds(bytes);
}

void RequestAssembler::end_of_stream() {
  eof_ = true;
  head_due_ = true;
}

void RequestAssembler::note_line_feeds(std::string_view bytes) {
  const std::size_t last = bytes.rfind('\n');
  if (last == std::string_view::npos) {
    since_line_feed_ += bytes.size();
  } else {
    since_line_feed_ = bytes.size() - last - 1;
    head_due_ = true;
  }
  if (since_line_feed_ >= MAX_LINE) head_due_ = true;
}

RequestAssembler::Progress RequestAssembler::advance(const ContinueWriter& send_continue) {
  if (ready_) return Progress::kReady;
  if (!in_body_) {
    if (start_ == raw_.size() && !eof_) return Progress::kNeedMore;
    if (!head_due_) return Progress::kNeedMore;
    const Progress head = try_head(send_continue);
    if (head != Progress::kReady) return head;
  }
  return advance_body();
}

// kReady here means only that the head is complete.
RequestAssembler::Progress RequestAssembler::try_head(const ContinueWriter& send_continue) {
  // The head is read again from its first byte each time; it is small and tried only when a
  // line may have ended.
  HeldBytes held(std::string_view(raw_).substr(start_), eof_);
  BufferedReader reader(held, kReadBufferBytes);
  std::optional<Request> head = read_request_head(reader);
  head_due_ = false;
  if (held.starved()) return Progress::kNeedMore;
  if (!head) return Progress::kEnd;
  start_ += held.taken() - reader.buffered().size();
  request_ = std::move(*head);
  in_body_ = true;

  if (expects_continue(request_) && !send_continue()) return Progress::kEnd;
  if (const std::string* length_text = request_.header("content-length")) {
    const std::uint64_t length = content_length(*length_text);
    if (length > max_body_) return Progress::kEnd;
    body_kind_ = BodyKind::kLength;
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(raw_.size() - start_, length));
    request_.body.assign(raw_, start_, take);
    start_ += take;
    body_left_ = length - take;
  } else if (is_chunked(request_)) {
    body_kind_ = BodyKind::kChunked;
    chunked_.emplace(max_body_);
  } else {
    body_kind_ = BodyKind::kLength;
    body_left_ = 0;
  }
  return Progress::kReady;
}

RequestAssembler::Progress RequestAssembler::advance_body() {
  if (body_kind_ == BodyKind::kLength) {
    if (body_left_ == 0) {
      ready_ = true;
      return Progress::kReady;
    }
    return eof_ ? Progress::kEnd : Progress::kNeedMore;
  }
  start_ += chunked_->feed(std::string_view(raw_).substr(start_), eof_, request_.body);
  switch (chunked_->state()) {
    case ChunkedDecoder::State::kMore:
      drop_taken();
      return Progress::kNeedMore;
    case ChunkedDecoder::State::kFailed:
      // Handed on with an empty body rather than ending the connection.
      request_.body = std::string();
      break;
    case ChunkedDecoder::State::kDone:
      break;
  }
  ready_ = true;
  return Progress::kReady;
}

Request RequestAssembler::take_request() {
  Request request = std::move(request_);
  request_ = Request();
  ready_ = false;
  in_body_ = false;
  body_left_ = 0;
  chunked_.reset();
  drop_taken();
  // What is left belongs to the next request: try it at once, and measure its line from here.
  const std::string_view rest = std::string_view(raw_).substr(start_);
  const std::size_t last = rest.rfind('\n');
  since_line_feed_ = last == std::string_view::npos ? rest.size() : rest.size() - last - 1;
  head_due_ = !rest.empty() || eof_;
  return request;
}

void RequestAssembler::drop_taken() {
  if (start_ == raw_.size()) {
    // An idle connection should not keep the buffer of its largest request.
    if (raw_.capacity() > 2 * kReadBufferBytes) {
      std::string().swap(raw_);
    } else {
      raw_.clear();
    }
    start_ = 0;
    return;
  }
  if (start_ > raw_.size() / 2) {
    raw_.erase(0, start_);
    start_ = 0;
  }
}

std::uint64_t RequestAssembler::body_bytes() const {
  if (!in_body_) return 0;
  const std::uint64_t raw = body_kind_ == BodyKind::kChunked ? raw_.size() - start_ : 0;
  return request_.body.size() + raw;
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
