/*
 * Tests RestBackend, which turns one JSON command into at most one HTTP request through an
 * injected transport and turns the reply into a JSON value or an error string. A Recorder takes
 * the place of the network: it stores each call and answers with a scripted reply. Each case
 * builds a fresh Recorder and backend, runs one command and then compares the recorded method,
 * URL, headers and body with the expected ones. The last test feeds random caller data to check
 * that encoding keeps the URL on the upstream host and keeps header values on one line.
 */
#include "mcp/rest_backend.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

using testing::parse;

// Records every call and answers with a scripted reply.
struct Recorder {
  // One recorded request, copied from the string_views into owned strings so it can be read after
  // the call returns.
  struct Call {
    std::string method;
    std::string url;
    http::HeaderList headers;
    std::string body;
  };
  std::vector<Call> calls;
  // The default reply is a 200 with body "{}", which is why the request-shape cases expect
  // Json::object() as the result.
  Expected<http::HttpReply> reply = http::HttpReply{200, "{}"};

  // The lambda captures this, so the Recorder must outlive the backend; every test declares it
  // before the backend for that reason.
  HttpTransport transport() {
    return [this](std::string_view method, std::string_view url, const http::HeaderList& headers,
                  std::string_view body) -> Expected<http::HttpReply> {
      calls.push_back({std::string(method), std::string(url), headers, std::string(body)});
      // Returns a copy of reply, read at call time, so changing reply before run_command changes
      // what the backend sees.
      return reply;
    };
  }
};

// Expected headers for a request with no token and no body.
const http::HeaderList kNoHeaders;
// Expected headers for a request that carries a JSON body and no token.
const http::HeaderList kJsonHeaders = {{"Content-Type", "application/json"}};

// Checks the request built for each command: the query defaults to "{}" (sent as %7B%7D), sort
// comes before skip and limit, skip or limit values that are negative, fractional or not numbers
// are dropped, the command's own db member is ignored, and engine takes precedence over cmd unless
// the engine is unknown.
TEST(RestBackend, RequestForEachCommand) {
  struct Case {
    const char* name;
    Json command;
    // Project given to the constructor; when present it becomes the trailing db= parameter,
    // percent-encoded.
    std::optional<std::string> project;
    std::string method;
    std::string url;  // after the base URL
    http::HeaderList headers;
    std::string body;
  } cases[] = {
      {"find with filter and project",
       parse(R"({"cmd":"find","collection":"users","query":{"age":{"$gt":30}},"limit":50})"), "p1",
       "GET", "/api/users/documents?q=%7B%22age%22%3A%7B%22%24gt%22%3A30%7D%7D&limit=50&db=p1",
       kNoHeaders, ""},
      {"find without query", parse(R"({"cmd":"find","collection":"users"})"), std::nullopt, "GET",
       "/api/users/documents?q=%7B%7D", kNoHeaders, ""},
      {"find sort before skip and limit",
       parse(R"({"cmd":"find","collection":"u","limit":5,"skip":10,"sort":{"age":-1}})"),
       std::nullopt, "GET", "/api/u/documents?q=%7B%7D&sort=%7B%22age%22%3A-1%7D&skip=10&limit=5",
       kNoHeaders, ""},
      {"find negative skip omitted", parse(R"({"cmd":"find","collection":"u","skip":-1})"),
       std::nullopt, "GET", "/api/u/documents?q=%7B%7D", kNoHeaders, ""},
      {"find fractional skip and text limit omitted",
       parse(R"({"cmd":"find","collection":"u","skip":2.5,"limit":"5"})"), std::nullopt, "GET",
       "/api/u/documents?q=%7B%7D", kNoHeaders, ""},
      {"find zero skip and null sort kept",
       parse(R"({"cmd":"find","collection":"u","skip":0,"sort":null})"), std::nullopt, "GET",
       "/api/u/documents?q=%7B%7D&sort=null&skip=0", kNoHeaders, ""},
      {"find query null is its JSON text", parse(R"({"cmd":"find","collection":"u","query":null})"),
       std::nullopt, "GET", "/api/u/documents?q=null", kNoHeaders, ""},
      {"command db member ignored, project encoded",
       parse(R"({"cmd":"count","collection":"u","db":"other"})"), "p 1&x=\xC3\xA9", "GET",
       "/api/u/count?q=%7B%7D&db=p%201%26x%3D%C3%A9", kNoHeaders, ""},
      {"count query with space and tilde",
       parse(R"({"cmd":"count","collection":"u","query":{"n":"~a b"}})"), std::nullopt, "GET",
       "/api/u/count?q=%7B%22n%22%3A%22~a%20b%22%7D", kNoHeaders, ""},
      {"list_indexes has no query string", parse(R"({"cmd":"list_indexes","collection":"u"})"),
       std::nullopt, "GET", "/api/u/indexes", kNoHeaders, ""},
      {"list_indexes with project only", parse(R"({"cmd":"list_indexes","collection":"u"})"), "p",
       "GET", "/api/u/indexes?db=p", kNoHeaders, ""},
      {"list_collections", parse(R"({"cmd":"list_collections"})"), "p", "GET",
       "/api/collections?db=p", kNoHeaders, ""},
      {"aggregate", parse(R"({"cmd":"aggregate","collection":"u","pipeline":[{"$match":{}}]})"),
       std::nullopt, "POST", "/api/u/aggregate", kJsonHeaders, R"({"pipeline":[{"$match":{}}]})"},
      {"aggregate null pipeline", parse(R"({"cmd":"aggregate","collection":"u","pipeline":null})"),
       std::nullopt, "POST", "/api/u/aggregate", kJsonHeaders, R"({"pipeline":null})"},
      {"text_search copies limit and highlight",
       parse(
           R"({"cmd":"text_search","collection":"u","query":"x","limit":3,"highlight":true,"db":"d"})"),
       "d", "POST", "/api/u/text_search?db=d", kJsonHeaders,
       R"({"highlight":true,"limit":3,"query":"x"})"},
      {"insert", parse(R"({"cmd":"insert","collection":"u","doc":{"a":1},"extra":2})"),
       std::nullopt, "POST", "/api/u/documents", kJsonHeaders, R"({"doc":{"a":1}})"},
      {"insert_many", parse(R"({"cmd":"insert_many","collection":"u","docs":[1,2]})"), std::nullopt,
       "POST", "/api/u/documents", kJsonHeaders, R"({"docs":[1,2]})"},
      {"update without query", parse(R"({"cmd":"update","collection":"u","update":{"$set":{}}})"),
       std::nullopt, "PATCH", "/api/u/documents", kJsonHeaders,
       R"({"query":{},"update":{"$set":{}}})"},
      {"update with query",
       parse(R"({"cmd":"update","collection":"u","query":{"a":1},"update":null})"), std::nullopt,
       "PATCH", "/api/u/documents", kJsonHeaders, R"({"query":{"a":1},"update":null})"},
      {"delete without query", parse(R"({"cmd":"delete","collection":"u"})"), std::nullopt,
       "DELETE", "/api/u/documents", kJsonHeaders, R"({"query":{}})"},
      {"sql", parse(R"({"cmd":"sql","engine":"sql","sql":"SHOW TABLES","db":"x"})"), "x", "POST",
       "/api/sql?db=x", kJsonHeaders, R"({"sql":"SHOW TABLES"})"},
      {"sql null params sent as null",
       parse(R"({"cmd":"sql","engine":"sql","sql":"SELECT ?","params":null})"), std::nullopt,
       "POST", "/api/sql", kJsonHeaders, R"({"params":null,"sql":"SELECT ?"})"},
      {"engine wins over cmd", parse(R"({"cmd":"find","engine":"sql","sql":"S"})"), std::nullopt,
       "POST", "/api/sql", kJsonHeaders, R"({"sql":"S"})"},
      {"unknown engine ignored", parse(R"({"cmd":"count","engine":"graph","collection":"u"})"),
       std::nullopt, "GET", "/api/u/count?q=%7B%7D", kNoHeaders, ""},
      {"tsdb",
       parse(R"({"engine":"tsdb","measurement":"cpu","field":"usage","start":1000,"end":2000,)"
             R"("tags":{"host":"a","zone":5},"agg":"mean","interval":60000,)"
             R"("group_by":["host",1,"dc"]})"),
       std::nullopt,
       "GET",
       "/rest/v1/cpu?select=usage&ts=gte.1000&ts=lt.2000&host=eq.a&agg=mean&interval=60000&"
       "group_by=host%2Cdc",
       {{"Accept-Profile", "tsdb"}},
       ""},
      {"tsdb bounds and values",
       parse(R"({"engine":"tsdb","measurement":"m","field":"f","start":-5,"end":1.5,"p":0.99,)"
             R"("interval":"1m","tags":{"b":"2","a":"1 &"},"group_by":"host"})"),
       "p",
       "GET",
       "/rest/v1/m?select=f&ts=gte.-5&a=eq.1%20%26&b=eq.2&interval=1m&p=0.99&db=p",
       {{"Accept-Profile", "tsdb"}},
       ""},
      {"tsdb start above int64 and group_by without strings omitted",
       parse(R"({"engine":"tsdb","measurement":"m","field":"f","start":9223372036854775808,)"
             R"("end":9223372036854775807,"group_by":[1,null],"agg":{"k":1}})"),
       std::nullopt,
       "GET",
       "/rest/v1/m?select=f&ts=lt.9223372036854775807&agg=%7B%22k%22%3A1%7D",
       {{"Accept-Profile", "tsdb"}},
       ""},
      {"tsdb tag names are encoded",
       parse(R"({"engine":"tsdb","measurement":"m","field":"f","tags":{"a&db=x":"1","dc_1":"2"}})"),
       std::nullopt,
       "GET",
       "/rest/v1/m?select=f&a%26db%3Dx=eq.1&dc_1=eq.2",
       {{"Accept-Profile", "tsdb"}},
       ""},
      {"path keeps slash, encodes space", parse(R"({"cmd":"count","collection":"a/b c"})"),
       std::nullopt, "GET", "/api/a/b%20c/count?q=%7B%7D", kNoHeaders, ""},
      {"path encodes query and fragment marks",
       parse(R"({"cmd":"list_indexes","collection":"a?db=x#y"})"), std::nullopt, "GET",
       "/api/a%3Fdb=x%23y/indexes", kNoHeaders, ""},
      {"path encodes line breaks and non-ASCII, keeps percent",
       parse(R"({"cmd":"list_indexes","collection":"x\r\nHost: e\u0000\u007f\u00e9%41"})"),
       std::nullopt, "GET", "/api/x%0D%0AHost:%20e%00%7F%C3%A9%41/indexes", kNoHeaders, ""},
      {"empty collection is still a string", parse(R"({"cmd":"list_indexes","collection":""})"),
       std::nullopt, "GET", "/api//indexes", kNoHeaders, ""},
      {"measurement encoded",
       parse(R"({"engine":"tsdb","measurement":"c pu?","field":"f"})"),
       std::nullopt,
       "GET",
       "/rest/v1/c%20pu%3F?select=f",
       {{"Accept-Profile", "tsdb"}},
       ""},
  };
  // No token is passed, so no Authorization header is expected here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    // The base URL is only a prefix in the recorded URL; the Recorder answers without any
    // connection.
    RestBackend backend("http://127.0.0.1:9", std::nullopt, c.project, recorder.transport());
    auto result = backend.run_command(c.command);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, Json::object());
    // Each command must produce exactly one request.
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].method, c.method);
    EXPECT_EQ(recorder.calls[0].url, "http://127.0.0.1:9" + c.url);
    EXPECT_EQ(recorder.calls[0].headers, c.headers);
    EXPECT_EQ(recorder.calls[0].body, c.body);
  }
}

// Validation failures return an error and must send nothing. A non-object command, or a missing or
// non-string cmd, gives the message with an empty name. cmd matching is case-sensitive, and a
// member of the wrong type is reported as missing (collection 7, a text_search query of {}, sql
// 1).
TEST(RestBackend, FailuresBeforeAnyRequest) {
  const std::string explain =
      "explain is not available over the hosted (HTTP) endpoint \xE2\x80\x94 it is a "
      "wire-protocol diagnostic; run tesvo-mcp in stdio mode against the server";
  struct Case {
    Json command;
    std::string error;
  } cases[] = {
      {Json::array({1}), "command not available over REST: "},
      {Json("find"), "command not available over REST: "},
      {Json(), "command not available over REST: "},
      {Json::object(), "command not available over REST: "},
      {parse(R"({"collection":"u"})"), "command not available over REST: "},
      {parse(R"({"cmd":5})"), "command not available over REST: "},
      {parse(R"({"cmd":"drop"})"), "command not available over REST: drop"},
      {parse(R"({"cmd":"Find","collection":"u"})"), "command not available over REST: Find"},
      {parse(R"({"cmd":"explain","inner":{"cmd":"find"}})"), explain},
      {parse(R"({"cmd":"find"})"), "missing 'collection'"},
      {parse(R"({"cmd":"count","collection":7})"), "missing 'collection'"},
      {parse(R"({"cmd":"aggregate","collection":"u"})"), "missing 'pipeline'"},
      {parse(R"({"cmd":"aggregate","pipeline":[]})"), "missing 'collection'"},
      {parse(R"({"cmd":"text_search","collection":"u","query":{}})"), "missing 'query'"},
      {parse(R"({"cmd":"insert","collection":"u","docs":[]})"), "missing 'doc'"},
      {parse(R"({"cmd":"insert_many","collection":"u","doc":{}})"), "missing 'docs'"},
      {parse(R"({"cmd":"update","collection":"u","query":{}})"), "missing 'update'"},
      {parse(R"({"cmd":"sql","engine":"sql"})"), "missing 'sql'"},
      {parse(R"({"engine":"sql","sql":1})"), "missing 'sql'"},
      {parse(R"({"engine":"tsdb","field":"f"})"), "missing 'measurement'"},
      {parse(R"({"engine":"tsdb","measurement":"m"})"), "missing 'field'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_json(c.command));
    Recorder recorder;
    // Token and project are both set, so none of these errors can come from their absence.
    RestBackend backend("http://127.0.0.1:9", "t", "p", recorder.transport());
    auto result = backend.run_command(c.command);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(recorder.calls.empty());
  }
}

// list_databases is answered from the configured project alone: a one-element array when one is
// set, an empty array otherwise. The command's db member is ignored and no request is made.
TEST(RestBackend, ListDatabasesIsAnsweredLocally) {
  for (const std::optional<std::string>& project :
       {std::optional<std::string>("p1"), std::optional<std::string>()}) {
    Recorder recorder;
    RestBackend backend("http://127.0.0.1:9", "t", project, recorder.transport());
    auto result = backend.run_command(parse(R"({"cmd":"list_databases","db":"x"})"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, project ? Json::array({*project}) : Json::array());
    EXPECT_TRUE(recorder.calls.empty());
  }
}

// The Authorization header is "Bearer " followed by the token exactly as given, with leading
// spaces and non-ASCII bytes kept. An empty token still sends the header, and it comes after any
// Content-Type or Accept-Profile header.
TEST(RestBackend, HeadersCarryTheToken) {
  struct Case {
    Json command;
    std::optional<std::string> token;
    http::HeaderList headers;
  } cases[] = {
      {parse(R"({"cmd":"count","collection":"u"})"), "abc", {{"Authorization", "Bearer abc"}}},
      {parse(R"({"cmd":"delete","collection":"u"})"),
       "abc",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}}},
      {parse(R"({"engine":"tsdb","measurement":"m","field":"f"})"),
       "  sp aced",
       {{"Accept-Profile", "tsdb"}, {"Authorization", "Bearer   sp aced"}}},
      {parse(R"({"cmd":"list_collections"})"), "", {{"Authorization", "Bearer "}}},
      {parse(R"({"cmd":"list_collections"})"),
       "t\xC3\xA9",
       {{"Authorization", "Bearer t\xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_json(c.command));
    Recorder recorder;
    RestBackend backend("http://127.0.0.1:9", c.token, std::nullopt, recorder.transport());
    ASSERT_TRUE(backend.run_command(c.command).has_value());
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].headers, c.headers);
  }
}

// A token containing CR, LF, tab, DEL or NUL makes every upstream command fail before sending. The
// backend stays usable for commands answered locally.
TEST(RestBackend, TokenWithControlCharacterIsNeverSent) {
  for (const std::string& token :
       {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\rb"),
        std::string("a\tb"), std::string("a\x7F"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(token);
    Recorder recorder;
    RestBackend backend("http://127.0.0.1:9", token, "p", recorder.transport());
    auto result = backend.run_command(parse(R"({"cmd":"count","collection":"u"})"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "bearer token contains a control character; request not sent");
    EXPECT_TRUE(recorder.calls.empty());
    // Nothing is sent upstream, so list_databases still answers.
    EXPECT_TRUE(backend.run_command(parse(R"({"cmd":"list_databases"})")).has_value());
  }
}

// Every trailing slash is removed from the upstream, down to an empty base, and request paths are
// then appended starting with '/'.
TEST(RestBackend, BaseUrlLosesTrailingSlashes) {
  struct Case {
    const char* upstream;
    const char* base;
  } cases[] = {
      {"http://127.0.0.1:9///", "http://127.0.0.1:9"},
      {"http://127.0.0.1:9/prefix/", "http://127.0.0.1:9/prefix"},
      {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    Recorder recorder;
    RestBackend backend(c.upstream, std::nullopt, std::nullopt, recorder.transport());
    // target() exposes the trimmed base URL the backend will use.
    EXPECT_EQ(backend.target().base_url, c.base);
    ASSERT_TRUE(backend.run_command(parse(R"({"cmd":"list_collections"})")).has_value());
    EXPECT_EQ(recorder.calls.at(0).url, std::string(c.base) + "/api/collections");
  }
}

// Maps each reply to a result. A 2xx body is parsed as JSON, and an empty, non-JSON or too-deep
// body gives null instead of an error. Invalid UTF-8 becomes the replacement bytes EF BF BD. Only
// list_collections unwraps a "collections" member. A status outside 2xx gives an error prefixed by
// status class (401 and 403 access denied, 404 not found, 429 rate limited, others request
// failed). The detail is the object's "error" string, otherwise the body text, cut to 300
// characters.
TEST(RestBackend, ResponseRule) {
  // 1000 letters cycling a to z; only the first 300 may appear in the error.
  const std::string thousand = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  std::string accented;  // 400 two-byte characters: the cut is by character
  // 400 characters of two bytes each are 800 bytes; a 300-character cut keeps 600 bytes and never
  // splits a character.
  for (int i = 0; i < 400; ++i) accented += "\xC3\xA9";
  // 128 levels of nested arrays, which the reply parsing treats as too deep, so the case expects
  // null.
  std::string deep = std::string(128, '[') + std::string(128, ']');

  struct Case {
    const char* name;
    Json command;
    std::uint16_t status;
    std::string body;
    std::optional<Json> value;  // absent: the error below
    std::string error;
  } cases[] = {
      {"200 JSON", parse(R"({"cmd":"count","collection":"u"})"), 200, R"({"count":3})",
       parse(R"({"count":3})"), ""},
      {"204 empty is null", parse(R"({"cmd":"delete","collection":"u"})"), 204, "", Json(), ""},
      {"299 not JSON is null", parse(R"({"cmd":"count","collection":"u"})"), 299, "ok", Json(), ""},
      {"200 too deep is null", parse(R"({"cmd":"count","collection":"u"})"), 200, deep, Json(), ""},
      {"200 invalid UTF-8 replaced", parse(R"({"cmd":"count","collection":"u"})"), 200,
       "[\"a\xFF\"]", Json::array({"a\xEF\xBF\xBD"}), ""},
      {"collections unwrapped", parse(R"({"cmd":"list_collections"})"), 200,
       R"({"collections":["a","b"],"n":2})", parse(R"(["a","b"])"), ""},
      {"collections array passed whole", parse(R"({"cmd":"list_collections"})"), 200, R"(["a"])",
       parse(R"(["a"])"), ""},
      {"collections member absent", parse(R"({"cmd":"list_collections"})"), 200, R"({"x":1})",
       parse(R"({"x":1})"), ""},
      {"only list_collections unwraps", parse(R"({"cmd":"count","collection":"u"})"), 200,
       R"({"collections":1})", parse(R"({"collections":1})"), ""},
      {"401 error string", parse(R"({"cmd":"count","collection":"u"})"), 401,
       R"({"error":"bad token","code":7})", std::nullopt, "access denied (401): bad token"},
      {"403 error not a string", parse(R"({"cmd":"count","collection":"u"})"), 403,
       R"({"error":5})", std::nullopt, R"(access denied (403): {"error":5})"},
      {"404", parse(R"({"cmd":"count","collection":"u"})"), 404, "no such collection", std::nullopt,
       "not found (404): no such collection"},
      {"429 empty body", parse(R"({"cmd":"count","collection":"u"})"), 429, "", std::nullopt,
       "rate limited (429): "},
      {"500 long text cut to 300 characters", parse(R"({"cmd":"count","collection":"u"})"), 500,
       thousand, std::nullopt, "request failed (500): " + thousand.substr(0, 300)},
      {"500 cut counts characters", parse(R"({"cmd":"count","collection":"u"})"), 500, accented,
       std::nullopt, "request failed (500): " + accented.substr(0, 600)},
      {"400 invalid UTF-8 detail", parse(R"({"cmd":"count","collection":"u"})"), 400, "x\xFFy",
       std::nullopt, "request failed (400): x\xEF\xBF\xBDy"},
      {"302", parse(R"({"cmd":"count","collection":"u"})"), 302, "moved", std::nullopt,
       "request failed (302): moved"},
      {"100", parse(R"({"cmd":"count","collection":"u"})"), 100, "", std::nullopt,
       "request failed (100): "},
      {"199 error member of an array ignored", parse(R"({"cmd":"count","collection":"u"})"), 199,
       R"([{"error":"x"}])", std::nullopt, R"(request failed (199): [{"error":"x"}])"},
      {"300", parse(R"({"cmd":"list_collections"})"), 300, R"({"error":"e"})", std::nullopt,
       "request failed (300): e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    // Set before the backend is built, though the transport reads it only when the request is
    // made.
    recorder.reply = http::HttpReply{c.status, c.body};
    RestBackend backend("http://127.0.0.1:9", std::nullopt, std::nullopt, recorder.transport());
    auto result = backend.run_command(c.command);
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// A transport failure keeps its text behind a prefix naming the request. GET and POST name the
// path, with the collection encoded and without the base URL or query string. PATCH and DELETE
// name only the method, and tsdb uses its own prefix.
TEST(RestBackend, TransportErrorsNameTheRequest) {
  struct Case {
    Json command;
    std::string error;
  } cases[] = {
      {parse(R"({"cmd":"find","collection":"u","query":{"a":1}})"),
       "request to /api/u/documents failed: boom"},
      {parse(R"({"cmd":"list_collections"})"), "request to /api/collections failed: boom"},
      {parse(R"({"engine":"sql","sql":"S"})"), "request to /api/sql failed: boom"},
      {parse(R"({"cmd":"insert","collection":"a b","doc":{}})"),
       "request to /api/a%20b/documents failed: boom"},
      {parse(R"({"cmd":"update","collection":"u","update":{}})"), "PATCH failed: boom"},
      {parse(R"({"cmd":"delete","collection":"u"})"), "DELETE failed: boom"},
      {parse(R"({"engine":"tsdb","measurement":"m","field":"f"})"), "tsdb request failed: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Recorder recorder;
    // Makes every transport call return this error instead of a reply.
    recorder.reply = fail("boom");
    RestBackend backend("http://127.0.0.1:9", "t", "p", recorder.transport());
    auto result = backend.run_command(c.command);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(recorder.calls.size(), 1u);  // never retried
  }
}

// percent_encode keeps only letters, digits and -._~ and encodes every other byte as uppercase
// hex, including '/', '%' and '+'. encode_path_segment also keeps '/', '%' and the sub-delimiters,
// so an existing "%2F" passes through unchanged. It encodes space, '?', '#', control bytes, DEL
// and bytes from 0x80 up.
TEST(RestBackend, PercentEncoding) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode(" {}/?#&=%+\xC3\xA9\x01\x7F\xFF"),
            "%20%7B%7D%2F%3F%23%26%3D%25%2B%C3%A9%01%7F%FF");
  EXPECT_EQ(encode_path_segment("a/b%2F;:@!$'()*+,=[]"), "a/b%2F;:@!$'()*+,=[]");
  EXPECT_EQ(encode_path_segment(" ?#\t\x1F\x7F\x80"), "%20%3F%23%09%1F%7F%80");
}

// Random caller data in every member must never move the request off the upstream, add a header
// line, or put a byte into the URL that would end or split the request target.
TEST(RestBackend, CallerDataCannotReshapeTheRequest) {
  // A fixed seed makes every round, and any failure, reproducible.
  std::mt19937 rng(20240611);
  // Holds the bytes that could break a URL or a header: separators, CR, LF, NUL, DEL, high bytes
  // and JSON quoting. NUL is appended separately because a C string literal would end at it.
  const std::string alphabet =
      std::string("aZ09 /?#&=%:@\r\n\t\x01\x7F\xFF\xC3\xA9\"\\{}[]") + std::string(1, '\0');
  auto random_text = [&] {
    std::string s;
    // Lengths run from 0 to 11, so empty strings are drawn too.
    const std::size_t n = rng() % 12;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // Every non-SQL cmd; each round fills every member any of them reads, so validation always
  // passes.
  const char* commands[] = {"find",         "count",           "aggregate",   "text_search",
                            "list_indexes", "insert",          "insert_many", "update",
                            "delete",       "list_collections"};
  for (int round = 0; round < 2000; ++round) {
    Json command = Json::object();
    // Every fifth round builds a tsdb command instead.
    if (round % 5 == 0) {
      command["engine"] = "tsdb";
      command["measurement"] = random_text();
      command["field"] = random_text();
      command["tags"] = Json::object({{random_text(), random_text()}, {random_text(), "x"}});
      command["agg"] = random_text();
      command["group_by"] = Json::array({random_text(), random_text()});
    } else {
      const std::string cmd = commands[rng() % std::size(commands)];
      command["cmd"] = cmd;
      command["collection"] = random_text();
      // || binds tighter than ?:, so text_search always gets a string query (an object is refused
      // there), and other commands use a string on odd rounds and an object on even ones.
      command["query"] = cmd == "text_search" || round % 2 ? Json(random_text())
                                                           : Json::object({{random_text(), 1}});
      command["sort"] = random_text();
      command["pipeline"] = Json::array({random_text()});
      command["doc"] = random_text();
      command["docs"] = Json::array();
      command["update"] = random_text();
    }
    Recorder recorder;
    // The trailing slash is trimmed, and the project is random but always present, even when
    // empty, so every URL has a db= parameter.
    RestBackend backend("http://127.0.0.1:9/", std::nullopt, random_text(), recorder.transport());
    auto result = backend.run_command(command);
    ASSERT_TRUE(result.has_value()) << dump_json(command) << ": " << result.error();
    ASSERT_EQ(recorder.calls.size(), 1u);
    const std::string& url = recorder.calls[0].url;
    // The URL must still start with the upstream, so no caller data can change the host or port.
    ASSERT_EQ(url.rfind("http://127.0.0.1:9/", 0), 0u) << url;
    for (const char ch : url) {
      const auto c = static_cast<unsigned char>(ch);
      // Every URL byte must be printable ASCII other than space, with no '#' that would start a
      // fragment.
      ASSERT_TRUE(c > 0x20 && c < 0x7F && c != '#') << dump_json(command) << " -> " << url;
    }
    // Exactly one '?' starts the query string; the project is its last parameter.
    const std::size_t q = url.find('?');
    ASSERT_NE(q, std::string::npos) << url;
    EXPECT_EQ(url.find('?', q + 1), std::string::npos) << url;
    // If no '&' follows the '?', db= must be the first parameter; otherwise it must follow the
    // last '&'. An encoded project cannot contain a raw '&'.
    const std::size_t last = url.rfind('&');
    EXPECT_EQ(url.compare(last == std::string::npos || last < q ? q + 1 : last + 1, 3, "db="), 0)
        << url;
    for (const auto& [name, value] : recorder.calls[0].headers) {
      // Header values must never contain CR or LF, which would add a header line.
      EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tesvo::mcp
