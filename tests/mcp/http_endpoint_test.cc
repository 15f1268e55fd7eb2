/*
 * Tests handle_http_request by building requests in memory and passing a recording transport where
 * the upstream would be. endpoint_settings turns environment entries into a ServerConfig. Upstream
 * records what the endpoint sends and gives back one fixed reply. Each table-driven test feeds
 * cases through one call and compares status, reason, content type, the ordered header list, the
 * body, head_only and the recorded calls. A fresh Upstream per case means the call count reflects
 * that single request only. The cases cover routing, body parsing, project and token forwarding,
 * tool outcomes, host compatibility, HEAD framing, result budgets, origin lists and the modern
 * protocol switch.
 */
#include "mcp/http_endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/support/http_peer.h"
#include "tests/support/running_server.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

// HTTP mode's settings with an upstream that the recording transport stands in for.
ServerConfig endpoint_settings(std::vector<testing::EnvEntry> env = {}) {
  // The upstream entry is appended after the caller's entries, so every test gets a base URL. With
  // the recording transport nothing is sent to this address; it only becomes the prefix of
  // recorded URLs.
  env.emplace_back("TESVO_MCP_UPSTREAM", "http://127.0.0.1:9");
  return testing::http_settings_from(env);
}

// Records every upstream call and answers each with the same reply.
struct Upstream {
  // One recorded call. The method, URL and body arrive as string_views, so they are copied into
  // strings to outlive the transport call.
  struct Call {
    std::string method;
    std::string url;
    http::HeaderList headers;
    std::string body;
  };
  std::vector<Call> calls;
  // The default reply is answered for every call. ProjectAndTokenReachTheUpstream expects the
  // count tool to echo this body verbatim as its text content.
  http::HttpReply reply{200, R"({"count":4})"};

  // The lambda captures this, so the Upstream must outlive every use of the returned transport.
  // Each test keeps it as a local around the handle_http_request call. The reply is read at call
  // time, so assigning reply before a request changes what later calls return.
  HttpTransport transport() {
    return [this](std::string_view method, std::string_view url, const http::HeaderList& headers,
                  std::string_view body) -> Expected<http::HttpReply> {
      calls.push_back({std::string(method), std::string(url), headers, std::string(body)});
      return reply;
    };
  }
};

// Header names are stored lowercase. The authorization header is set only when one is given, so
// "no header" stays distinct from an empty header value.
http::Request make_request(std::string method, std::string path, std::string body = "",
                           std::optional<std::string> authorization = std::nullopt) {
  http::Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  if (authorization) request.headers["authorization"] = *authorization;
  return request;
}

// Builds the default CORS header set for cors_origin() and appends extra after it. HeaderList is
// compared with ==, so the order of entries matters as much as their content.
http::HeaderList cors_plus(http::HeaderList extra) {
  http::HeaderList headers = http::cors_headers(http::cors_origin());
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

// A tools/call of count on collection "u" with id 1. When it reaches the upstream it becomes a GET
// of /api/u/count with the empty filter escaped as q=%7B%7D.
const std::string kCountCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count","arguments":{"collection":"u"}}})";

// Every case posts kCountCall, yet no upstream call may happen, so only a POST to /mcp or
// /mcp/<ref> dispatches. Repeated and trailing slashes collapse: "//mcp//health//" is the health
// route. Matching is case-sensitive. "/mcp/Health" is a project path, so GET gets 405, while
// "/MCP/abc" gets 404. "/mcp/health/x" and "/mcp/a/b" have too many segments and get 404. OPTIONS
// answers a preflight on any path, even "/nowhere".
TEST(HttpEndpoint, Routes) {
  const std::string not_found = R"({"error":"POST /mcp/<project-ref> is the MCP endpoint"})";
  const std::string not_posted = R"({"error":"MCP messages are POSTed"})";
  const std::string health = R"({"ok":true,"server":"tesvo-mcp"})";
  struct Case {
    std::string method;
    std::string path;
    std::uint16_t status;
    std::string reason;
    std::string content_type;
    http::HeaderList headers;
    std::string body;
  } cases[] = {
      {"OPTIONS", "/nowhere", 204, "No Content", "",
       cors_plus({{"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                  {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"}}),
       ""},
      {"OPTIONS", "/mcp/abc", 204, "No Content", "",
       cors_plus({{"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                  {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"}}),
       ""},
      {"GET", "/mcp/health", 200, "OK", "application/json", cors_plus({}), health},
      {"GET", "/mcp/health/", 200, "OK", "application/json", cors_plus({}), health},
      {"GET", "//mcp//health//", 200, "OK", "application/json", cors_plus({}), health},
      {"GET", "/mcp/health/x", 404, "Not Found", "application/json", cors_plus({}), not_found},
      {"GET", "/mcp/Health", 405, "Method Not Allowed", "application/json",
       cors_plus({{"Allow", "POST, OPTIONS"}}), not_posted},
      {"GET", "/mcp/abc", 405, "Method Not Allowed", "application/json",
       cors_plus({{"Allow", "POST, OPTIONS"}}), not_posted},
      {"HEAD", "/mcp/abc", 405, "Method Not Allowed", "application/json",
       cors_plus({{"Allow", "POST, OPTIONS"}}), not_posted},
      {"PUT", "/mcp", 405, "Method Not Allowed", "application/json",
       cors_plus({{"Allow", "POST, OPTIONS"}}), not_posted},
      {"DELETE", "/mcp/abc/", 405, "Method Not Allowed", "application/json",
       cors_plus({{"Allow", "POST, OPTIONS"}}), not_posted},
      {"POST", "/mcp/a/b", 404, "Not Found", "application/json", cors_plus({}), not_found},
      {"POST", "/other", 404, "Not Found", "application/json", cors_plus({}), not_found},
      {"POST", "/", 404, "Not Found", "application/json", cors_plus({}), not_found},
      {"POST", "", 404, "Not Found", "application/json", cors_plus({}), not_found},
      {"POST", "/MCP/abc", 404, "Not Found", "application/json", cors_plus({}), not_found},
      {"GET", "/health", 404, "Not Found", "application/json", cors_plus({}), not_found},
  };
  // The settings carry no per-request state, so one instance serves every case.
  const ServerConfig settings = endpoint_settings();
  for (const Case& c : cases) {
    // Without this label a failure would not show which row of the table produced it.
    SCOPED_TRACE(c.method + " " + c.path);
    Upstream upstream;
    const http::Response response = handle_http_request(make_request(c.method, c.path, kCountCall),
                                                        settings, upstream.transport());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_EQ(response.content_type, c.content_type);
    EXPECT_EQ(response.headers, c.headers);
    EXPECT_EQ(response.body, c.body);
    // HEAD here still carries its body (head_only false) because host compatibility is off by
    // default. HostCompat shows the reply under compatibility.
    EXPECT_FALSE(response.head_only);
    EXPECT_TRUE(upstream.calls.empty());
  }
}

// The cases show the order of body checks. Invalid UTF-8 gives -32700 first. A body of only white
// space, including U+3000 and the no-break space, counts as empty and gives -32600. Then come JSON
// syntax errors with line and column. All of these are JSON-RPC errors with id null inside an HTTP
// 200. Notifications produce no reply entry, so a body that yields no replies gets 204 with an
// empty body. Batch replies keep request order.
TEST(HttpEndpoint, Bodies) {
  const std::string ping1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string ping2 = R"({"jsonrpc":"2.0","id":"b","method":"ping"})";
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  struct Case {
    const char* name;
    std::string body;
    std::uint16_t status;
    std::string reply;
  } cases[] = {
      {"not UTF-8", "{\"a\":\"\xFF\"}", 200,
       R"({"error":{"code":-32700,"message":"request body is not UTF-8"},"id":null,"jsonrpc":"2.0"})"},
      {"empty", "", 200,
       R"({"error":{"code":-32600,"message":"empty request body"},"id":null,"jsonrpc":"2.0"})"},
      {"spaces and Unicode white space", "  \r\n\t\xE3\x80\x80\xC2\xA0", 200,
       R"({"error":{"code":-32600,"message":"empty request body"},"id":null,"jsonrpc":"2.0"})"},
      {"syntax error", "{\"id\":2", 200,
       R"({"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 7"},"id":null,"jsonrpc":"2.0"})"},
      {"trailing characters", ping1 + " x", 200,
       R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 42"},"id":null,"jsonrpc":"2.0"})"},
      {"too deep", std::string(128, '[') + std::string(128, ']'), 200,
       R"({"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 column 128"},"id":null,"jsonrpc":"2.0"})"},
      {"single request inside Unicode white space", "\xE2\x80\x83" + ping1 + "\n", 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"notification only", note, 204, ""},
      {"empty batch", "[]", 204, ""},
      {"batch of notifications", "[" + note + "," + note + "]", 204, ""},
      {"batch keeps order and drops notifications", "[" + ping1 + "," + note + "," + ping2 + "]",
       200, R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":"b","jsonrpc":"2.0","result":{}}])"},
  };
  const ServerConfig settings = endpoint_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream upstream;
    const http::Response response = handle_http_request(make_request("POST", "/mcp/abc", c.body),
                                                        settings, upstream.transport());
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.reply);
    // Whatever the body, the headers are exactly the default CORS set.
    EXPECT_EQ(response.headers, cors_plus({}));
    // Only a 204 reply has no content type. Every other reply here is JSON.
    EXPECT_EQ(response.content_type, c.status == 204 ? "" : "application/json");
  }
}

// The project comes from TESVO_MCP_DB or the path, the token from the authorization header, and
// both reach the upstream request.
TEST(HttpEndpoint, ProjectAndTokenReachTheUpstream) {
  struct Case {
    std::optional<std::string> db;
    std::string path;
    std::optional<std::string> authorization;
    std::string url;
    http::HeaderList headers;
  } cases[] = {
      {std::nullopt,
       "/mcp/abc",
       "Bearer tok",
       "/api/u/count?q=%7B%7D&db=abc",
       {{"Authorization", "Bearer tok"}}},
      {std::nullopt, "/mcp", std::nullopt, "/api/u/count?q=%7B%7D", {}},
      {std::nullopt,
       "//mcp//ab%2Fc/",
       "bearer  two",
       "/api/u/count?q=%7B%7D&db=ab%252Fc",
       {{"Authorization", "Bearer  two"}}},
      {std::nullopt, "/mcp/health", "Basic dXNlcg==", "/api/u/count?q=%7B%7D&db=health", {}},
      {"P", "/mcp", "bearertok", "/api/u/count?q=%7B%7D&db=P", {}},
      {"P", "/mcp/abc", "BEARER tok", "/api/u/count?q=%7B%7D&db=P", {}},
      {"P", "/mcp/abc", "Bearer", "/api/u/count?q=%7B%7D&db=P", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.authorization.value_or("-"));
    Upstream upstream;
    // The second argument supplies TESVO_MCP_DB when the case sets one.
    std::vector<testing::EnvEntry> env = testing::switches(false, c.db);
    // The base URL ends in two slashes, but the expected URL joins the path without doubling them.
    // The expectation has this trailing run of slashes trimmed.
    env.emplace_back("TESVO_MCP_UPSTREAM", "http://127.0.0.1:9//");
    const ServerConfig settings = testing::http_settings_from(env);
    const http::Response response = handle_http_request(
        make_request("POST", c.path, kCountCall, c.authorization), settings, upstream.transport());
    EXPECT_EQ(response.status, 200);
    // The count tool returns the upstream body as a text item, escaped as a JSON string, with
    // isError false.
    EXPECT_EQ(
        response.body,
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"count\":4}","type":"text"}],"isError":false}})");
    // ASSERT stops the case before calls[0] is read when nothing was recorded.
    ASSERT_EQ(upstream.calls.size(), 1u);
    EXPECT_EQ(upstream.calls[0].method, "GET");
    EXPECT_EQ(upstream.calls[0].url, "http://127.0.0.1:9" + c.url);
    EXPECT_EQ(upstream.calls[0].headers, c.headers);
  }
}

// Tool failures never change the HTTP status: an upstream 401 and a refused token both come back
// as isError results inside a 200 reply. list_databases is answered without an upstream call. It
// lists the path's project, or gives an empty array for bare /mcp. A token holding a carriage
// return is refused before sending, so zero calls are recorded. The upstream 401 body
// {"error":"no"} is turned into the text "access denied (401): no".
TEST(HttpEndpoint, ToolOutcomesStayInsideA200Reply) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    std::string path;
    std::string call;
    http::HttpReply reply;
    std::string text;
    bool is_error;
    std::size_t upstream_calls;
  } cases[] = {
      {"list_databases with a project",
       std::nullopt,
       "/mcp/abc",
       R"({"name":"list_databases","arguments":{}})",
       {200, "{}"},
       R"(["abc"])",
       false,
       0},
      {"list_databases without a project",
       std::nullopt,
       "/mcp",
       R"({"name":"list_databases","arguments":{}})",
       {200, "{}"},
       "[]",
       false,
       0},
      {"upstream refuses",
       "Bearer x",
       "/mcp/abc",
       R"({"name":"count","arguments":{"collection":"u"}})",
       {401, R"({"error":"no"})"},
       "access denied (401): no",
       true,
       1},
      {"token with a control character",
       std::string("Bearer a\rb"),
       "/mcp/abc",
       R"({"name":"count","arguments":{"collection":"u"}})",
       {200, "{}"},
       "bearer token contains a control character; request not sent",
       true,
       0},
  };
  const ServerConfig settings = endpoint_settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upstream upstream;
    upstream.reply = c.reply;
    // Wraps the case's params object into a request with id 3.
    const std::string body =
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)" + c.call + "}";
    const http::Response response = handle_http_request(
        make_request("POST", c.path, body, c.authorization), settings, upstream.transport());
    EXPECT_EQ(response.status, 200);
    // The body is parsed and compared as Json, so member order and spacing in the serialised reply
    // do not affect the check.
    auto reply = parse_json(response.body);
    ASSERT_TRUE(reply.has_value());
    const Json expected = {{"content", Json::array({{{"text", c.text}, {"type", "text"}}})},
                           {"isError", c.is_error}};
    const Json* result = find_member(*reply, "result");
    ASSERT_NE(result, nullptr) << response.body;
    EXPECT_EQ(*result, expected) << response.body;
    EXPECT_EQ(upstream.calls.size(), c.upstream_calls);
  }
}

// Every reply with host compatibility off (exactly the default) and on.
TEST(HttpEndpoint, HostCompat) {
  struct Reply {
    std::uint16_t status;
    std::string reason;
    std::string content_type;
    http::HeaderList headers;
    std::string body;
    bool head_only = false;
  };
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const http::HeaderList allowed = {{"Access-Control-Allow-Methods", "POST, GET, OPTIONS"}};
  // Builds the preflight header set for a given Allow-Headers value, followed by the fixed
  // Allow-Methods line.
  const auto preflight = [](const char* allow_headers) {
    return cors_plus({{"Access-Control-Allow-Headers", allow_headers},
                      {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"}});
  };
  const std::string not_posted = R"({"error":"MCP messages are POSTed"})";
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    Reply off;
    Reply on;
  } cases[] = {
      {"OPTIONS",
       "/mcp/abc",
       "",
       {204, "No Content", "", preflight("Authorization, Content-Type"), ""},
       {204, "No Content", "",
        preflight("Authorization, Content-Type, MCP-Protocol-Version, Mcp-Session-Id, "
                  "Mcp-Method, Mcp-Name"),
        ""}},
      {"POST",
       "/mcp/abc",
       note,
       {204, "No Content", "", cors_plus({}), ""},
       {202, "Accepted", "", cors_plus({}), ""}},
      {"POST",
       "/mcp",
       "[" + note + "," + note + "]",
       {204, "No Content", "", cors_plus({}), ""},
       {202, "Accepted", "", cors_plus({}), ""}},
      {"HEAD",
       "/mcp/abc",
       "",
       {405, "Method Not Allowed", "application/json", cors_plus({{"Allow", "POST, OPTIONS"}}),
        not_posted, false},
       {405, "Method Not Allowed", "application/json", cors_plus({{"Allow", "POST, OPTIONS"}}),
        not_posted, true}},
      {"HEAD",
       "/nowhere",
       "",
       {404, "Not Found", "application/json", cors_plus({}),
        R"({"error":"POST /mcp/<project-ref> is the MCP endpoint"})", false},
       {404, "Not Found", "application/json", cors_plus({}),
        R"({"error":"POST /mcp/<project-ref> is the MCP endpoint"})", true}},
      {"GET",
       "/mcp/abc",
       "",
       {405, "Method Not Allowed", "application/json", cors_plus({{"Allow", "POST, OPTIONS"}}),
        not_posted},
       {405, "Method Not Allowed", "application/json", cors_plus({{"Allow", "POST, OPTIONS"}}),
        not_posted}},
      {"POST",
       "/mcp/abc",
       R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
       {200, "OK", "application/json", cors_plus({}),
        R"({"error":{"code":-32601,"message":"method not found: prompts/list"},"id":1,"jsonrpc":"2.0"})"},
       {200, "OK", "application/json", cors_plus({}),
        R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})"}},
      {"POST",
       "/mcp/abc",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       {200, "OK", "application/json", cors_plus({}),
        R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tesvo-mcp","version":"0.43.0"}}})"},
       {200, "OK", "application/json", cors_plus({}),
        R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"tesvo-mcp","version":"0.43.0"}}})"}},
  };
  for (const Case& c : cases) {
    // Each case runs under both settings, so the off and on replies for one request are checked
    // together.
    for (bool compat : {false, true}) {
      SCOPED_TRACE(c.method + " " + c.path + " " + c.body + (compat ? " on" : " off"));
      const ServerConfig settings =
          endpoint_settings(testing::switches(false, std::nullopt, compat));
      const Reply& want = compat ? c.on : c.off;
      Upstream upstream;
      const http::Response response = handle_http_request(make_request(c.method, c.path, c.body),
                                                          settings, upstream.transport());
      EXPECT_EQ(response.status, want.status);
      EXPECT_EQ(response.reason, want.reason);
      EXPECT_EQ(response.content_type, want.content_type);
      EXPECT_EQ(response.headers, want.headers);
      EXPECT_EQ(response.body, want.body);
      EXPECT_EQ(response.head_only, want.head_only);
    }
  }
}

// On a keep-alive connection the reply to HEAD must end with its head, so that the next reply
// is read from its first byte.
TEST(HttpEndpoint, HeadReplyLeavesTheConnectionInStep) {
  // Compatibility is on because only then does HEAD get head_only. No tool is reached, so the
  // default transport is used.
  const ServerConfig settings = endpoint_settings(testing::switches(false, std::nullopt, true));
  testing::RunningServer server(
      [&settings](const http::Request& request) { return handle_http_request(request, settings); });
  auto client = testing::RawClient::connect(server.port());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(
      client->send("HEAD /mcp/abc HTTP/1.1\r\nHost: x\r\n\r\n"
                   "GET /mcp/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto bytes = client->read_to_close();
  ASSERT_TRUE(bytes) << bytes.error();
  const std::string head =
      http::response_head(handle_http_request(make_request("HEAD", "/mcp/abc"), settings), false);
  EXPECT_NE(head.find("Content-Length: 35\r\n"), std::string::npos) << head;
  ASSERT_EQ(bytes->substr(0, head.size()), head);
  EXPECT_EQ(bytes->substr(head.size(), 17), "HTTP/1.1 200 OK\r\n");
  // The health body is 32 characters, so the last 32 bytes of the stream must be exactly that
  // body.
  EXPECT_EQ(bytes->substr(bytes->size() - 32), R"({"ok":true,"server":"tesvo-mcp"})");
}

// A budget in the settings reaches every tool call of the request.
TEST(HttpEndpoint, ResultBudgetReachesToolCalls) {
  const ServerConfig plain = endpoint_settings();
  const ServerConfig capped = endpoint_settings({{"TESVO_MCP_MAX_RESULT_BYTES", "600"}});
  Upstream upstream;
  Json rows = Json::array();
  // Each row is a one-element array holding 150 copies of one letter, so the rows differ only in
  // their letter.
  for (char c : {'a', 'b', 'c', 'd'}) rows.push_back(Json::array({std::string(150, c)}));
  upstream.reply = {200, dump_json(rows)};
  const std::string sql =
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"sql_query","arguments":{"sql":"SELECT 1"}}})";
  // Extracts the tool's text content and parses it as JSON. On any parse or shape failure it
  // records an expectation failure and returns a null Json, so the checks below fail instead of
  // dereferencing null. Both runs share one Upstream, so its calls accumulate. The call count is
  // not checked here.
  const auto page_of = [&](const ServerConfig& settings) {
    const http::Response response =
        handle_http_request(make_request("POST", "/mcp/p", sql), settings, upstream.transport());
    auto reply = parse_json(response.body);
    EXPECT_TRUE(reply.has_value()) << response.body;
    const Json* result = reply ? find_member(*reply, "result") : nullptr;
    EXPECT_NE(result, nullptr) << response.body;
    if (result == nullptr) return Json();
    EXPECT_EQ(result->value("isError", Json()), Json(false)) << response.body;
    auto page = parse_json(result->at("content").at(0).at("text").get<std::string>());
    return page ? std::move(*page) : Json();
  };
  EXPECT_EQ(page_of(plain), rows);
  const Json page = page_of(capped);
  EXPECT_EQ(page.value("truncated", Json()), Json(true)) << page;
  EXPECT_EQ(page.value("total", Json()), Json(4)) << page;
  EXPECT_EQ(page.value("returned", Json()), Json(2)) << page;
}

// With TESVO_MCP_ALLOWED_ORIGINS set, a listed Origin is echoed in the origin line. Otherwise the
// origin line is dropped, and Vary: Origin is always appended. Matching is exact: case and length
// both matter, so a longer port is refused. A request with no Origin is served. An empty Origin
// and the string "null" are refused. A refusal is 403 with a JSON-RPC -32600 error and id null,
// and this holds for a preflight too.
TEST(HttpEndpoint, AllowedOrigins) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  // The CORS set with its origin line replaced (or dropped for nullptr), then `extra`.
  const auto cors_for = [](const char* origin, http::HeaderList extra) {
    // For nullptr the set is built with an empty origin and its first entry is erased. This relies
    // on the origin line coming first in cors_headers.
    http::HeaderList headers = http::cors_headers(origin == nullptr ? "" : origin);
    if (origin == nullptr) headers.erase(headers.begin());
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
  };
  const auto refused = [](const std::string& origin) {
    return R"({"error":{"code":-32600,"message":"origin not allowed: )" + origin +
           R"("},"id":null,"jsonrpc":"2.0"})";
  };
  const http::HeaderList vary = {{"Vary", "Origin"}};
  struct Case {
    const char* what;
    std::string method;
    std::optional<std::string> origin;
    std::uint16_t status;
    http::HeaderList headers;
    std::string body;
  } cases[] = {
      {"no Origin: not a browser, served without a wildcard", "POST", std::nullopt, 200,
       cors_for(nullptr, vary), pong},
      {"listed origin is named", "POST", "http://localhost:6274", 200,
       cors_for("http://localhost:6274", vary), pong},
      {"second listed origin", "POST", "https://app.example", 200,
       cors_for("https://app.example", vary), pong},
      {"foreign origin", "POST", "http://evil.example", 403, cors_for(nullptr, vary),
       refused("http://evil.example")},
      {"case matters", "POST", "HTTP://LOCALHOST:6274", 403, cors_for(nullptr, vary),
       refused("HTTP://LOCALHOST:6274")},
      {"a prefix is not the origin", "POST", "http://localhost:62741", 403, cors_for(nullptr, vary),
       refused("http://localhost:62741")},
      {"empty Origin", "POST", "", 403, cors_for(nullptr, vary), refused("")},
      {"the string null", "POST", "null", 403, cors_for(nullptr, vary), refused("null")},
      {"foreign preflight", "OPTIONS", "http://evil.example", 403, cors_for(nullptr, vary),
       refused("http://evil.example")},
      {"listed preflight", "OPTIONS", "http://localhost:6274", 204,
       cors_for("http://localhost:6274",
                {{"Access-Control-Allow-Headers", "Authorization, Content-Type"},
                 {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
                 {"Vary", "Origin"}}),
       ""},
  };
  const ServerConfig settings = endpoint_settings(
      {{"TESVO_MCP_ALLOWED_ORIGINS", "http://localhost:6274,https://app.example"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upstream upstream;
    http::Request request = make_request(c.method, "/mcp/abc", ping);
    // An empty string still sets the header, which is refused, unlike an absent header.
    if (c.origin) request.headers["origin"] = *c.origin;
    const http::Response response = handle_http_request(request, settings, upstream.transport());
    EXPECT_EQ(response.status, c.status);
    // The expected reason is derived from the status, since only three statuses occur in this
    // table.
    EXPECT_EQ(response.reason, c.status == 403   ? "Forbidden"
                               : c.status == 204 ? "No Content"
                                                 : "OK");
    EXPECT_EQ(response.headers, c.headers);
    EXPECT_EQ(response.body, c.body);
  }

  // Without a list the Origin header is not looked at: the reply is the default one.
  http::Request foreign = make_request("POST", "/mcp/abc", ping);
  // Without a list, even this origin gets the default CORS set and a normal reply.
  foreign.headers["origin"] = "http://evil.example";
  Upstream upstream;
  const http::Response plain =
      handle_http_request(foreign, endpoint_settings(), upstream.transport());
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers, cors_plus({}));
  EXPECT_EQ(plain.body, pong);
}

// A refused origin never reaches the upstream.
TEST(HttpEndpoint, RefusedOriginSendsNothingUpstream) {
  const ServerConfig settings =
      endpoint_settings({{"TESVO_MCP_ALLOWED_ORIGINS", "http://localhost:6274"}});
  Upstream upstream;
  http::Request request = make_request("POST", "/mcp/abc", kCountCall, "Bearer tok");
  request.headers["origin"] = "http://attacker.example";
  const http::Response refused = handle_http_request(request, settings, upstream.transport());
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(upstream.calls.empty());
  request.headers["origin"] = "http://localhost:6274";
  const http::Response served = handle_http_request(request, settings, upstream.transport());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(upstream.calls.size(), 1u);
}

}  // namespace
}  // namespace tesvo::mcp

namespace tesvo::mcp {
namespace {

// The _meta object that marks params as coming from the modern revision. It holds a protocol
// version and client capabilities.
const std::string kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// With TESVO_MCP_PROTOCOL_2026 on, a modern request's headers must mirror its body, and its
// reply's status says what went wrong; a tool runs only when everything matched.
TEST(HttpEndpoint, ModernRequests) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count","arguments":{"collection":"u"},)" +
      kModernMeta + "}}";
  const auto named = [&](const std::string& name) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(",)" +
           kModernMeta + "}}";
  };
  const std::string list =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + kModernMeta + "}}";
  const std::string ping =
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + kModernMeta + "}}";
  const std::string old_version =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})";
  const std::string no_caps =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  const std::string note =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,)" +
      kModernMeta + "}}";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers call_headers = {
      {"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", "count"}};
  const Headers list_headers = {{"mcp-protocol-version", "2026-07-28"},
                                {"mcp-method", "tools/list"}};
  // Builds the -32020 error body for a header mismatch, always with id 1.
  const auto mismatch = [](const std::string& message) {
    return R"({"error":{"code":-32020,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})";
  };
  struct Case {
    const char* what;
    std::string body;
    Headers headers;
    std::uint16_t status;
    std::string reply;  // empty: the reply's shape is checked, not its bytes
    std::size_t upstream_calls;
  } cases[] = {
      {"call with matching headers", call, call_headers, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tesvo-mcp","version":"0.43.0"}},"content":[{"text":"{\"count\":4}","type":"text"}],"isError":false,"resultType":"complete"}})",
       1},
      {"name in the base64 form",
       named("caf\xC3\xA9"),
       {{"mcp-protocol-version", "2026-07-28"},
        {"mcp-method", "tools/call"},
        {"mcp-name", "=?base64?Y2Fmw6k=?="}},
       200,
       "{\"error\":{\"code\":-32602,\"message\":\"unknown tool: caf\xC3\xA9\"},\"id\":1,"
       "\"jsonrpc\":\"2.0\"}",
       0},
      {"name not valid base64",
       named("count"),
       {{"mcp-protocol-version", "2026-07-28"},
        {"mcp-method", "tools/call"},
        {"mcp-name", "=?base64?***?=?="}},
       400,
       "",
       0},
      {"name header missing",
       call,
       {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}},
       400,
       mismatch("header mismatch: missing Mcp-Name"),
       0},
      {"name header differs",
       call,
       {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "tools/call"}, {"mcp-name", "find"}},
       400,
       mismatch(
           R"(header mismatch: Mcp-Name header value \"find\" does not match body value \"count\")"),
       0},
      {"method header missing",
       call,
       {{"mcp-protocol-version", "2026-07-28"}, {"mcp-name", "count"}},
       400,
       mismatch("header mismatch: missing Mcp-Method"),
       0},
      {"method header differs",
       call,
       {{"mcp-protocol-version", "2026-07-28"},
        {"mcp-method", "tools/list"},
        {"mcp-name", "count"}},
       400,
       mismatch(
           R"(header mismatch: Mcp-Method header value \"tools/list\" does not match body value \"tools/call\")"),
       0},
      {"version header missing",
       list,
       {{"mcp-method", "tools/list"}},
       400,
       mismatch("header mismatch: missing MCP-Protocol-Version"),
       0},
      {"version header differs",
       list,
       {{"mcp-protocol-version", "2025-06-18"}, {"mcp-method", "tools/list"}},
       400,
       "",
       0},
      {"tools/list", list, list_headers, 200, "", 0},
      {"unsupported version",
       old_version,
       {{"mcp-protocol-version", "2025-06-18"}, {"mcp-method", "tools/list"}},
       400,
       R"({"error":{"code":-32022,"data":{"requested":"2025-06-18","supported":["2026-07-28"]},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})",
       0},
      {"capabilities missing", no_caps, list_headers, 400,
       R"({"error":{"code":-32602,"message":"invalid params: missing 'io.modelcontextprotocol/clientCapabilities'"},"id":1,"jsonrpc":"2.0"})",
       0},
      {"method outside the revision",
       ping,
       {{"mcp-protocol-version", "2026-07-28"}, {"mcp-method", "ping"}},
       404,
       R"({"error":{"code":-32601,"message":"method not found: ping"},"id":1,"jsonrpc":"2.0"})",
       0},
      {"notification", note, {{"mcp-protocol-version", "2026-07-28"}}, 202, "", 0},
      {"legacy request keeps its status",
       R"({"jsonrpc":"2.0","id":1,"method":"nope"})",
       {},
       200,
       R"({"error":{"code":-32601,"message":"method not found: nope"},"id":1,"jsonrpc":"2.0"})",
       0},
      {"legacy notification keeps its status",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       {},
       204,
       "",
       0},
  };
  // "yes" enables the switch here, and ModernPreflight uses "1", so both values turn it on.
  const ServerConfig settings = endpoint_settings({{"TESVO_MCP_PROTOCOL_2026", "yes"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upstream upstream;
    http::Request request = make_request("POST", "/mcp/abc", c.body);
    // Header names are written lowercase, as make_request stores them.
    for (const auto& [name, value] : c.headers) request.headers[name] = value;
    const http::Response response = handle_http_request(request, settings, upstream.transport());
    EXPECT_EQ(response.status, c.status);
    // The expected reason follows the status. Every status in the table is one of these five.
    const char* reason = c.status == 400   ? "Bad Request"
                         : c.status == 404 ? "Not Found"
                         : c.status == 202 ? "Accepted"
                         : c.status == 204 ? "No Content"
                                           : "OK";
    EXPECT_EQ(response.reason, reason);
    // A 202 reply is compared even though its expected body is empty, which checks that the
    // notification gets no body.
    if (!c.reply.empty() || c.status == 202) {
      EXPECT_EQ(response.body, c.reply);
    }
    if (c.status >= 400) {
      // Whatever the fault, the body is a JSON-RPC error a modern client recognises.
      const Json reply = testing::parse(response.body);
      EXPECT_EQ(reply.value("id", Json()), Json(1));
      EXPECT_TRUE(reply.contains("error"));
    }
    // A successful reply given without bytes (tools/list) is checked only for resultType
    // "complete".
    if (c.status == 200 && c.reply.empty()) {
      EXPECT_EQ(testing::parse(response.body)["result"].value("resultType", ""), "complete");
    }
    EXPECT_EQ(upstream.calls.size(), c.upstream_calls);
  }
}

// The preflight lets a browser send the mirrored headers when the revision is served.
TEST(HttpEndpoint, ModernPreflight) {
  const ServerConfig settings = endpoint_settings({{"TESVO_MCP_PROTOCOL_2026", "1"}});
  Upstream upstream;
  const http::Response response =
      handle_http_request(make_request("OPTIONS", "/mcp/abc"), settings, upstream.transport());
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(response.headers,
            cors_plus({{"Access-Control-Allow-Headers",
                        "Authorization, Content-Type, MCP-Protocol-Version, Mcp-Method, Mcp-Name"},
                       {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"}}));
}

// Everything the handshake era already had keeps its reply with the revision served beside it.
TEST(HttpEndpoint, SwitchLeavesLegacyRepliesAlone) {
  const std::vector<std::string> bodies = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
      kCountCall,
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      "[]",
      "{",
      "",
  };
  for (const bool compat : {false, true}) {
    std::vector<testing::EnvEntry> env = testing::switches(false, std::nullopt, compat);
    const ServerConfig off = endpoint_settings(env);
    // on is built from the same entries plus the switch, so the switch is the only difference
    // between the two settings.
    env.emplace_back("TESVO_MCP_PROTOCOL_2026", "1");
    const ServerConfig on = endpoint_settings(env);
    for (const std::string& body : bodies) {
      SCOPED_TRACE(body + (compat ? " compat" : ""));
      Upstream up_off;
      Upstream up_on;
      http::Request request = make_request("POST", "/mcp/abc", body);
      // A handshake-era client names its own version in the header; that alone changes nothing.
      request.headers["mcp-protocol-version"] = "2025-06-18";
      const http::Response a = handle_http_request(request, off, up_off.transport());
      const http::Response b = handle_http_request(request, on, up_on.transport());
      EXPECT_EQ(a.status, b.status);
      EXPECT_EQ(a.reason, b.reason);
      EXPECT_EQ(a.headers, b.headers);
      EXPECT_EQ(a.body, b.body);
      EXPECT_EQ(up_off.calls.size(), up_on.calls.size());
    }
  }
}

}  // namespace
}  // namespace tesvo::mcp
