/*
 * Checks the REST layer from both ends: first the percent-decoding and query-string helpers on
 * their own, then handle_rest behind a real loopback HTTP server, reached with the HTTP client.
 * The RestTest fixture registers bearer tokens, opens an engine, starts the server on its own
 * thread and stops it in TearDown. Each call renders a reply as the status code, a space and the
 * body, so one string comparison checks both. Table-driven cases inside one test share the engine,
 * so their order is the order of their effects.
 */
#include "devdb/rest.h"

#include <gtest/gtest.h>

#include <string>

#include "http/client.h"
#include "http/server.h"

namespace tesvo::devdb {
namespace {

// Each case pairs an input with its decoding, or with nullptr when decoding must fail. A '%' needs
// two hex digits after it, in either case, and '+' is left as it is rather than turned into a
// space.
TEST(PercentDecoding, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: fails
  } cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%7B%22a%22%3A1%7D", "{\"a\":1}"},
      {"%e2%82%AC", "\xe2\x82\xac"},
      {"a+b", "a+b"},
      {"%", nullptr},
      {"%4", nullptr},
      {"%zz", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = percent_decode(c.in);
    // If success or failure is not the expected one, ASSERT ends the test, so *r is never read
    // from an empty result.
    ASSERT_EQ(r.has_value(), c.out != nullptr);
    if (c.out != nullptr) {
      EXPECT_EQ(*r, c.out);
    }
  }
  // The empty piece between '&&' is dropped and the repeated ts is kept in order, so five pieces
  // give four pairs. A name with no '=' gets an empty value, and the value's %2C decodes to a
  // comma.
  auto q = parse_query("ts=gte.1&ts=lt.2&&host=eq.a%2Cb&flag");
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->size(), 4u);
  EXPECT_EQ((*q)[1], (std::pair<std::string, std::string>("ts", "lt.2")));
  EXPECT_EQ((*q)[2].second, "eq.a,b");
  EXPECT_EQ((*q)[3].second, "");
}

// The REST endpoint on an ephemeral loopback port, with one read-write and one read-only token.
class RestTest : public ::testing::Test {
 protected:
  // Tokens are registered as 'token:role' entries. The server binds port 0 so the OS picks a free
  // port, which call() later reads back through server_->port().
  void SetUp() override {
    ASSERT_TRUE(credentials_.add_token_entry("rw-token:rw").has_value());
    ASSERT_TRUE(credentials_.add_token_entry("ro-token:ro").has_value());
    auto e = Engine::open(std::nullopt);
    ASSERT_TRUE(e.has_value());
    engine_ = std::move(*e);
    http::ServerOptions opts;
    // Discards the server's log lines so test output stays quiet.
    opts.log = [](std::string_view) {};
    auto s = http::HttpServer::start(
        "127.0.0.1:0", 2,
        [this](const http::Request& r) { return handle_rest(r, *engine_, credentials_); }, opts);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    // run() blocks, so it gets its own thread; TearDown's stop() lets it return so that join() can
    // finish.
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  // Sends one request and flattens the outcome into 'status body', e.g. '401 {"error":...}'. A
  // transport failure becomes 'transport: ' plus the error, so it still fails the comparison with
  // a readable message. The token defaults to the read-write one, and nullptr sends no
  // Authorization header.
  std::string call(const std::string& method, const std::string& target,
                   const std::string& body = "", const char* token = "rw-token",
                   const char* profile = nullptr) {
    http::HeaderList headers;
    // Content-Type is sent only with a body, so bodiless requests carry none.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    // The time-series cases set this to tsdb; any other value is refused with 406, as
    // TimeSeriesQueries shows.
    if (profile != nullptr) headers.emplace_back("Accept-Profile", profile);
    if (token != nullptr) headers.emplace_back("Authorization", std::string("Bearer ") + token);
    auto r = http::http_request(
        method, "http://127.0.0.1:" + std::to_string(server_->port()) + target, headers, body);
    if (!r) return "transport: " + r.error();
    return std::to_string(r->status) + " " + r->body;
  }

  Credentials credentials_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
};

// The cases run in order against one engine. The inserts give 'people' the ids 1, 2 and 3, so
// later counts see 3, the PATCH for age below 40 matches Ada (36) and Bob (20), and the DELETE of
// _id 2 removes one document. Read-only tokens may read but get 403 on writes, JSON errors report
// their position, unknown paths give 404 and a known path with the wrong method gives 405.
TEST_F(RestTest, RoutesStatusesAndBodies) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    const char* token;
    std::string reply;
  } cases[] = {
      {"GET", "/api/collections", "", nullptr, R"(401 {"error":"missing bearer token"})"},
      {"GET", "/api/collections", "", "nope", R"(401 {"error":"invalid bearer token"})"},
      {"GET", "/api/collections", "", "ro-token", R"(200 {"collections":[]})"},
      {"POST", "/api/people/documents",
       R"({"docs":[{"_id":1,"name":"Ada","age":36},{"_id":2,"name":"Bob","age":20}]})", "ro-token",
       R"(403 {"error":"permission denied: read-only access cannot run 'insert_many'"})"},
      {"POST", "/api/people/documents",
       R"({"docs":[{"_id":1,"name":"Ada","age":36},{"_id":2,"name":"Bob","age":20}]})", "rw-token",
       R"(201 {"inserted_ids":[1,2]})"},
      {"POST", "/api/people/documents", R"({"doc":{"_id":3,"name":"Cy Young","age":50}})",
       "rw-token", R"(201 {"inserted_id":3})"},
      {"POST", "/api/people/documents", R"({"doc":{"_id":3}})", "rw-token",
       R"(400 {"error":"duplicate _id 3 in collection 'people'"})"},
      {"GET", "/api/collections", "", "ro-token", R"(200 {"collections":["people"]})"},
      {"GET",
       "/api/people/"
       "documents?q=%7B%22age%22%3A%7B%22%24gt%22%3A30%7D%7D&sort=%7B%22age%22%3A-1%7D&limit=1",
       "", "ro-token", R"(200 [{"_id":3,"age":50,"name":"Cy Young"}])"},
      {"GET", "/api/people/documents?q=%7B%22name%22%3A%22Cy%20Young%22%7D", "", "ro-token",
       R"(200 [{"_id":3,"age":50,"name":"Cy Young"}])"},
      {"GET", "/api/people/documents?skip=2", "", "ro-token",
       R"(200 [{"_id":3,"age":50,"name":"Cy Young"}])"},
      {"GET", "/api/people/documents?limit=x", "", "ro-token",
       R"(400 {"error":"'limit' must be an integer, got \"x\""})"},
      {"GET", "/api/people/documents?q=%7B", "", "ro-token",
       R"(400 {"error":"invalid 'q': EOF while parsing an object at line 1 column 1"})"},
      {"GET", "/api/people/count?q=%7B%7D", "", "ro-token", R"(200 {"count":3})"},
      {"GET", "/api/ghosts/count", "", "ro-token",
       R"(404 {"error":"collection not found: ghosts"})"},
      {"GET", "/api/people/count?db=other", "", "ro-token",
       R"(404 {"error":"database not found: other"})"},
      {"POST", "/api/people/aggregate", R"({"pipeline":[{"$group":{"_id":null,"n":{"$sum":1}}}]})",
       "ro-token", R"(200 [{"_id":null,"n":3}])"},
      {"POST", "/api/people/aggregate", R"({"pipeline":[{"$out":"x"}]})", "ro-token",
       R"(400 {"error":"unsupported pipeline stage: $out"})"},
      {"POST", "/api/people/text_search", R"({"query":"ada"})", "ro-token",
       R"(400 {"error":"collection has no text index"})"},
      {"GET", "/api/people/indexes", "", "ro-token",
       R"(200 [{"fields":["_id"],"name":"_id_","type":"primary","unique":true}])"},
      {"PATCH", "/api/people/documents",
       R"({"query":{"age":{"$lt":40}},"update":{"$inc":{"age":1}}})", "rw-token",
       R"(200 {"matched":2,"modified":2})"},
      {"PATCH", "/api/people/documents", R"({"query":{}})", "rw-token",
       R"(400 {"error":"missing 'update'"})"},
      {"DELETE", "/api/people/documents", R"({"query":{"_id":2}})", "ro-token",
       R"(403 {"error":"permission denied: read-only access cannot run 'delete'"})"},
      {"DELETE", "/api/people/documents", R"({"query":{"_id":2}})", "rw-token",
       R"(200 {"deleted":1})"},
      {"DELETE", "/api/people/documents", "[1]", "rw-token",
       R"(400 {"error":"the request body must be a JSON object"})"},
      {"POST", "/api/sql", R"~({"sql":"CREATE TABLE t(x INTEGER)"})~", "ro-token",
       R"(403 {"error":"permission denied: read-only access cannot run SQL that writes"})"},
      {"POST", "/api/sql", R"~({"sql":"CREATE TABLE t(x INTEGER)"})~", "rw-token",
       R"(200 {"rows_affected":0})"},
      {"POST", "/api/sql", R"~({"sql":"INSERT INTO t VALUES (?), (?)","params":[1,2]})~",
       "rw-token", R"(200 {"rows_affected":2})"},
      {"POST", "/api/sql", R"({"sql":"SELECT sum(x) AS s FROM t"})", "ro-token",
       R"(200 {"columns":["s"],"rows":[[3]]})"},
      {"POST", "/api/sql", R"({"sql":"SELECT nope FROM t"})", "ro-token",
       R"(400 {"error":"no such column: nope"})"},
      {"POST", "/api/sql", R"({"sql":)", "ro-token",
       R"(400 {"error":"invalid JSON body: EOF while parsing a value at line 1 column 7"})"},
      {"GET", "/api/people", "", "ro-token", R"(404 {"error":"not found: /api/people"})"},
      {"GET", "/api/people/explode", "", "ro-token",
       R"(404 {"error":"not found: /api/people/explode"})"},
      {"PUT", "/api/people/documents", "", "rw-token",
       R"(405 {"error":"method not allowed: PUT /api/people/documents"})"},
      {"GET", "/nowhere", "", "ro-token", R"(404 {"error":"not found: /nowhere"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // The trace names the request, so a failing comparison shows which case it was.
    EXPECT_EQ(call(c.method, c.target, c.body, c.token), c.reply);
  }
}

// %20 in the path is decoded into the collection name. Everything between /api/ and the final
// action segment is taken as the name, so x/y is one collection, and the list shows both names.
TEST_F(RestTest, CollectionNamesAreDecodedAndMayHoldSlashes) {
  EXPECT_EQ(call("POST", "/api/a%20b/documents", R"({"doc":{"_id":1}})"),
            R"(201 {"inserted_id":1})");
  EXPECT_EQ(call("POST", "/api/x/y/documents", R"({"doc":{"_id":2}})"), R"(201 {"inserted_id":2})");
  EXPECT_EQ(call("GET", "/api/collections"), R"(200 {"collections":["a b","x/y"]})");
  EXPECT_EQ(call("GET", "/api/x/y/count"), R"(200 {"count":1})");
}

// Writes three cpu points: host a at 1000 and 1500 with usage 10 and 30, and host b at 2500 with
// 5. The mean over [1000, 2000) for host a in 1000-wide buckets is (10 + 30) / 2 = 20.0. The max
// grouped by host gives 30 for a and 5 for b, each stamped with its series' first timestamp. The
// 50th percentile of 10 and 30 is 20.0. Without agg, the raw point comes back with its own tags
// and its integer value.
TEST_F(RestTest, TimeSeriesQueries) {
  EXPECT_EQ(call("POST", "/rest/v1/cpu",
                 R"({"points":[{"ts":1000,"tags":{"host":"a"},"fields":{"usage":10}},
                               {"ts":1500,"tags":{"host":"a"},"fields":{"usage":30}},
                               {"ts":2500,"tags":{"host":"b"},"fields":{"usage":5}}]})",
                 "rw-token", "tsdb"),
            R"(201 {"written":3})");
  struct Case {
    std::string query;
    std::string reply;
  } cases[] = {
      {"select=usage&ts=gte.1000&ts=lt.2000&host=eq.a&agg=mean&interval=1000",
       R"(200 {"agg":"mean","field":"usage","interval":1000,"measurement":"cpu","series":[{"points":[{"ts":1000,"value":20.0}],"tags":{}}]})"},
      {"select=usage&agg=max&group_by=host",
       R"(200 {"agg":"max","field":"usage","measurement":"cpu","series":[{"points":[{"ts":1000,"value":30.0}],"tags":{"host":"a"}},{"points":[{"ts":2500,"value":5.0}],"tags":{"host":"b"}}]})"},
      {"select=usage&agg=percentile&p=50&host=eq.a",
       R"(200 {"agg":"percentile","field":"usage","measurement":"cpu","p":50.0,"series":[{"points":[{"ts":1000,"value":20.0}],"tags":{}}]})"},
      {"select=usage&ts=gt.1000&ts=lte.1500",
       R"(200 {"field":"usage","measurement":"cpu","series":[{"points":[{"tags":{"host":"a"},"ts":1500,"value":30}],"tags":{}}]})"},
      {"agg=mean", R"~(400 {"error":"missing 'select' (the field to read)"})~"},
      {"select=usage&ts=between.1",
       R"(400 {"error":"'ts' takes gte.N, gt.N, lt.N or lte.N, got \"between.1\""})"},
      {"select=usage&host=like.a",
       R"(400 {"error":"tag filter 'host' must be eq.<value>, got \"like.a\""})"},
      {"select=usage&agg=median",
       R"~(400 {"error":"unsupported aggregate: median (mean, sum, min, max, count, first, last, rate, percentile)"})~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Every query here is read-only and is sent with the tsdb profile.
    EXPECT_EQ(call("GET", "/rest/v1/cpu?" + c.query, "", "ro-token", "tsdb"), c.reply);
  }
  // Any profile other than tsdb is refused with 406.
  EXPECT_EQ(call("GET", "/rest/v1/cpu?select=usage", "", "ro-token", "sql"),
            R"~(406 {"error":"unsupported profile: sql (only tsdb)"})~");
  // Even an empty batch of points is refused for a read-only token, so the write check does not
  // depend on how many points are sent.
  EXPECT_EQ(call("POST", "/rest/v1/cpu", R"({"points":[]})", "ro-token", "tsdb"),
            R"(403 {"error":"permission denied: read-only access cannot run 'tsdb'"})");
}

}  // namespace
}  // namespace tesvo::devdb
