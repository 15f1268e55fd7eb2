// Tool calls through the built server in stdio mode against an in-process wire database: the
// exact frames the database receives and the exact reply line the host reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "tests/support/fake_wire_server.h"
#include "tests/support/process.h"

namespace tesvo::testing {
namespace {

// As in the stdio tests, every case spawns the binary named by the build macro, and ten seconds
// bounds each wait.
const std::string kBinary = TESVO_MCP_BINARY;
constexpr milliseconds kWait(10000);

// This is the exact refusal text when a call names a database other than the one TESVO_MCP_DB
// pins.
const char kPinned[] = "this MCP server is pinned to database 'shop' (TESVO_MCP_DB); omit 'db'";

// replies are queued on the fake database in order. frames must equal, in order, the body of every
// frame it receives, so a refused call must send none. text and is_error describe the single
// content item of the reply.
struct Case {
  const char* label;
  std::vector<std::string> env;  // besides TESVO_ADDR
  const char* tool;
  const char* arguments;  // nullptr: the call has no `arguments` member
  std::vector<FakeReply> replies;
  std::vector<std::string> frames;  // every frame the database must receive, in order
  std::string text;
  bool is_error = false;
};

// The request always has id 1. arguments must be valid JSON text, because the parse result is
// dereferenced without a check.
std::string call_line(const char* tool, const char* arguments) {
  Json params = {{"name", tool}};
  if (arguments != nullptr) params["arguments"] = *parse_json(arguments);
  return dump_json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}}) +
         "\n";
}

// The expected reply is built with dump_json. It matches the server's line only because both write
// keys in the same sorted order.
std::string result_line(const std::string& text, bool is_error) {
  Json content = Json::array({{{"type", "text"}, {"text", text}}});
  return dump_json({{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"result", {{"content", content}, {"isError", is_error}}}}) +
         "\n";
}

TEST(ToolsE2E, CallsOverTheWire) {
  const std::vector<std::string> pinned = {"TESVO_MCP_DB=shop"};
  const std::vector<std::string> writes = {"TESVO_MCP_WRITES=1"};
  // Some worked cases. list_collections skips the 5 and reports null for the count that failed. A
  // full page (2 returned, limit 2, total 7) is marked truncated with a note. A partial page sends
  // no count frame, uses the default limit of 50, and ignores the non-string db under a pin.
  // text_search turns limit -1 into 10. explain passes limit 9000 through unchanged.
  const Case cases[] = {
      {"list_databases ignores db and pin",
       pinned,
       "list_databases",
       R"({"db":"other"})",
       {FakeReply::ok(Json::array({"shop", "logs"}))},
       {R"({"cmd":"list_databases"})"},
       R"(["shop","logs"])"},
      {"list_databases without arguments",
       {},
       "list_databases",
       nullptr,
       {FakeReply::ok(Json::array())},
       {R"({"cmd":"list_databases"})"},
       "[]"},
      {"list_collections with counts",
       pinned,
       "list_collections",
       R"({})",
       {FakeReply::ok(Json::array({"a", 5, "b"})), FakeReply::ok({{"count", 2}}),
        FakeReply::error("count failed")},
       {R"({"cmd":"list_collections","db":"shop"})",
        R"({"cmd":"count","collection":"a","db":"shop","query":{}})",
        R"({"cmd":"count","collection":"b","db":"shop","query":{}})"},
       R"({"collections":[{"count":2,"name":"a"},{"count":null,"name":"b"}]})"},
      {"list_tables pinned",
       pinned,
       "list_tables",
       R"({"db":"shop"})",
       {FakeReply::ok(Json::array({"t"}))},
       {R"({"cmd":"sql","db":"shop","engine":"sql","sql":"SHOW TABLES"})"},
       R"(["t"])"},
      {"describe_table",
       {},
       "describe_table",
       R"({"table":"orders"})",
       {FakeReply::ok(Json::array({{{"name", "id"}}}))},
       {R"({"cmd":"sql","engine":"sql","sql":"DESCRIBE orders"})"},
       R"([{"name":"id"}])"},
      {"describe_table refused",
       {},
       "describe_table",
       R"({"table":"orders; DROP"})",
       {},
       {},
       R"('table' is not a valid identifier: "orders; DROP")",
       true},
      {"list_indexes on a collection",
       {},
       "list_indexes",
       R"({"collection":"c","db":"d"})",
       {FakeReply::ok(Json::array({{{"key", "a"}}}))},
       {R"({"cmd":"list_indexes","collection":"c","db":"d"})"},
       R"({"collection":"c","engine":"document","indexes":[{"key":"a"}]})"},
      {"find, full page",
       {},
       "find",
       R"({"collection":"c","query":{"x":1},"limit":2,"skip":3})",
       {FakeReply::ok(Json::array({1, 2})), FakeReply::ok({{"count", 7}})},
       {R"({"cmd":"find","collection":"c","limit":2,"query":{"x":1},"skip":3})",
        R"({"cmd":"count","collection":"c","query":{"x":1}})"},
       R"({"documents":[1,2],"note":"showing 2 of the total; refine the query, or raise 'limit' (cap 500) / use 'skip' to page","returned":2,"total":7,"truncated":true})"},
      {"find, partial page",
       pinned,
       "find",
       R"({"collection":"c","db":7})",
       {FakeReply::ok(Json::array({{{"_id", 1}}}))},
       {R"({"cmd":"find","collection":"c","db":"shop","limit":50,"query":{}})"},
       R"({"documents":[{"_id":1}],"returned":1})"},
      {"find, other db while pinned",
       pinned,
       "find",
       R"({"collection":"c","db":"other"})",
       {},
       {},
       kPinned,
       true},
      {"find, bad limit",
       {},
       "find",
       R"({"collection":"c","limit":5.0})",
       {},
       {},
       "'limit' must be a non-negative integer",
       true},
      {"count, server error",
       {},
       "count",
       R"({"collection":"nope"})",
       {FakeReply::error("no such collection: nope")},
       {R"({"cmd":"count","collection":"nope","query":{}})"},
       "no such collection: nope",
       true},
      {"aggregate",
       {},
       "aggregate",
       R"({"collection":"c","pipeline":[{"$match":{"a":1}}]})",
       {FakeReply::ok(Json::array({{{"n", 1}}}))},
       {R"({"cmd":"aggregate","collection":"c","pipeline":[{"$match":{"a":1}}]})"},
       R"({"returned":1,"rows":[{"n":1}]})"},
      {"explain",
       pinned,
       "explain",
       R"({"collection":"c","command":"find","limit":9000})",
       {FakeReply::ok({{"plan", "scan"}})},
       {R"({"cmd":"explain","db":"shop","inner":{"cmd":"find","collection":"c","limit":9000,"query":{}}})"},
       R"({"plan":"scan"})"},
      {"text_search",
       {},
       "text_search",
       R"({"collection":"c","query":"quick fox","highlight":true,"limit":-1})",
       {FakeReply::ok(Json::array())},
       {R"({"cmd":"text_search","collection":"c","highlight":true,"limit":10,"query":"quick fox"})"},
       "[]"},
      {"sql_query",
       {},
       "sql_query",
       R"({"sql":"SELECT * FROM t WHERE a = ?;","params":[1]})",
       {FakeReply::ok({{"rows", Json::array()}})},
       {R"({"cmd":"sql","engine":"sql","params":[1],"sql":"SELECT * FROM t WHERE a = ?;"})"},
       R"({"rows":[]})"},
      {"sql_query refuses writes",
       writes,
       "sql_query",
       R"({"sql":"UPDATE t SET a = 1"})",
       {},
       {},
       "sql_query is read-only ('UPDATE' refused); writes go through sql_execute, which requires "
       "TESVO_MCP_WRITES=1",
       true},
      {"tsdb_query",
       {},
       "tsdb_query",
       R"({"measurement":"cpu","field":"usage","start":0,"end":60000,"interval":1000,"agg":"mean","group_by":["host"]})",
       {FakeReply::ok({{"series", Json::array()}})},
       {R"({"agg":"mean","cmd":"tsdb","end":60000,"engine":"tsdb","field":"usage","group_by":["host"],"interval":1000,"measurement":"cpu","op":"query","start":0})"},
       R"({"series":[]})"},
      {"insert",
       writes,
       "insert",
       R"({"collection":"c","docs":[{"a":1},{"a":2}]})",
       {FakeReply::ok({{"inserted", 2}})},
       {R"({"cmd":"insert_many","collection":"c","docs":[{"a":1},{"a":2}]})"},
       R"({"inserted":2})"},
      {"update, pinned",
       {"TESVO_MCP_WRITES=1", "TESVO_MCP_DB=shop"},
       "update",
       R"({"collection":"c","query":{},"update":{"$inc":{"n":1}}})",
       {FakeReply::ok({{"modified", 3}})},
       {R"({"cmd":"update","collection":"c","db":"shop","query":{},"update":{"$inc":{"n":1}}})"},
       R"({"modified":3})"},
      {"delete refuses an empty filter",
       writes,
       "delete",
       R"({"collection":"c","query":{}})",
       {},
       {},
       "'query' must be a non-empty filter; deleting all documents is refused",
       true},
      {"delete",
       writes,
       "delete",
       R"({"collection":"c","query":{"a":1}})",
       {FakeReply::ok({{"deleted", 1}})},
       {R"({"cmd":"delete","collection":"c","query":{"a":1}})"},
       R"({"deleted":1})"},
      {"sql_execute",
       writes,
       "sql_execute",
       R"({"sql":"DROP TABLE t; DROP TABLE u"})",
       {FakeReply::ok(nullptr)},
       {R"({"cmd":"sql","engine":"sql","sql":"DROP TABLE t; DROP TABLE u"})"},
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fake database per case keeps queued replies and received frames from leaking between
    // cases.
    FakeWireServer server;
    for (const FakeReply& reply : c.replies) server.push(reply);
    std::vector<std::string> env = c.env;
    // TESVO_ADDR is added to every case's environment, so Case.env lists only the extra settings.
    env.push_back("TESVO_ADDR=" + server.address());

    // After the single request line, stdin ends and the server exits. The run therefore yields
    // exactly one reply line.
    const RunResult run = run_program(kBinary, {}, env, call_line(c.tool, c.arguments), kWait);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status.code, 0);
    EXPECT_EQ(run.out, result_line(c.text, c.is_error));

    std::vector<std::string> frames;
    for (const Received& frame : server.received()) frames.push_back(frame.body);
    // Comparing the full list checks both what was sent and that nothing else was. For the refused
    // cases the list must be empty.
    EXPECT_EQ(frames, c.frames);
  }
}

// With writes off a write tool is not offered at all: a protocol error, and nothing reaches
// the database.
TEST(ToolsE2E, WriteToolsNeedTheSwitch) {
  // The arguments carry the fields every write tool could need. A refusal can therefore only come
  // from the writes switch, not from a missing argument.
  for (const char* tool : {"insert", "update", "delete", "sql_execute"}) {
    SCOPED_TRACE(tool);
    FakeWireServer server;
    const RunResult run = run_program(
        kBinary, {}, {"TESVO_ADDR=" + server.address(), "TESVO_MCP_WRITES=0"},
        call_line(tool, R"({"collection":"c","doc":{},"query":{"a":1},"sql":"x"})"), kWait);
    ASSERT_FALSE(run.timed_out);
    // A disabled write tool gets a JSON-RPC error with code -32602 and the tool's name, not a tool
    // result with isError.
    EXPECT_EQ(run.out, R"({"error":{"code":-32602,"message":"unknown tool: )" + std::string(tool) +
                           R"("},"id":1,"jsonrpc":"2.0"})" + "\n");
    // The database must see no frames at all, not even the opening of a connection.
    EXPECT_EQ(server.received().size(), 0u);
  }
}

}  // namespace
}  // namespace tesvo::testing
