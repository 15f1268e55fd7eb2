// HTTP/1.1 messages of the server side: reading one request, writing one reply, and the reply
// constructors that carry the CORS header set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "core/json.h"

namespace tesvo::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                          // upper-cased
  std::string path;                            // up to the first '?'
  std::string query;                           // after the first '?', still percent-encoded
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  std::string body;
  std::string peer;  // the client's address ("1.2.3.4:5678"), set by the server; may be empty

  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct Response {
  std::uint16_t status = 200;
  std::string reason = "OK";
  std::string content_type;  // empty: no Content-Type line
  HeaderList headers;
  std::string body;
  bool head_only = false;  // write the head but no body bytes (a reply to HEAD)
};

// Largest request line or header line, in raw bytes including the line feed; 8192 is accepted.
inline constexpr std::size_t MAX_LINE = 8192;
// Largest request body unless configured otherwise, by Content-Length or as the sum of the
// chunks (64 MiB, inclusive). MCP messages are far smaller; the bound keeps one client from
// making the process hold gigabytes.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = 67108864;
// A reply body longer than this goes out chunked, in pieces of at most CHUNK_PIECE bytes.
inline constexpr std::size_t CHUNKED_THRESHOLD = 1048576;
inline constexpr std::size_t CHUNK_PIECE = 262144;
// Buffer of the reader in front of a connection.
inline constexpr std::size_t kReadBufferBytes = 8192;
// The header section may hold at most this many lines and bytes (the blank line and the request
// line not counted); beyond either the connection is closed unanswered, so that a client cannot
// make a worker collect headers for ever.
inline constexpr std::size_t kMaxHeaderLines = 100;
inline constexpr std::size_t kMaxHeaderBytes = 65536;

// Reads the request line and the header section. nullopt: no request could be read and the
// connection must be closed without a reply.
std::optional<Request> read_request_head(BufferedReader& in);

// Sends the interim "100 Continue" for a request that expects it. false: it cannot be sent at
// all, and the connection is closed without a reply; a failed write is not that.
using ContinueWriter = std::function<bool()>;

// Reads the body announced by the head, first sending the interim reply through
// `send_continue` when the client expects it. false: close without a reply. A malformed chunked
// body is not a failure: it leaves the body empty.
bool read_request_body(BufferedReader& in, const ContinueWriter& send_continue, Request& request,
                       std::uint64_t max_body = kDefaultMaxBodyBytes);

// Both of the above. The reader lives as long as the connection so that bytes read ahead serve
// the next request.
std::optional<Request> read_request(BufferedReader& in, const ContinueWriter& send_continue,
                                    std::uint64_t max_body = kDefaultMaxBodyBytes);

// A chunked body decoded from bytes as they come, taking no byte beyond the body's last line.
class ChunkedDecoder {
 public:
  enum class State { kMore, kDone, kFailed };
  explicit ChunkedDecoder(std::uint64_t max_body) : max_body_(max_body) {}

  // Takes what it can of `data`, appending chunk data to `body`, and returns how many bytes it
  // took. `end`: nothing follows `data` (the stream ended), so the state is then final.
  std::size_t feed(std::string_view data, bool end, std::string& body);
  State state() const { return state_; }

 private:
  enum class Step { kSizeLine, kData, kLineAfterData, kLastLine };
  void size_line_complete(std::string& body);

  std::uint64_t max_body_;
  State state_ = State::kMore;
  Step step_ = Step::kSizeLine;
  std::string line_;             // the size line so far
  std::size_t skipped_ = 0;      // bytes of a skipped line so far
  std::uint64_t data_left_ = 0;  // of the current chunk
};

// Assembles requests from a connection's bytes as they arrive, without ever waiting for more:
// the same rules as read_request, for a server that reads many connections from one thread and
// hands a request on only once the whole of it is here. Bytes received past a request stay for
// the next one.
class RequestAssembler {
 public:
  enum class Progress { kNeedMore, kReady, kEnd };
  explicit RequestAssembler(std::uint64_t max_body = kDefaultMaxBodyBytes) : max_body_(max_body) {}

  // Bytes as they came off the connection, and its end (nothing more will come).
  void append(std::string_view bytes);
  void end_of_stream();

  // Goes as far as the bytes allow. kReady: take_request(); kEnd: close without a reply.
  Progress advance(const ContinueWriter& send_continue);
  Request take_request();

  // Some bytes of the next request are here (a head has begun).
  bool has_partial_request() const { return in_body_ || start_ < raw_.size(); }
  bool in_body() const { return in_body_; }
  // Body bytes held for the request being assembled (raw bytes past its head included).
  std::uint64_t body_bytes() const;

 private:
  enum class BodyKind { kLength, kChunked };
  Progress try_head(const ContinueWriter& send_continue);
  Progress advance_body();
  void note_line_feeds(std::string_view bytes);
  void drop_taken();

  std::uint64_t max_body_;
  std::string raw_;  // received and not yet taken from start_ on
  std::size_t start_ = 0;
  bool eof_ = false;
  // A head is tried again only when it may have become complete: a line feed arrived, a line
  // grew past MAX_LINE, or the stream ended.
  bool head_due_ = false;
  std::size_t since_line_feed_ = 0;

  bool in_body_ = false;
  bool ready_ = false;
  BodyKind body_kind_ = BodyKind::kLength;
  std::uint64_t body_left_ = 0;
  Request request_;
  std::optional<ChunkedDecoder> chunked_;
};

// The reply head exactly as written: status line, Connection, Server, Content-Length or
// Transfer-Encoding, Content-Type when set, the headers in order, blank line.
std::string response_head(const Response& response, bool close);

// Writes the head in one write and then the body (chunked above CHUNKED_THRESHOLD). The first
// failed write ends the reply silently; the connection loop notices on its next read.
void write_response(int fd, const Response& response, bool close);

// Replies that carry the CORS set as their first headers.
Response json_response(std::uint16_t status, std::string reason, const Json& value);
// The same with the body already serialised.
Response json_text_response(std::uint16_t status, std::string reason, std::string body);
// 200 with the JSON-RPC error object {"error":{"code":..,"message":..},"id":null,"jsonrpc":"2.0"}.
Response rpc_error_response(std::int64_t code, std::string message);
Response empty_response(std::uint16_t status, std::string reason);
Response add_header(Response response, std::string name, std::string value);

// The Access-Control-Allow-Origin value: TESVO_S3_CORS_ORIGIN, read once per process on first
// use ("*" when unset or not UTF-8; an empty value stays empty).
const std::string& cors_origin();
// The rule above applied to a value (nullptr: unset).
std::string cors_origin_from(const char* value);
// The five CORS headers, in order, with the given origin.
HeaderList cors_headers(const std::string& origin);

}  // namespace tesvo::http
