// The request reader and the reply writer of the server side, over in-memory byte sources and
// socket pairs.
#include "http/message.h"

#include <sys/socket.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/net.h"
#include "tests/support/http_peer.h"

namespace tesvo::http {
namespace {

using namespace std::chrono_literals;

// A reader over fixed bytes that stays alive across several requests (keep-alive).
struct Stream {
  // Tests pass a smaller `piece` to feed the same bytes through smaller reads; SIZE_MAX is the
  // unsplit default.
  explicit Stream(std::string bytes, std::size_t piece = SIZE_MAX)
      : source(std::move(bytes), piece), in(source) {}
  // Declared before `in` so it is constructed first; the reader is built over it in the
  // initializer list.
  StringSource source;
  BufferedReader in;
};

// No way to send the interim reply: a request that expects one ends.
bool no_continue() { return false; }

// Sends the interim reply on `fd` as the server does; a failed write does not matter.
ContinueWriter continue_on(int fd) {
  // The lambda copies `fd` and returns true whatever write_all reports, which is what lets
  // ContinueWriteFailureIsIgnored still get a body.
  return [fd] {
    (void)write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    return true;
  };
}

// Builds a fresh Stream for each call, so each parse sees exactly one request's bytes.
std::optional<Request> parse(std::string bytes, std::size_t piece = SIZE_MAX) {
  Stream s(std::move(bytes), piece);
  return read_request(s.in, no_continue);
}

struct SocketPair {
  SocketPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = Fd(sv[0]);
    b = Fd(sv[1]);
    // The 5 second receive timeout bounds blocking reads on `b`, such as the drain in `written`.
    EXPECT_TRUE(set_recv_timeout(b.get(), 5s));
  }
  Fd a;
  Fd b;
};

// Whatever is readable on `fd` right now, without waiting.
std::string pending(int fd) {
  std::string out;
  char buf[256];
  for (;;) {
    // MSG_DONTWAIT makes recv return -1 instead of blocking once nothing is queued; that and 0
    // (peer closed) both end the loop with what was gathered.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ReadRequest, RequestLine) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ends;
    std::string method;
    std::string path;
  };
  // `ends` marks input for which read_request gives no request. The method is upper-cased with
  // full case mapping, so one character can become two. The path stops at the first '?', and a
  // double space splits off an empty second word, which becomes the path. Invalid UTF-8 is
  // replaced by the replacement character. A tab is not a separator, so "GET\t/a" is one word and
  // ends.
  const Case cases[] = {
      {"lower-case method", "post /mcp/x HTTP/1.1\r\n\r\n", false, "POST", "/mcp/x"},
      {"query cut", "GET /mcp/health?probe=1&x=?2 HTTP/1.1\r\n\r\n", false, "GET", "/mcp/health"},
      {"two spaces give an empty path", "GET  /x HTTP/1.1\r\n\r\n", false, "GET", ""},
      {"version optional", "DELETE /a\r\n\r\n", false, "DELETE", "/a"},
      {"extra words ignored", "GET /a HTTP/1.1 junk\r\n\r\n", false, "GET", "/a"},
      {"surrounding white space trimmed", " \t GET /a \xC2\xA0\r\n\r\n", false, "GET", "/a"},
      {"full case mapping",
       "stra\xC3\x9F"
       "e /x\r\n\r\n",
       false, "STRASSE", "/x"},
      {"invalid UTF-8 replaced", "GET /\xFF HTTP/1.1\r\n\r\n", false, "GET", "/\xEF\xBF\xBD"},
      {"bare line feeds", "GET /a HTTP/1.1\n\n", false, "GET", "/a"},
      {"line cut by end of stream", "GET /a", false, "GET", "/a"},
      {"one word", "GET\r\n\r\n", true, "", ""},
      {"blank line", "\r\n", true, "", ""},
      {"empty stream", "", true, "", ""},
      {"tab is not a separator", "GET\t/a\r\n\r\n", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = parse(c.bytes);
    // A missing request must match `ends` exactly; the field checks run only when a request came
    // back.
    ASSERT_EQ(!request.has_value(), c.ends);
    if (!request) continue;
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->path, c.path);
  }
}

TEST(ReadRequest, LineLimitCountsRawBytesWithLineFeed) {
  // With "GET /" (5 bytes) and " HTTP/1.1\r\n" (11 bytes), a total of 8192 leaves 8176 filler
  // bytes, so the path, slash included, is 8192 - 15 = 8177 bytes.
  const auto request_line = [](std::size_t total) {
    // "GET /" + filler + " HTTP/1.1\r\n" is `total` bytes.
    return "GET /" + std::string(total - 16, 'a') + " HTTP/1.1\r\n";
  };
  // "x-big: " and "\r\n" take 9 bytes, so the value is total - 9 bytes long.
  const auto header_line = [](std::size_t total) {
    return "x-big: " + std::string(total - 9, 'b') + "\r\n";
  };
  // Each check runs unsplit and with piece 1000, which is smaller than the lines, so the count
  // must carry across reads.
  for (std::size_t piece : {std::size_t{SIZE_MAX}, std::size_t{1000}}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(request_line(8192).size(), 8192u);
    auto ok = parse(request_line(8192) + "\r\n", piece);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->path.size(), 8192u - 15);
    // 8192 bytes counting the CRLF pass; one byte more ends the whole request when the long line
    // is the request line.
    EXPECT_FALSE(parse(request_line(8193) + "\r\n", piece));

    // An over-long header line ends the header section; the request still goes on.
    ASSERT_EQ(header_line(8192).size(), 8192u);
    auto fits = parse("GET / HTTP/1.1\r\na: 1\r\n" + header_line(8192) + "b: 2\r\n\r\n", piece);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->headers.size(), 3u);
    EXPECT_EQ(fits->headers.at("x-big").size(), 8192u - 9);
    auto cut = parse("GET / HTTP/1.1\r\na: 1\r\n" + header_line(8193) + "b: 2\r\n\r\n", piece);
    ASSERT_TRUE(cut);
    // Only the header before the over-long line survives; "b: 2" after it is not read as a header.
    EXPECT_EQ(cut->headers, (std::map<std::string, std::string>{{"a", "1"}}));
  }
}

TEST(ReadRequest, Headers) {
  // Names are lower-cased, non-ASCII letters included, and trimmed on both sides of the colon.
  // Values are trimmed, including the non-breaking space. A line without a colon is skipped, a
  // repeated name keeps its last value, a colon inside the value stays, and nothing after the
  // blank line counts.
  auto request = parse(
      "GET / HTTP/1.1\r\n"
      "Content-Type : application/json\r\n"
      "X-Empty:\r\n"
      "no colon at all\r\n"
      "  X-Pad \t:  \xC2\xA0 padded value \t \r\n"
      "Host: example.org:8080\r\n"
      "X-Twice: first\r\n"
      "x-twice: second\r\n"
      "X-\xC3\x84\xC3\x96: umlauts\r\n"
      "X-Bad-\xFF: v\r\n"
      "\r\n"
      "ignored: after the blank line\r\n");
  ASSERT_TRUE(request);
  const std::map<std::string, std::string> expected = {
      {"content-type", "application/json"},
      {"x-empty", ""},
      {"x-pad", "padded value"},
      {"host", "example.org:8080"},
      {"x-twice", "second"},
      {"x-\xC3\xA4\xC3\xB6", "umlauts"},
      {"x-bad-\xEF\xBF\xBD", "v"},
  };
  EXPECT_EQ(request->headers, expected);
}

TEST(ReadRequest, HeaderSectionBound) {
  // Each line is "hN: " plus `value_size` bytes plus CRLF, e.g. 4 + 8000 + 2 = 8006 bytes for h0.
  const auto with_headers = [](std::size_t count, std::size_t value_size) {
    std::string bytes = "GET / HTTP/1.1\r\n";
    for (std::size_t i = 0; i < count; ++i) {
      bytes += "h" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
    }
    return bytes + "\r\n";
  };
  // Exactly kMaxHeaderLines lines are kept; one more ends the request, unlike an over-long line,
  // which only cuts the section.
  auto hundred = parse(with_headers(kMaxHeaderLines, 1));
  ASSERT_TRUE(hundred);
  EXPECT_EQ(hundred->headers.size(), kMaxHeaderLines);
  EXPECT_FALSE(parse(with_headers(kMaxHeaderLines + 1, 1)));
  // Nine lines of 8000 bytes each fit the line limit but not the section's byte limit.
  EXPECT_TRUE(parse(with_headers(8, 8000)));
  // At about 8006 bytes per line, the section's byte limit lies between eight lines (about 64048
  // bytes) and nine (about 72054).
  EXPECT_FALSE(parse(with_headers(9, 8000)));
}

TEST(ReadRequest, Bodies) {
  struct Case {
    const char* name;
    std::string head;  // header lines after the request line, without the blank line
    std::string rest;  // bytes after the blank line
    bool ends;
    std::string body;
  };
  // 9002 digits that still mean 5, so only the length of the size line spoils it.
  const std::string big_size = "0" + std::string(9000, '0') + "5";
  // `ends` is true only where Content-Length is above 5368709120 or asks for more bytes than
  // follow. A Content-Length that does not parse, is negative or overflows 64 bits counts as zero.
  // A chunked fault leaves an empty body instead of ending the request. "chunked" is matched
  // case-sensitively anywhere in the value. 0x140000000 is 5368709120, so the chunk cases go one
  // byte past the same limit, alone or after a one-byte chunk.
  const Case cases[] = {
      {"content-length", "Content-Length: 5\r\n", "hello", false, "hello"},
      {"content-length with plus", "Content-Length: +5\r\n", "hello", false, "hello"},
      {"content-length of letters is zero", "Content-Length: abc\r\n", "hello", false, ""},
      {"negative content-length is zero", "Content-Length: -1\r\n", "hello", false, ""},
      {"content-length above 64 bits is zero", "Content-Length: 18446744073709551616\r\n", "x",
       false, ""},
      {"content-length at the limit, short", "Content-Length: 5368709120\r\n", "abc", true, ""},
      {"content-length above the limit", "Content-Length: 5368709121\r\n", "", true, ""},
      {"short body", "Content-Length: 10\r\n", "hello", true, ""},
      {"no length: empty body", "", "hello", false, ""},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", false, "hello"},
      {"several chunks, upper-case hex", "Transfer-Encoding: chunked\r\n",
       "3\r\nabc\r\nA\r\n0123456789\r\n+2\r\nde\r\n0\r\n\r\n", false, "abc0123456789de"},
      {"size line padded with white space", "Transfer-Encoding: chunked\r\n",
       " 5 \r\nhello\r\n0\r\n\r\n", false, "hello"},
      {"chunked found as a substring", "Transfer-Encoding: gzip, chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", false, "hello"},
      {"Chunked in capitals is not chunked", "Transfer-Encoding: Chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", false, ""},
      {"chunk extension spoils the body", "Transfer-Encoding: chunked\r\n",
       "5;name=v\r\nhello\r\n0\r\n\r\n", false, ""},
      {"chunked cut short", "Transfer-Encoding: chunked\r\n", "5\r\nhel", false, ""},
      {"chunked without the last chunk", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n", false,
       ""},
      {"chunk size above the limit", "Transfer-Encoding: chunked\r\n", "140000001\r\nabc", false,
       ""},
      {"chunks summing above the limit", "Transfer-Encoding: chunked\r\n",
       "1\r\na\r\n140000000\r\nabc", false, ""},
      {"chunk size line not UTF-8", "Transfer-Encoding: chunked\r\n", "5\xFF\r\nhello\r\n0\r\n\r\n",
       false, ""},
      {"over-long chunk size line", "Transfer-Encoding: chunked\r\n",
       big_size + "\r\nhello\r\n0\r\n\r\n", false, ""},
      {"content-length wins over chunked", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
       "abc", false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs again with piece 3, so size lines, chunk data and CRLFs straddle reads.
    for (std::size_t piece : {std::size_t{SIZE_MAX}, std::size_t{3}}) {
      auto request = parse("POST /mcp HTTP/1.1\r\n" + c.head + "\r\n" + c.rest, piece);
      ASSERT_EQ(!request.has_value(), c.ends);
      if (request) {
        EXPECT_EQ(request->body, c.body);
      }
    }
  }
}

TEST(ReadRequest, NextRequestFollowsOnTheSameReader) {
  // The chunked body, the fixed-length body and the bodiless request are each read to their last
  // byte and no further, so every next request line starts where the previous one stopped.
  Stream s(
      "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nwxyz\r\n0\r\n\r\n"
      "PUT /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"
      "GET /c HTTP/1.1\r\n\r\n"
      "\r\nGET /d HTTP/1.1\r\n\r\n");
  const std::pair<std::string, std::string> expected[] = {{"/a", "wxyz"}, {"/b", "ok"}, {"/c", ""}};
  for (const auto& [path, body] : expected) {
    auto request = read_request(s.in, no_continue);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path, path);
    EXPECT_EQ(request->body, body);
  }
  // A blank line between requests ends the connection.
  EXPECT_FALSE(read_request(s.in, no_continue));
}

// A chunk that would take the body past the limit is refused at its size line, without
// swallowing what follows.
TEST(ReadRequest, ChunkBeyondLimitStopsAtItsSizeLine) {
  // No chunk data follows either size line, so "/next" is reached only if the reader leaves the
  // bytes after the refused line untouched.
  for (const char* chunks : {"140000001\r\n", "1\r\na\r\n140000000\r\n"}) {
    SCOPED_TRACE(chunks);
    Stream s(std::string("POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + chunks +
             "GET /next HTTP/1.1\r\n\r\n");
    auto first = read_request(s.in, no_continue);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "");
    auto second = read_request(s.in, no_continue);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, "/next");
  }
}

// Serves the head first, then the body, noting whether the interim reply had reached the peer
// by the time the body was asked for.
class ContinueWatch final : public ByteSource {
 public:
  ContinueWatch(std::string head, std::string body, int peer)
      : head_(std::move(head)), body_(std::move(body)), peer_(peer) {}
  Expected<std::size_t> read(char* buf, std::size_t n) override {
    // Once head_ is used up, every read draws from body_. Each read that reaches body_ while it
    // still has bytes replaces seen_before_body with what the peer has received by then, before
    // any body bytes are handed out.
    std::string& next = head_.empty() ? body_ : head_;
    if (&next == &body_ && !body_.empty()) seen_before_body = pending(peer_);
    // Hands out at most `n` bytes and erases them, so a small buffer drains the strings over
    // several calls; an empty body_ gives 0.
    const std::size_t take = std::min(n, next.size());
    std::copy_n(next.data(), take, buf);
    next.erase(0, take);
    return take;
  }
  std::string seen_before_body;

 private:
  std::string head_;
  std::string body_;
  int peer_;
};

TEST(ReadRequest, InterimContinue) {
  struct Case {
    const char* expect;
    bool sent;
  };
  // Only the exact lower-case token triggers the interim reply, also inside a list; a capitalised
  // token or an empty Expect value does not, yet the body is read in every case.
  const Case cases[] = {
      {"100-continue", true},
      {"foo, 100-continue", true},
      {"100-Continue", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    SocketPair pair;
    // The server end is `a` and the peer end is `b`: continue_on writes on `a`, and ContinueWatch
    // looks at `b`.
    ContinueWatch source(std::string("PUT /anything HTTP/1.1\r\nContent-Length: 4\r\nExpect: ") +
                             c.expect + "\r\n\r\n",
                         "data", pair.b.get());
    BufferedReader in(source);
    auto request = read_request(in, continue_on(pair.a.get()));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body, "data");
    EXPECT_EQ(source.seen_before_body, c.sent ? "HTTP/1.1 100 Continue\r\n\r\n" : "");
    // The connection's own descriptor stays open.
    EXPECT_TRUE(write_all(pair.a.get(), "x"));
    EXPECT_EQ(pending(pair.b.get()), "x");
  }
}

TEST(ReadRequest, ContinueWithoutSecondDescriptorEnds) {
  // no_continue reports that the interim reply cannot be sent, so the request ends even though its
  // body is already there.
  EXPECT_FALSE(parse("PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx"));
}

TEST(ReadRequest, ContinueWriteFailureIsIgnored) {
  SocketPair pair;
  pair.b.reset();  // the peer is gone: the interim write fails
  Stream s("PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx");
  // continue_on still returns true after the failed write, so the body is read as usual.
  auto request = read_request(s.in, continue_on(pair.a.get()));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, "x");
}

// Writes the reply on one end of a socket pair while the other end is drained, so that bodies
// larger than the socket buffer do not block.
std::string written(const Response& response, bool close) {
  SocketPair pair;
  // The drain runs on its own thread because write_response blocks once the socket buffer is full;
  // it returns on end of stream or on a read error, such as the receive timeout on `b`.
  auto reader = std::async(std::launch::async, [fd = pair.b.get()] {
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = read_some(fd, buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  });
  write_response(pair.a.get(), response, close);
  // Closing the writing end gives the reader its end of stream; without it the drain would wait
  // for the receive timeout.
  pair.a.reset();
  EXPECT_EQ(reader.wait_for(10s), std::future_status::ready);
  return reader.get();
}

TEST(WriteResponse, HeadOrderAndBytes) {
  // Head lines come in a fixed order: status, Connection, Server, Content-Length, Content-Type,
  // then the caller's headers in their own order with duplicates kept.
  Response json;
  json.status = 200;
  json.reason = "OK";
  json.content_type = "application/json";
  json.headers = {{"A", "1"}, {"B", "2"}, {"A", "3"}};
  json.body = "{}";
  EXPECT_EQ(written(json, false),
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nServer: Tesvo-S3\r\n"
            "Content-Length: 2\r\nContent-Type: application/json\r\nA: 1\r\nB: 2\r\nA: 3\r\n"
            "\r\n{}");

  // An empty content_type leaves out the Content-Type line, and `close` selects "Connection:
  // close".
  Response none;
  none.status = 204;
  none.reason = "No Content";
  EXPECT_EQ(written(none, true),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\nServer: Tesvo-S3\r\n"
            "Content-Length: 0\r\n\r\n");

  // head_only keeps the body's Content-Length, 5 here, but writes no body bytes.
  Response head = json;
  head.head_only = true;
  head.body = "hello";
  EXPECT_EQ(written(head, true),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nServer: Tesvo-S3\r\n"
            "Content-Length: 5\r\nContent-Type: application/json\r\nA: 1\r\nB: 2\r\nA: 3\r\n"
            "\r\n");
}

TEST(WriteResponse, BodySizes) {
  const std::string head_start =
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nServer: Tesvo-S3\r\n";
  // Letters cycle from a to z, so a misplaced or repeated slice changes the compared bytes.
  const auto body_of = [](std::size_t n) {
    std::string body(n, '\0');
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 26);
    return body;
  };
  // 1048576 is the largest size shown to still go out in one piece after Content-Length.
  for (std::size_t size : {std::size_t{16384}, std::size_t{16385}, std::size_t{1048576}}) {
    SCOPED_TRACE(size);
    Response r;
    r.body = body_of(size);
    EXPECT_EQ(written(r, false),
              head_start + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + r.body);
  }

  // Above 1 MiB: pieces of 262144 bytes with lower-case hex sizes, then the last chunk.
  struct Chunked {
    std::size_t size;
    std::vector<std::pair<const char*, std::size_t>> pieces;
  };
  // 1048577 leaves one byte after four 262144-byte pieces; 1048576 + 0xabc leaves a piece whose
  // size is written "abc"; 5 × 262144 divides evenly, so no short piece comes before the last
  // chunk.
  const Chunked chunked[] = {
      {1048577,
       {{"40000", 262144}, {"40000", 262144}, {"40000", 262144}, {"40000", 262144}, {"1", 1}}},
      {1048576 + 0xabc,
       {{"40000", 262144},
        {"40000", 262144},
        {"40000", 262144},
        {"40000", 262144},
        {"abc", 0xabc}}},
      {5 * 262144,
       {{"40000", 262144},
        {"40000", 262144},
        {"40000", 262144},
        {"40000", 262144},
        {"40000", 262144}}},
  };
  for (const Chunked& c : chunked) {
    SCOPED_TRACE(c.size);
    Response r;
    r.body = body_of(c.size);
    std::string expected = head_start + "Transfer-Encoding: chunked\r\n\r\n";
    std::size_t offset = 0;
    for (const auto& [hex, n] : c.pieces) {
      expected += std::string(hex) + "\r\n" + r.body.substr(offset, n) + "\r\n";
      offset += n;
    }
    // Guards the table itself: the pieces must add up to the body size.
    ASSERT_EQ(offset, c.size);
    expected += "0\r\n\r\n";
    EXPECT_EQ(written(r, false), expected);
  }
}

TEST(Constructors, RepliesCarryTheCorsSet) {
  // The CORS set for the process's origin, five headers, comes first in the headers of each of the
  // three constructors below.
  const HeaderList cors = cors_headers(cors_origin());
  ASSERT_EQ(cors.size(), 5u);

  // A JSON-RPC error still goes out as 200 OK, with id null and keys in sorted order.
  Response error = rpc_error_response(-32600, "empty request body");
  EXPECT_EQ(error.status, 200);
  EXPECT_EQ(error.reason, "OK");
  EXPECT_EQ(error.content_type, "application/json");
  EXPECT_EQ(error.body,
            "{\"error\":{\"code\":-32600,\"message\":\"empty request body\"},\"id\":null,"
            "\"jsonrpc\":\"2.0\"}");
  EXPECT_EQ(error.headers, cors);

  // Keys come out sorted, "a" before "z", whatever order they were given in, and non-ASCII text
  // stays raw UTF-8.
  Response json = json_response(404, "Not Found", Json{{"z", 1}, {"a", "\xC3\xA9"}});
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.reason, "Not Found");
  EXPECT_EQ(json.body, "{\"a\":\"\xC3\xA9\",\"z\":1}");
  EXPECT_EQ(json.headers, cors);

  // add_header returns the reply with the header appended after the CORS set, so the two Allow
  // headers keep call order.
  Response empty =
      add_header(add_header(empty_response(204, "No Content"), "Allow", "POST"), "Allow", "GET");
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.content_type.empty());
  EXPECT_TRUE(empty.body.empty());
  HeaderList expected = cors;
  expected.emplace_back("Allow", "POST");
  expected.emplace_back("Allow", "GET");
  EXPECT_EQ(empty.headers, expected);
}

TEST(Cors, HeaderSet) {
  const HeaderList expected = {
      {"Access-Control-Allow-Origin", "https://app.example"},
      {"Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, HEAD, OPTIONS"},
      {"Access-Control-Allow-Headers",
       "Content-Type, Authorization, x-amz-date, x-amz-content-sha256, x-amz-copy-source, Range, "
       "If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since"},
      {"Access-Control-Expose-Headers", "ETag, x-amz-request-id, Content-Range, Accept-Ranges"},
      {"Access-Control-Max-Age", "3600"},
  };
  EXPECT_EQ(cors_headers("https://app.example"), expected);
}

TEST(Cors, OriginRule) {
  struct Case {
    const char* value;
    std::string origin;
  };
  // An unset variable gives "*"; a set one is used as is, empty or with spaces, unless it is not
  // valid UTF-8, which also gives "*".
  const Case cases[] = {
      {nullptr, "*"},           {"", ""},         {"https://app.example", "https://app.example"},
      {" spaced ", " spaced "}, {"bad\xFF", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    EXPECT_EQ(cors_origin_from(c.value), c.origin);
  }
}

// The environment is read once per process, so each case runs in a fresh child process.
TEST(CorsDeathTest, OriginReadOnceFromEnvironment) {
  // The threadsafe style re-runs the test binary for each death test, so every child starts
  // without a cached origin.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, "Access-Control-Allow-Origin: *\r\n"},
      {"", "Access-Control-Allow-Origin: \r\n"},
      {"https://app.example", "Access-Control-Allow-Origin: https://app.example\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The child sets the variable, builds a head, changes the variable and builds another; exit
    // code 0 means both heads carry the first origin line. The setenv calls run only in the child,
    // so the parent's environment is untouched.
    EXPECT_EXIT(
        {
          if (c.value == nullptr) {
            ::unsetenv("TESVO_S3_CORS_ORIGIN");
          } else {
            ::setenv("TESVO_S3_CORS_ORIGIN", c.value, 1);
          }
          const std::string first = response_head(empty_response(204, "No Content"), false);
          // A later change of the variable is not seen.
          ::setenv("TESVO_S3_CORS_ORIGIN", "changed", 1);
          const std::string second = response_head(json_response(200, "OK", Json()), false);
          const bool ok =
              first.find(c.line) != std::string::npos && second.find(c.line) != std::string::npos;
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tesvo::http
