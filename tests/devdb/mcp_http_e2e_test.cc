// tesvo-mcp in HTTP mode with tesvo-devdb's REST endpoint as its upstream, demo data behind it:
// every tool returns real results through the REST mapping, and tokens carry their roles.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/net.h"
#include "http/client.h"
#include "tests/devdb/devdb_process.h"

namespace tesvo::devdb {
namespace {

using namespace std::chrono_literals;
using tesvo::testing::ChildProcess;

// Each test gets its own pair of processes. tesvo-devdb starts with demo data, the wire protocol
// off, and two bearer tokens in token:role form: rw-tok for read-write and ro-tok for read-only.
// tesvo-mcp then starts and is pointed at that server's REST address.
class HttpEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto d = testing::DevdbProcess::start(
        {"--demo", "--wire", "off", "--token", "rw-tok:rw", "--token", "ro-tok:ro"}, error);
    ASSERT_TRUE(d.has_value()) << error;
    // devdb_ must be filled before the loop, because the upstream variable for tesvo-mcp is built
    // from devdb_.rest.
    devdb_ = std::move(*d);
    // tesvo-mcp cannot report a port it chose, so a free one is found by binding port 0 and
    // releasing it; if another process takes it first, the child fails to start and we retry.
    for (int attempt = 0; attempt < 5 && !mcp_; ++attempt) {
      std::uint16_t port = 0;
      // port starts at 0 and receives the number the system picked.
      ASSERT_TRUE(listen_loopback(port).has_value());
      // TESVO_MCP_WRITES=1 is set because the cases below call insert, update, delete and
      // sql_execute.
      auto child =
          ChildProcess::spawn(TESVO_MCP_BINARY, {},
                              {"TESVO_MCP_HTTP_PORT=127.0.0.1:" + std::to_string(port),
                               "TESVO_MCP_UPSTREAM=http://" + devdb_.rest, "TESVO_MCP_WRITES=1"});
      ASSERT_TRUE(child.has_value());
      auto c = std::make_unique<ChildProcess>(std::move(*child));
      // Readiness means a TCP connect succeeds. Each failed probe waits up to 20ms for the child
      // to exit, so one attempt gives up after roughly 250 × 20ms = 5 seconds.
      for (int i = 0; i < 250; ++i) {
        auto addrs = resolve_socket_addr("127.0.0.1:" + std::to_string(port));
        if (addrs && connect_any(*addrs)) {
          // Moving the child into mcp_ also ends the outer loop through its !mcp_ condition.
          mcp_ = std::move(c);
          url_ = "http://127.0.0.1:" + std::to_string(port) + "/mcp/default";
          break;
        }
        if (c->wait(20ms)) break;  // exited: the port was taken
      }
    }
    // Reached after five attempts if none produced a server that accepted a connection.
    ASSERT_TRUE(mcp_ != nullptr) << "tesvo-mcp did not start in HTTP mode";
  }
  // devdb_.child is checked because an ASSERT in SetUp can return before devdb_ is assigned.
  void TearDown() override {
    if (mcp_) mcp_->kill();
    if (devdb_.child) devdb_.child->kill();
  }

  // {"is_error": ..., "text": ...} of one tools/call, or a description of what went wrong.
  std::pair<bool, std::string> call(const char* token, const std::string& tool,
                                    const std::string& arguments) {
    // The id is always 1 because every call is a separate HTTP request. arguments must be valid
    // JSON text, since the parse result is dereferenced unchecked.
    const std::string body =
        dump_json(Json{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", *parse_json(arguments)}}}});
    auto reply = http::http_request("POST", url_,
                                    {{"Content-Type", "application/json"},
                                     {"Accept", "application/json, text/event-stream"},
                                     {"Authorization", std::string("Bearer ") + token}},
                                    body);
    // A transport failure is reported as an error, with its message as the text, so the cases'
    // expectations print it.
    if (!reply) return {true, "transport: " + reply.error()};
    auto msg = parse_json(reply->body);
    const Json* result = msg ? find_member(*msg, "result") : nullptr;
    if (result == nullptr) return {true, "not a tool result: " + reply->body};
    const Json* err = find_member(*result, "isError");
    const Json* content = find_member(*result, "content");
    std::string text;
    if (content != nullptr && content->is_array() && !content->empty()) {
      if (const std::string* t = find_string((*content)[0], "text")) text = *t;
    }
    // The outcome counts as an error unless isError is present, boolean and false, so a missing or
    // malformed flag fails the check. Only the first content item's text is kept.
    return {err == nullptr || !err->is_boolean() || err->get<bool>(), text};
  }

  testing::DevdbProcess devdb_;
  std::unique_ptr<ChildProcess> mcp_;
  std::string url_;
};

// All cases use rw-tok and match a substring of the result. The notes cases depend on order:
// insert creates _id 1 and 2, update then matches both, and delete removes both.
TEST_F(HttpEndToEnd, EveryToolReturnsRealResults) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* expect;
  } cases[] = {
      {"list_databases", "{}", R"(["default"])"},
      {"list_collections", "{}",
       R"({"collections":[{"count":6,"name":"articles"},{"count":12,"name":"orders"},{"count":8,"name":"users"}]})"},
      {"list_tables", "{}", R"(["products","table"])"},
      {"describe_table", R"({"table":"stock_moves"})", R"(["delta","INTEGER",false,null,false])"},
      {"list_indexes", R"({"collection":"articles"})", R"("engine":"document")"},
      {"list_indexes", R"({"table":"products"})", R"("products_by_category")"},
      {"find", R"({"collection":"users","query":{"tags":"git"}})", R"({"documents":[{"_id":"u3",)"},
      {"find", R"({"collection":"orders","limit":2,"sort":{"total":-1},"skip":1})",
       R"("returned":2,"total":12,"truncated":true)"},
      {"count", R"({"collection":"users","query":{"age":{"$gte":50}}})", R"({"count":3})"},
      {"aggregate",
       R"({"collection":"orders","pipeline":[{"$unwind":"$items"},{"$group":{"_id":"$items.sku","qty":{"$sum":"$items.qty"}}},{"$sort":{"qty":-1}},{"$limit":1}]})",
       R"({"returned":1,"rows":[{"_id":"pen-004","qty":8}]})"},
      {"text_search",
       R"({"collection":"articles","query":"index lookup","limit":1,"highlight":true})",
       R"("_id":"a3")"},
      {"sql_query",
       R"({"sql":"SELECT category, count(*) AS n FROM products GROUP BY category ORDER BY n DESC LIMIT 1"})",
       R"({"columns":["category","n"],"rows":[["electronics",3]]})"},
      {"tsdb_query", R"({"measurement":"cpu","field":"usage","agg":"max","tags":{"host":"web-1"}})",
       R"("agg":"max","field":"usage")"},
      {"insert", R"({"collection":"notes","docs":[{"_id":1},{"_id":2}]})",
       R"({"inserted_ids":[1,2]})"},
      {"update", R"({"collection":"notes","query":{},"update":{"$set":{"seen":true}}})",
       R"({"matched":2,"modified":2})"},
      {"delete", R"({"collection":"notes","query":{"_id":{"$in":[1,2]}}})", R"({"deleted":2})"},
      {"sql_execute",
       R"j({"sql":"INSERT INTO stock_moves(sku, delta, reason, at) VALUES (?, ?, ?, ?)","params":["pen-004",-1,"test","2026-12-01"]})j",
       R"({"rows_affected":1})"},
  };
  // EXPECT rather than ASSERT lets every case run. SCOPED_TRACE labels each failure with the tool
  // and its arguments.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    auto [is_error, text] = call("rw-tok", c.tool, c.arguments);
    EXPECT_FALSE(is_error) << text;
    EXPECT_NE(text.find(c.expect), std::string::npos) << text;
  }
}

// Through the REST mapping, errors carry a category and the HTTP status ahead of the server's
// message. An unknown token gives 401, a write with a read-only token gives 403, a missing
// collection gives 404 and an unsupported operator gives 400.
TEST_F(HttpEndToEnd, TokensCarryRoles) {
  struct Case {
    const char* token;
    const char* tool;
    const char* arguments;
    bool is_error;
    const char* text;
  } cases[] = {
      {"ro-tok", "sql_execute", R"({"sql":"DELETE FROM products"})", true,
       "access denied (403): permission denied: read-only access cannot run SQL that writes"},
      {"ro-tok", "insert", R"({"collection":"users","doc":{"name":"x"}})", true,
       "access denied (403): permission denied: read-only access cannot run 'insert'"},
      {"ro-tok", "count", R"({"collection":"users"})", false, R"({"count":8})"},
      {"bad-tok", "count", R"({"collection":"users"})", true,
       "access denied (401): invalid bearer token"},
      {"ro-tok", "count", R"({"collection":"ghosts"})", true,
       "not found (404): collection not found: ghosts"},
      {"ro-tok", "find", R"({"collection":"users","query":{"$where":"1"}})", true,
       "request failed (400): unsupported query operator: $where"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.tool);
    auto [is_error, text] = call(c.token, c.tool, c.arguments);
    // Both the error flag and the full text must match exactly, unlike the substring match in the
    // other test.
    EXPECT_EQ(is_error, c.is_error);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace tesvo::devdb
