// HTTP mode end to end: build/tesvo-mcp serves MCP over HTTP, and every tool call reaches an
// in-process fake REST upstream. Both the exact upstream requests and the exact MCP answers are
// checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/net.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/http_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/settings.h"

namespace tesvo::testing {
namespace {

using std::chrono::milliseconds;

// A tesvo-mcp child in HTTP mode on a loopback port, killed by its PID when dropped.
class HttpModeServer {
 public:
  // The port is found by binding port 0 and releasing it; when something else takes it before
  // the child binds, the child exits with its start failure and another port is tried.
  static std::unique_ptr<HttpModeServer> start(std::vector<std::string> env) {
    // Up to five ports are tried; each failed attempt drops its HttpModeServer, so the child
    // started for it goes away before the next port is chosen.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::uint16_t port = 0;
      // listen_loopback fills `port` with a free loopback port and releases it at once. If no port
      // can be bound at all, retrying is pointless, so start gives up.
      if (!listen_loopback(port)) return nullptr;
      std::vector<std::string> full = env;
      full.push_back("TESVO_MCP_HTTP_PORT=127.0.0.1:" + std::to_string(port));
      auto child = ChildProcess::spawn(TESVO_MCP_BINARY, {}, full);
      if (!child) return nullptr;
      // The constructor is private, so std::make_unique cannot reach it and the object is built
      // with new inside the class's own scope.
      auto server = std::unique_ptr<HttpModeServer>(new HttpModeServer(std::move(*child), port));
      // Bounded: each refused connect waits up to 20 ms for the child to exit instead.
      for (int i = 0; i < 500; ++i) {
        // A connect that succeeds means the child is serving. The probe connection is dropped at
        // once, and the caller gets the running server.
        if (RawClient::connect(port).has_value()) return server;
        // wait returns true once the child has exited, which here means its bind failed. Breaking
        // leaves this attempt, and the next outer iteration picks a new port. If the child neither
        // serves nor exits within 500 tries, this attempt also ends.
        if (server->child_.wait(milliseconds(20))) break;
      }
    }
    // All five attempts ended without a serving child, so the caller gets no server. RestE2e's
    // SetUp and the per-case ASSERT_NE check for this.
    return nullptr;
  }

  std::uint16_t port() const { return port_; }

 private:
  HttpModeServer(ChildProcess child, std::uint16_t port) : child_(std::move(child)), port_(port) {}
  // Owns the spawned child for as long as the test holds the server.
  ChildProcess child_;
  std::uint16_t port_;
};

// One request on its own connection; an empty reply (status 0) when the exchange failed.
ParsedReply round_trip(std::uint16_t port, const std::string& bytes) {
  // Each call opens a fresh connection, so no reply can come from a connection left over by an
  // earlier request.
  auto client = RawClient::connect(port);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void. The failure is recorded, and the early return below still hands back an empty reply.
  EXPECT_TRUE(client.has_value());
  if (!client) return {};
  EXPECT_TRUE(client->send(bytes).has_value());
  auto reply = client->read_reply();
  // The client's error text is streamed only when the read failed. On success an empty string is
  // appended.
  EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
  return reply ? std::move(*reply) : ParsedReply{};
}

// Builds a raw HTTP/1.1 POST with headers in a fixed order: Host, Content-Type, the optional
// Authorization, then Content-Length. The authorization value is pasted in verbatim, so tests can
// send malformed tokens such as ones with control characters. Content-Length counts bytes of
// `body`, for example 2 for "[]".
std::string post_bytes(const std::string& path, const std::string& body,
                       const std::optional<std::string>& authorization = std::nullopt) {
  std::string bytes =
      "POST " + path + " HTTP/1.1\r\nHost: mcp\r\nContent-Type: application/json\r\n";
  if (authorization) bytes += "Authorization: " + *authorization + "\r\n";
  return bytes + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The single text item of a tools/call result plus its isError flag. The defaulted == lets tables
// compare whole answers with EXPECT_EQ.
struct ToolAnswer {
  std::string text;
  bool is_error = false;
  bool operator==(const ToolAnswer&) const = default;
};

// Gives gtest a readable form when two answers differ, for example "error: not found (404): ...".
std::ostream& operator<<(std::ostream& os, const ToolAnswer& a) {
  return os << (a.is_error ? "error: " : "ok: ") << a.text;
}

// Sends one JSON-RPC tools/call with id 1 and unpacks the result. Any reply that is not HTTP 200,
// not JSON, or not a result with exactly one content item and a boolean isError is reported as a
// test failure. In those cases the default answer, empty text and not an error, comes back, so the
// caller's comparison fails too.
ToolAnswer call_tool(std::uint16_t port, const std::string& path, const std::string& name,
                     const Json& arguments,
                     const std::optional<std::string>& authorization = std::nullopt) {
  const Json call = {{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", name}, {"arguments", arguments}}}};
  const ParsedReply reply = round_trip(port, post_bytes(path, dump_json(call), authorization));
  EXPECT_EQ(reply.status, 200);
  auto parsed = parse_json(reply.body);
  EXPECT_TRUE(parsed.has_value()) << reply.body;
  if (!parsed) return {};
  const Json* result = find_member(*parsed, "result");
  const Json* content = result ? find_member(*result, "content") : nullptr;
  const Json* is_error = result ? find_member(*result, "isError") : nullptr;
  // Requiring exactly one content entry is what lets ToolAnswer hold a single text. A result with
  // zero or several items counts as malformed here.
  if (content == nullptr || !content->is_array() || content->size() != 1 || is_error == nullptr ||
      !is_error->is_boolean()) {
    ADD_FAILURE() << "not a tool result: " << reply.body;
    return {};
  }
  // A content item without a string "text" member is a failure, but the isError flag read above is
  // still returned with empty text.
  const std::string* text = find_string(content->at(0), "text");
  EXPECT_NE(text, nullptr) << reply.body;
  return {text ? *text : "", is_error->get<bool>()};
}

using testing::parse;

// What the upstream should see. The HTTP client's own Host, Connection and Content-Length
// lines come first in every request.
struct UpstreamCall {
  // Holds the request method and the full target including the query string, for example
  // "/api/u/count?q=%7B%7D&db=p1".
  std::string method;
  std::string target;
  http::HeaderList headers;  // after Content-Length
  std::string body;
};

// Compares recorded upstream requests with the expected ones in order. ASSERT_EQ on the counts
// returns early on a mismatch, so the indexing below never runs past either vector.
void expect_requests(const std::vector<RecordedRequest>& got,
                     const std::vector<UpstreamCall>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Tags every failure inside this iteration with the index of the request, because one tool
    // call can cause several upstream requests.
    SCOPED_TRACE("upstream request " + std::to_string(i));
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    // The three leading headers are rebuilt from the expected body. A GET with an empty body
    // expects "Content-Length: 0", and the aggregate body {"pipeline":[{"$match":{"a":1}}]}
    // expects its 34-byte length. The whole list, order included, must then match exactly.
    http::HeaderList headers = {{"Host", "127.0.0.1"},
                                {"Connection", "close"},
                                {"Content-Length", std::to_string(want[i].body.size())}};
    headers.insert(headers.end(), want[i].headers.begin(), want[i].headers.end());
    EXPECT_EQ(got[i].headers, headers);
    EXPECT_EQ(got[i].body, want[i].body);
  }
}

// Replies by request path (the target up to '?'); anything else gets 200 with {}.
FakeUpstream::Script routes(std::map<std::string, UpstreamReply> by_path) {
  // The map is moved into the lambda, so the script owns its routes after this function returns.
  return [by_path = std::move(by_path)](const RecordedRequest& request) {
    // When the target has no '?', find returns npos and substr keeps the whole target.
    // "/api/users/count?q=%7B%7D&db=p1" becomes "/api/users/count".
    const std::string path = request.target.substr(0, request.target.find('?'));
    auto it = by_path.find(path);
    // Unrouted paths answer 200 with {}. This is why cases with no routes, like the multi-document
    // insert, expect the answer "{}".
    return it != by_path.end() ? it->second : json_reply(200, "{}");
  };
}

// Sets only status, a fixed reason phrase and the raw body. Tests use it for bodies that are not
// JSON, including empty ones and a 204.
UpstreamReply text_reply(std::uint16_t status, std::string body) {
  UpstreamReply reply;
  reply.status = status;
  reply.reason = "Status";
  reply.body = std::move(body);
  return reply;
}

// The expected extra headers of a request without a body. Requests with a body add Content-Type
// before Authorization, as in kJsonAuth.
const http::HeaderList kAuth = {{"Authorization", "Bearer tok"}};
const http::HeaderList kJsonAuth = {{"Content-Type", "application/json"},
                                    {"Authorization", "Bearer tok"}};
// The exact error text the explain tool returns over HTTP. The explain case expects it with
// isError set and no upstream request.
const std::string kExplain =
    "explain is not available over the hosted (HTTP) endpoint \xE2\x80\x94 it is a wire-protocol "
    "diagnostic; run tesvo-mcp in stdio mode against the server";

// One server with writes enabled and no fixed project, shared by the tests that only change
// what the upstream answers.
class RestE2e : public ::testing::Test {
 protected:
  // One upstream and one server serve every RestE2e test. Each test swaps the upstream script and
  // counts only the requests made after its own starting point. If the server fails to start, the
  // released pointer is null, and SetUp fails each test instead of this hook.
  static void SetUpTestSuite() {
    upstream_ = new FakeUpstream();
    server_ = HttpModeServer::start({"TESVO_MCP_UPSTREAM=" + upstream_->url(), "TESVO_MCP_WRITES=1",
                                     "TESVO_MCP_POOL=2"})
                  .release();
  }
  // The server is deleted first, so its child is gone before the upstream it talks to is
  // destroyed.
  static void TearDownTestSuite() {
    delete server_;
    delete upstream_;
  }
  // An ASSERT failure in SetUp skips the test body, so no test dereferences a null server_.
  void SetUp() override { ASSERT_NE(server_, nullptr) << "tesvo-mcp did not start serving"; }

  // The upstream requests made since `before`.
  static std::vector<RecordedRequest> since(std::size_t before) {
    // requests() hands back the whole record. `before` must be a size taken earlier from the same
    // upstream, otherwise the iterator arithmetic goes past the end.
    std::vector<RecordedRequest> all = upstream_->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  static FakeUpstream* upstream_;
  static HttpModeServer* server_;
};
// Null until SetUpTestSuite runs, and null again only if start failed.
FakeUpstream* RestE2e::upstream_ = nullptr;
HttpModeServer* RestE2e::server_ = nullptr;

// Each tool call goes to /mcp/p1 with "Bearer tok", so the expected requests carry db=p1 and that
// Authorization header.
TEST_F(RestE2e, EachCommandKindBecomesItsUpstreamRequest) {
  // One row per tool call. `replies` routes by path, `requests` lists every upstream request in
  // order, and `answer` is the tool result. The table pins several behaviours. A find whose page
  // is shorter than the total makes a second count request and adds total, truncated and a note.
  // list_collections counts each collection and turns a failed count into null. Collection names
  // are percent-encoded, except '/'. list_databases and explain reach no upstream.
  struct Case {
    std::string tool;
    Json arguments;
    std::map<std::string, UpstreamReply> replies;
    std::vector<UpstreamCall> requests;
    ToolAnswer answer;
  } cases[] = {
      {"count",
       parse(R"({"collection":"users"})"),
       {{"/api/users/count", json_reply(200, R"({"count":7})")}},
       {{"GET", "/api/users/count?q=%7B%7D&db=p1", kAuth, ""}},
       {R"({"count":7})", false}},
      {"find",
       parse(R"({"collection":"users","query":{"age":{"$gt":30}}})"),
       {{"/api/users/documents", json_reply(200, R"([{"a":1}])")}},
       {{"GET", "/api/users/documents?q=%7B%22age%22%3A%7B%22%24gt%22%3A30%7D%7D&limit=50&db=p1",
         kAuth, ""}},
       {R"({"documents":[{"a":1}],"returned":1})", false}},
      {"find",
       parse(R"({"collection":"u","limit":1,"skip":3,"sort":{"a":-1}})"),
       {{"/api/u/documents", json_reply(200, R"([{"a":1}])")},
        {"/api/u/count", json_reply(200, R"({"count":9})")}},
       {{"GET", "/api/u/documents?q=%7B%7D&sort=%7B%22a%22%3A-1%7D&skip=3&limit=1&db=p1", kAuth,
         ""},
        {"GET", "/api/u/count?q=%7B%7D&db=p1", kAuth, ""}},
       {R"({"documents":[{"a":1}],"note":"showing 1 of the total; refine the query, or raise 'limit' (cap 500) / use 'skip' to page","returned":1,"total":9,"truncated":true})",
        false}},
      {"aggregate",
       parse(R"({"collection":"u","pipeline":[{"$match":{"a":1}}]})"),
       {{"/api/u/aggregate", json_reply(200, R"([{"n":1}])")}},
       {{"POST", "/api/u/aggregate?db=p1", kJsonAuth, R"({"pipeline":[{"$match":{"a":1}}]})"}},
       {R"({"returned":1,"rows":[{"n":1}]})", false}},
      {"text_search",
       parse(R"({"collection":"u","query":"hello world","highlight":true})"),
       {{"/api/u/text_search", json_reply(200, R"([])")}},
       {{"POST", "/api/u/text_search?db=p1", kJsonAuth,
         R"({"highlight":true,"limit":10,"query":"hello world"})"}},
       {"[]", false}},
      {"list_indexes",
       parse(R"({"collection":"u"})"),
       {{"/api/u/indexes", json_reply(200, R"([{"name":"_id"}])")}},
       {{"GET", "/api/u/indexes?db=p1", kAuth, ""}},
       {R"({"collection":"u","engine":"document","indexes":[{"name":"_id"}]})", false}},
      {"list_tables",
       Json::object(),
       {{"/api/sql", json_reply(200, R"(["t"])")}},
       {{"POST", "/api/sql?db=p1", kJsonAuth, R"({"sql":"SHOW TABLES"})"}},
       {R"(["t"])", false}},
      {"sql_query",
       parse(R"({"sql":"SELECT ?","params":[1]})"),
       {{"/api/sql", json_reply(200, R"([[1]])")}},
       {{"POST", "/api/sql?db=p1", kJsonAuth, R"({"params":[1],"sql":"SELECT ?"})"}},
       {"[[1]]", false}},
      {"sql_execute",
       parse(R"({"sql":"DROP TABLE t; DROP TABLE u"})"),
       {{"/api/sql", json_reply(200, R"({"ok":true})")}},
       {{"POST", "/api/sql?db=p1", kJsonAuth, R"({"sql":"DROP TABLE t; DROP TABLE u"})"}},
       {R"({"ok":true})", false}},
      {"tsdb_query",
       parse(R"({"measurement":"cpu","field":"usage","start":1000,"end":2000,)"
             R"("tags":{"host":"a","zone":5},"agg":"mean","interval":60000,)"
             R"("group_by":["host",1,"dc"]})"),
       {{"/rest/v1/cpu", json_reply(200, R"([{"t":1000,"v":0.5}])")}},
       {{"GET",
         "/rest/v1/cpu?select=usage&ts=gte.1000&ts=lt.2000&host=eq.a&agg=mean&interval=60000&"
         "group_by=host%2Cdc&db=p1",
         {{"Accept-Profile", "tsdb"}, {"Authorization", "Bearer tok"}},
         ""}},
       {R"([{"t":1000,"v":0.5}])", false}},
      {"insert",
       parse(R"({"collection":"u","doc":{"a":1}})"),
       {{"/api/u/documents", json_reply(201, R"({"inserted":1})")}},
       {{"POST", "/api/u/documents?db=p1", kJsonAuth, R"({"doc":{"a":1}})"}},
       {R"({"inserted":1})", false}},
      {"insert",
       parse(R"({"collection":"u","docs":[{"a":1},{"a":2}]})"),
       {},
       {{"POST", "/api/u/documents?db=p1", kJsonAuth, R"({"docs":[{"a":1},{"a":2}]})"}},
       {"{}", false}},
      {"update",
       parse(R"({"collection":"u","query":{},"update":{"$set":{"a":2}}})"),
       {{"/api/u/documents", text_reply(204, "")}},
       {{"PATCH", "/api/u/documents?db=p1", kJsonAuth,
         R"({"query":{},"update":{"$set":{"a":2}}})"}},
       {"null", false}},
      {"delete",
       parse(R"({"collection":"u","query":{"a":1}})"),
       {{"/api/u/documents", json_reply(200, R"({"deleted":1})")}},
       {{"DELETE", "/api/u/documents?db=p1", kJsonAuth, R"({"query":{"a":1}})"}},
       {R"({"deleted":1})", false}},
      {"list_collections",
       Json::object(),
       {{"/api/collections", json_reply(200, R"({"collections":["a","b"]})")},
        {"/api/a/count", json_reply(200, R"({"count":1})")},
        {"/api/b/count", json_reply(404, R"({"error":"gone"})")}},
       {{"GET", "/api/collections?db=p1", kAuth, ""},
        {"GET", "/api/a/count?q=%7B%7D&db=p1", kAuth, ""},
        {"GET", "/api/b/count?q=%7B%7D&db=p1", kAuth, ""}},
       {R"({"collections":[{"count":1,"name":"a"},{"count":null,"name":"b"}]})", false}},
      {"count",
       parse(R"({"collection":"a/b c?#"})"),
       {},
       {{"GET", "/api/a/b%20c%3F%23/count?q=%7B%7D&db=p1", kAuth, ""}},
       {"{}", false}},
      {"list_databases", Json::object(), {}, {}, {R"(["p1"])", false}},
      {"explain", parse(R"({"collection":"u","command":"find"})"), {}, {}, {kExplain, true}},
  };
  // Every case reuses the shared server, so each iteration replaces the script and compares only
  // the requests it caused itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + dump_json(c.arguments));
    // Replacing the script drops the previous case's routes. A path a case does not route falls
    // back to the 200 {} default.
    upstream_->set_script(routes(c.replies));
    // Taken before the call, so `since` yields exactly the requests this case caused.
    const std::size_t before = upstream_->requests().size();
    EXPECT_EQ(call_tool(server_->port(), "/mcp/p1", c.tool, c.arguments, "Bearer tok"), c.answer);
    expect_requests(since(before), c.requests);
  }
}

// A count against /mcp/abc meets one scripted status per case. The table shows the mapping: 401
// and 403 are access denied, 404 is not found, 429 is rate limited, and everything else, including
// 302, is request failed. Two 200 replies whose bodies are not JSON still succeed, with the text
// "null".
TEST_F(RestE2e, UpstreamStatusesBecomeToolErrors) {
  // 1000 characters cycling a to z, so the expected error can check that only the first 300
  // characters of an error body are kept.
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += static_cast<char>('a' + i % 26);
  // The error detail is the "error" string when there is one; otherwise the raw body is shown, as
  // with {"error":5}.
  struct Case {
    UpstreamReply reply;
    ToolAnswer answer;
  } cases[] = {
      {json_reply(401, R"({"error":"token expired"})"),
       {"access denied (401): token expired", true}},
      {text_reply(403, "forbidden"), {"access denied (403): forbidden", true}},
      {json_reply(404, R"({"error":"no such collection"})"),
       {"not found (404): no such collection", true}},
      {json_reply(429, R"({"error":5})"), {R"(rate limited (429): {"error":5})", true}},
      {text_reply(500, long_text), {"request failed (500): " + long_text.substr(0, 300), true}},
      {text_reply(503, ""), {"request failed (503): ", true}},
      {text_reply(302, "moved"), {"request failed (302): moved", true}},
      {text_reply(200, ""), {"null", false}},
      {text_reply(200, "not json"), {"null", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.text);
    // Only /api/u/count is scripted, which is the one path a count of collection u requests.
    upstream_->set_script(routes({{"/api/u/count", c.reply}}));
    // No Authorization header is sent here, because only the status handling is under test.
    EXPECT_EQ(call_tool(server_->port(), "/mcp/abc", "count", parse(R"({"collection":"u"})")),
              c.answer);
  }
}

// Shows how the request path and the Authorization header become the db parameter and the
// forwarded header. Trailing and doubled slashes are dropped. The project text is not decoded but
// encoded again, so "ab%20c" arrives as "ab%2520c". A path with no project, such as /mcp or
// /mcp?x=1, sends no db. "bearer tok" is forwarded as "Bearer tok". In these rows, a Basic header,
// a value with no space after the scheme, and a missing header all forward no Authorization.
TEST_F(RestE2e, ProjectAndTokenForms) {
  struct Case {
    std::string path;
    std::optional<std::string> authorization;
    std::string target;
    http::HeaderList headers;
  } cases[] = {
      {"/mcp/abc", "Bearer tok", "/api/u/count?q=%7B%7D&db=abc", kAuth},
      {"/mcp/abc/", "bearer tok", "/api/u/count?q=%7B%7D&db=abc", kAuth},
      {"//mcp//ab%20c",
       "Bearer  two",
       "/api/u/count?q=%7B%7D&db=ab%2520c",
       {{"Authorization", "Bearer  two"}}},
      {"/mcp", "BEARER tok", "/api/u/count?q=%7B%7D", {}},
      {"/mcp?x=1", "Basic dXNlcjpwdw==", "/api/u/count?q=%7B%7D", {}},
      {"/mcp/health", "bearertok", "/api/u/count?q=%7B%7D&db=health", {}},
      {"/mcp/abc", std::nullopt, "/api/u/count?q=%7B%7D&db=abc", {}},
  };
  // No script at all. Every case still expects the answer {} and one GET for the count.
  upstream_->set_script(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.authorization.value_or("(none)"));
    // Counted per case, so each case checks exactly one new upstream request.
    const std::size_t before = upstream_->requests().size();
    EXPECT_EQ(call_tool(server_->port(), c.path, "count", parse(R"({"collection":"u"})"),
                        c.authorization),
              (ToolAnswer{"{}", false}));
    expect_requests(since(before), {{"GET", c.target, c.headers, ""}});
  }

  // A bare CR survives the header line reader; such a token must not reach the upstream.
  for (const std::string token : {"a\rX-Injected: 1",
                                  "a\x01"
                                  "b",
                                  "a\x7F"}) {
    SCOPED_TRACE(token);
    const std::size_t before = upstream_->requests().size();
    EXPECT_EQ(call_tool(server_->port(), "/mcp/abc", "count", parse(R"({"collection":"u"})"),
                        "Bearer " + token),
              (ToolAnswer{"bearer token contains a control character; request not sent", true}));
    // An empty list proves the request was stopped inside the server rather than rejected
    // upstream.
    EXPECT_TRUE(since(before).empty());
  }
}

// Raw HTTP exchanges that never reach the tool layer. Status, headers in exact order, and body are
// checked for preflight, the health route, wrong methods, wrong paths and malformed or empty
// JSON-RPC bodies.
TEST_F(RestE2e, RoutesAndBodies) {
  // Every reply in the table carries these CORS headers, in this order, right after the standard
  // ones.
  const http::HeaderList cors = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, HEAD, OPTIONS"},
      {"Access-Control-Allow-Headers",
       "Content-Type, Authorization, x-amz-date, x-amz-content-sha256, x-amz-copy-source, Range, "
       "If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since"},
      {"Access-Control-Expose-Headers", "ETag, x-amz-request-id, Content-Range, Accept-Ranges"},
      {"Access-Control-Max-Age", "3600"}};
  // Builds the expected header list: three fixed headers, an optional Content-Type, the shared
  // CORS block, then per-case extras. The preflight case's extras repeat two header names already
  // in `cors`, so both copies must appear in that order.
  auto head = [&](const std::string& length, const char* type, http::HeaderList extra) {
    http::HeaderList h = {
        {"Connection", "keep-alive"}, {"Server", "Tesvo-S3"}, {"Content-Length", length}};
    if (type != nullptr) h.emplace_back("Content-Type", type);
    h.insert(h.end(), cors.begin(), cors.end());
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  // The body of every 404, whether the path is below a project, below health, or elsewhere.
  const std::string not_found = R"({"error":"POST /mcp/<project-ref> is the MCP endpoint"})";
  const std::string not_posted = R"({"error":"MCP messages are POSTed"})";
  const std::string health = R"({"ok":true,"server":"tesvo-mcp"})";
  const std::string allow_post = "POST, OPTIONS";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping_b = R"({"jsonrpc":"2.0","id":"b","method":"ping"})";
  // A notification has no id, so it gets no answer. A lone notification yields 204, and a batch
  // answer leaves it out.
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  // Answers come in request order, without the notification, and the ids keep their JSON types: 1
  // stays a number and "b" a string.
  const std::string batch_answer =
      R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":"b","jsonrpc":"2.0","result":{}}])";
  // A parse-level error is sent with HTTP 200, a null id and JSON-RPC code -32700.
  const std::string not_utf8 =
      R"({"error":{"code":-32700,"message":"request body is not UTF-8"},"id":null,"jsonrpc":"2.0"})";
  // A body of only whitespace counts as empty and is answered with -32600, not treated as a parse
  // error.
  const std::string empty_body =
      R"({"error":{"code":-32600,"message":"empty request body"},"id":null,"jsonrpc":"2.0"})";
  // A request with no body and no Content-Length, for the GET, HEAD, PUT and OPTIONS rows.
  auto plain = [](const std::string& method, const std::string& target) {
    return method + " " + target + " HTTP/1.1\r\nHost: mcp\r\n\r\n";
  };
  // Expected Content-Length values are taken from the expected bodies, so editing a body text
  // needs no length update.
  auto len = [](const std::string& s) { return std::to_string(s.size()); };
  struct Case {
    std::string name;
    std::string request;
    std::uint16_t status;
    http::HeaderList headers;
    std::string body;
  } cases[] = {
      {"preflight on an unknown path", plain("OPTIONS", "/no/such/path"), 204,
       head("0", nullptr,
            {{"Access-Control-Allow-Headers", "Authorization, Content-Type"},
             {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"}}),
       ""},
      {"health", plain("GET", "/mcp/health"), 200, head(len(health), "application/json", {}),
       health},
      {"health with a slash", plain("GET", "/mcp/health/"), 200,
       head(len(health), "application/json", {}), health},
      {"health with a query", plain("GET", "/mcp/health?probe=1"), 200,
       head(len(health), "application/json", {}), health},
      {"below health", plain("GET", "/mcp/health/x"), 404,
       head(len(not_found), "application/json", {}), not_found},
      {"GET on the endpoint", plain("GET", "/mcp/abc"), 405,
       head(len(not_posted), "application/json", {{"Allow", allow_post}}), not_posted},
      {"HEAD on the endpoint still gets its body", plain("HEAD", "/mcp/abc"), 405,
       head(len(not_posted), "application/json", {{"Allow", allow_post}}), not_posted},
      {"PUT on the endpoint", plain("PUT", "/mcp/abc"), 405,
       head(len(not_posted), "application/json", {{"Allow", allow_post}}), not_posted},
      {"POST below a project", post_bytes("/mcp/a/b", ping), 404,
       head(len(not_found), "application/json", {}), not_found},
      {"POST elsewhere", post_bytes("/other", ping), 404,
       head(len(not_found), "application/json", {}), not_found},
      {"body not UTF-8", post_bytes("/mcp/abc", "[\"\xC3\x28\"]"), 200,
       head(len(not_utf8), "application/json", {}), not_utf8},
      {"body of spaces", post_bytes("/mcp/abc", "   \r\n "), 200,
       head(len(empty_body), "application/json", {}), empty_body},
      {"empty batch", post_bytes("/mcp/abc", "[]"), 204, head("0", nullptr, {}), ""},
      {"notification only", post_bytes("/mcp", note), 204, head("0", nullptr, {}), ""},
      {"batch of two requests and a notification",
       post_bytes("/mcp/abc", "[" + ping + "," + note + "," + ping_b + "]"), 200,
       head(len(batch_answer), "application/json", {}), batch_answer},
  };
  // None of these exchanges may produce an upstream request; the check after the loop covers all
  // rows at once.
  const std::size_t before = upstream_->requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses its own connection through round_trip, so a keep-alive reply cannot leak into
    // the next row.
    const ParsedReply reply = round_trip(server_->port(), c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers, c.headers);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_TRUE(since(before).empty());
}

// Servers of their own for the settings that differ: the upstream URL and the fixed project.
TEST(RestE2eSettings, UpstreamUrlAndFixedProject) {
  FakeUpstream upstream;
  std::uint16_t closed_port = 0;
  // The port is bound and then released, so connecting to it is refused. Every row using `closed`
  // expects the refusal text below.
  ASSERT_TRUE(listen_loopback(closed_port).has_value());  // released at once: nobody listens
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  // The error prefix depends on the request kind: a GET count reads "request to <path> failed:", a
  // PATCH update "PATCH failed:", and a time-series query "tsdb request failed:".
  const std::string refused = "Connection refused (os error 111)";
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string path;
    std::string tool;
    Json arguments;
    ToolAnswer answer;
    std::vector<UpstreamCall> requests;
  } cases[] = {
      {"trailing slashes dropped",
       {"TESVO_MCP_UPSTREAM=" + upstream.url() + "///"},
       "/mcp/abc",
       "count",
       parse(R"({"collection":"u"})"),
       {"{}", false},
       {{"GET", "/api/u/count?q=%7B%7D&db=abc", {}, ""}}},
      {"fixed project wins over the path",
       {"TESVO_MCP_UPSTREAM=" + upstream.url(), "TESVO_MCP_DB=P"},
       "/mcp/abc",
       "count",
       parse(R"({"collection":"u"})"),
       {"{}", false},
       {{"GET", "/api/u/count?q=%7B%7D&db=P", {}, ""}}},
      {"fixed project lists itself",
       {"TESVO_MCP_UPSTREAM=" + upstream.url(), "TESVO_MCP_DB=P"},
       "/mcp",
       "list_databases",
       Json::object(),
       {R"(["P"])", false},
       {}},
      {"no project lists nothing",
       {"TESVO_MCP_UPSTREAM=" + upstream.url()},
       "/mcp",
       "list_databases",
       Json::object(),
       {"[]", false},
       {}},
      {"closed port, GET",
       {"TESVO_MCP_UPSTREAM=" + closed},
       "/mcp/abc",
       "count",
       parse(R"({"collection":"u"})"),
       {"request to /api/u/count failed: " + refused, true},
       {}},
      {"closed port, PATCH",
       {"TESVO_MCP_UPSTREAM=" + closed, "TESVO_MCP_WRITES=on"},
       "/mcp/abc",
       "update",
       parse(R"({"collection":"u","query":{},"update":{}})"),
       {"PATCH failed: " + refused, true},
       {}},
      {"closed port, time series",
       {"TESVO_MCP_UPSTREAM=" + closed},
       "/mcp/abc",
       "tsdb_query",
       parse(R"({"measurement":"m","field":"f"})"),
       {"tsdb request failed: " + refused, true},
       {}},
      {"https upstream, nothing listening",
       {"TESVO_MCP_UPSTREAM=https://127.0.0.1:" + std::to_string(closed_port)},
       "/mcp/abc",
       "count",
       parse(R"({"collection":"u"})"),
       {"request to /api/u/count failed: " + refused, true},
       {}},
      {"neither http nor https",
       {"TESVO_MCP_UPSTREAM=ftp://127.0.0.1:1"},
       "/mcp/abc",
       "count",
       parse(R"({"collection":"u"})"),
       {"request to /api/u/count failed: only http:// URLs are supported", true},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives for one iteration only; the next row's server starts with its own settings.
    auto server = HttpModeServer::start(c.env);
    ASSERT_NE(server, nullptr);
    // The shared upstream keeps a record across rows, so only requests made after this point
    // belong to this row.
    const std::size_t before = upstream.requests().size();
    EXPECT_EQ(call_tool(server->port(), c.path, c.tool, c.arguments), c.answer);
    std::vector<RecordedRequest> all = upstream.requests();
    // Rows whose upstream is closed or unsupported expect nothing recorded, because their requests
    // never reach this upstream.
    expect_requests({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, c.requests);
  }
}

// With TESVO_MCP_UPSTREAM_KEEPALIVE set, five count calls must share one upstream connection. The
// request header then reads Connection: keep-alive instead of close.
TEST(RestE2eSettings, KeepAliveReusesTheUpstreamConnection) {
  FakeUpstream upstream(nullptr, true);
  auto server = HttpModeServer::start(
      {"TESVO_MCP_UPSTREAM=" + upstream.url(), "TESVO_MCP_UPSTREAM_KEEPALIVE=Yes"});
  ASSERT_NE(server, nullptr);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call_tool(server->port(), "/mcp/abc", "count", parse(R"({"collection":"u"})")),
              (ToolAnswer{"{}", false}));
  }
  const std::vector<RecordedRequest> requests = upstream.requests();
  ASSERT_EQ(requests.size(), 5u);
  // connections() counts connections the fake upstream accepted. One means all five requests went
  // over the first connection.
  EXPECT_EQ(upstream.connections(), 1u);
  const http::HeaderList head = {
      {"Host", "127.0.0.1"}, {"Connection", "keep-alive"}, {"Content-Length", "0"}};
  // Only the last request is checked; by then the connection has been reused four times and still
  // asks to be kept alive.
  EXPECT_EQ(requests[4].headers, head);
}

// nginx answers every path with {"count":7} over TLS using the test certificate. The server trusts
// it only when TESVO_MCP_UPSTREAM_CA names the test CA.
TEST(RestE2eSettings, HttpsUpstreamTrustedThroughTheCaFile) {
  TempDir dir;
  ASSERT_TRUE(make_test_certificates(dir.path()));
  std::vector<std::uint16_t> ports;
  // Asks for one free port. The lambda turns the chosen ports into nginx's server block, and the
  // chosen ports are also written to `ports`.
  auto nginx = Nginx::start_on_free_ports(
      dir.path(), 1,
      [&](const std::vector<std::uint16_t>& chosen) {
        return "  server {\n    listen 127.0.0.1:" + std::to_string(chosen[0]) +
               " ssl;\n    ssl_certificate " + dir.file("good.pem") +
               ";\n    ssl_certificate_key " + dir.file("good.key") +
               ";\n    location / { return 200 '{\"count\":7}'; }\n  }\n";
      },
      ports);
  ASSERT_TRUE(nginx) << nginx.error();
  const std::string upstream = "TESVO_MCP_UPSTREAM=https://localhost:" + std::to_string(ports[0]);
  struct Case {
    const char* name;
    std::vector<std::string> env;
    ToolAnswer answer;
  } cases[] = {
      {"with the CA file",
       {upstream, "TESVO_MCP_UPSTREAM_CA=" + dir.file("ca.pem")},
       {R"({"count":7})", false}},
      {"with the system's store",
       {upstream},
       {"request to /api/u/count failed: certificate verify failed: unable to get local issuer "
        "certificate",
        true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = HttpModeServer::start(c.env);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(call_tool(server->port(), "/mcp/abc", "count", parse(R"({"collection":"u"})")),
              c.answer);
  }
}

// A CA file that cannot be used must stop the process at start-up with exit code 1 and a two-line
// error on stderr, before any port is served.
TEST(RestE2eSettings, UnusableCaFileStopsTheStart) {
  TempDir dir;
  // Creates an empty file: it exists, but holds no certificate.
  std::ofstream(dir.file("empty.pem")).flush();
  struct Case {
    const char* name;
    std::string path;
    std::string failure;  // the line after the start-up line, up to its first '('
  } cases[] = {
      {"missing", dir.file("missing.pem"), "No such file or directory "},
      {"a folder", dir.path(), "no PEM certificate could be read from it "},
      {"no certificate in it", dir.file("empty.pem"), "no PEM certificate could be read from it "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 and an empty stdin; the CA check alone is expected to end the run.
    const RunResult run =
        run_program(TESVO_MCP_BINARY, {},
                    {"TESVO_MCP_HTTP_PORT=127.0.0.1:0", "TESVO_MCP_UPSTREAM_CA=" + c.path}, "");
    ASSERT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.code, 1);
    const std::string expected =
        "tesvo-mcp: cannot use TESVO_MCP_UPSTREAM_CA " + c.path + ": " + c.failure;
    // If stderr held no newline, find would return npos and adding 1 would wrap to 0, so the
    // comparison would start at the first line.
    const std::size_t second_line = run.err.find('\n') + 1;
    EXPECT_EQ(run.err.substr(second_line, expected.size()), expected) << run.err;
    EXPECT_EQ(run.err.back(), '\n');
    // Exactly two lines: the start-up line and the failure line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2);
  }
}

}  // namespace
}  // namespace tesvo::testing
