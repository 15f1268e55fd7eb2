// HTTP/1.1 messages of the server side: reading one request, writing one reply, and the reply
// constructors that carry the CORS header set.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Largest request body, by Content-Length or as the sum of the chunks (5 GiB, inclusive).
inline constexpr std::uint64_t MAX_BODY = 5368709120ULL;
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

// Reads the body announced by the head, first writing the interim "100 Continue" through a
// second descriptor of `continue_fd` when the client expects it. false: close without a reply.
// A malformed chunked body is not a failure: it leaves the body empty.
bool read_request_body(BufferedReader& in, int continue_fd, Request& request);

// Both of the above. The reader lives as long as the connection so that bytes read ahead serve
// the next request.
std::optional<Request> read_request(BufferedReader& in, int continue_fd);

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
