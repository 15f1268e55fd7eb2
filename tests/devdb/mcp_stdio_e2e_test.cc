// tesvo-mcp in stdio mode against a real tesvo-devdb with the demo data: every tool returns real
// results, roles are enforced by the server, and a wrong password fails the call.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "tests/devdb/devdb_process.h"

namespace tesvo::devdb {
namespace {

using namespace std::chrono_literals;
using tesvo::testing::ChildProcess;

// is_error defaults to true, so every early return in McpHost::call reports a failure.
struct ToolOutcome {
  bool is_error = true;
  std::string text;
};

// A host's side of one tesvo-mcp process.
class McpHost {
 public:
  // Spawns tesvo-mcp with no arguments and the given environment. If spawning fails, the test is
  // marked failed but construction goes on with child_ null, and call then returns the default
  // failing outcome.
  explicit McpHost(std::vector<std::string> env) {
    auto child = ChildProcess::spawn(TESVO_MCP_BINARY, {}, env);
    EXPECT_TRUE(child.has_value());
    if (child) child_ = std::make_unique<ChildProcess>(std::move(*child));
  }

  // Writes one JSON-RPC request line and takes the next line from stdout as its reply, so calls
  // must be made one at a time. id_ counts up from 1 for each request.
  ToolOutcome call(const std::string& tool, const std::string& arguments) {
    ToolOutcome out;
    if (!child_) return out;
    const std::string line =
        dump_json(Json{{"jsonrpc", "2.0"},
                       {"id", ++id_},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", *parse_json(arguments)}}}});
    // Requests are newline-delimited. A write that cannot finish within 10 seconds returns the
    // default error with empty text.
    if (!child_->write_input(line + "\n", 10000ms)) return out;
    auto reply = child_->read_line(30000ms);
    if (!reply) {
      // The child's stderr is attached so that a crash or startup error in tesvo-mcp appears in
      // the failure message.
      out.text = "no reply; stderr: " + child_->errors();
      return out;
    }
    auto msg = parse_json(*reply);
    const Json* result = msg ? find_member(*msg, "result") : nullptr;
    if (result == nullptr) {
      out.text = "not a tool result: " + *reply;
      return out;
    }
    const Json* err = find_member(*result, "isError");
    // Same rule as the HTTP test: only an explicit boolean false for isError counts as success.
    out.is_error = err == nullptr || !err->is_boolean() || err->get<bool>();
    const Json* content = find_member(*result, "content");
    if (content != nullptr && content->is_array() && !content->empty()) {
      if (const std::string* t = find_string((*content)[0], "text")) out.text = *t;
    }
    return out;
  }

  // Closing stdin lets tesvo-mcp end on its own. It is killed only if it is still running after 5
  // seconds.
  ~McpHost() {
    if (!child_) return;
    child_->close_input();
    if (!child_->wait(5000ms)) child_->kill();
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  int id_ = 0;
};

// tesvo-devdb runs with demo data and REST off, so tesvo-mcp reaches it only over the wire
// protocol. It has two users in name:password:role form: writer with rw and reader with ro.
class StdioEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto d = testing::DevdbProcess::start(
        {"--demo", "--rest", "off", "--user", "writer:w-pass:rw", "--user", "reader:r-pass:ro"},
        error);
    ASSERT_TRUE(d.has_value()) << error;
    devdb_ = std::move(*d);
  }
  void TearDown() override {
    if (devdb_.child) devdb_.child->kill();
  }

  // Gives tesvo-mcp the wire address and the credentials. TESVO_MCP_WRITES=1 allows the write
  // tools, so that refusals come from the server's role check.
  std::vector<std::string> env(const char* user, const char* password) const {
    return {"TESVO_ADDR=" + devdb_.wire, std::string("TESVO_USER=") + user,
            std::string("TESVO_PASSWORD=") + password, "TESVO_MCP_WRITES=1"};
  }

  testing::DevdbProcess devdb_;
};

// One host serves every case, so the notes cases run in sequence: insert n1, update it, then
// delete it.
TEST_F(StdioEndToEnd, EveryToolReturnsRealResults) {
  McpHost host(env("writer", "w-pass"));
  struct Case {
    const char* tool;
    const char* arguments;
    const char* expect;  // a piece of the result text
  } cases[] = {
      {"list_databases", "{}", R"(["default"])"},
      {"list_collections", "{}",
       R"({"collections":[{"count":6,"name":"articles"},{"count":12,"name":"orders"},{"count":8,"name":"users"}]})"},
      {"list_tables", "{}",
       R"({"columns":["name","type"],"rows":[["products","table"],["stock_moves","table"]]})"},
      {"describe_table", R"({"table":"products"})", R"(["sku","TEXT",false,null,false])"},
      {"list_indexes", R"({"collection":"articles"})",
       R"("fields":["title","body"],"name":"text")"},
      {"list_indexes", R"({"table":"products"})",
       R"(["products_by_category",false,"create index",["category"]])"},
      {"find", R"({"collection":"users","query":{"city":"Boston"},"sort":{"age":-1}})",
       R"("documents":[{"_id":"u4","age":52,)"},
      {"find", R"({"collection":"orders","limit":5})",
       R"("returned":5,"total":12,"truncated":true)"},
      {"count", R"({"collection":"orders","query":{"items.sku":"book-001"}})", R"({"count":2})"},
      {"aggregate",
       R"({"collection":"orders","pipeline":[{"$match":{"status":{"$ne":"cancelled"}}},{"$group":{"_id":null,"revenue":{"$sum":"$total"}}}]})",
       R"({"returned":1,"rows":[{"_id":null,"revenue":1014.98}]})"},
      {"explain", R"({"collection":"users","command":"find","query":{"_id":"u3"}})",
       R"("strategy":"id_lookup")"},
      {"text_search", R"({"collection":"articles","query":"pipeline","highlight":true})",
       R"(<mark>pipeline</mark>)"},
      {"sql_query",
       R"({"sql":"SELECT name FROM products WHERE price > ? ORDER BY price DESC","params":[100]})",
       R"({"columns":["name"],"rows":[["27-inch monitor"],["Mechanical keyboard"]]})"},
      {"tsdb_query", R"({"measurement":"cpu","field":"usage","agg":"count","group_by":["region"]})",
       R"("tags":{"region":"eu-west"})"},
      {"insert", R"({"collection":"notes","doc":{"_id":"n1","text":"hello"}})",
       R"({"inserted_id":"n1"})"},
      {"update", R"({"collection":"notes","query":{"_id":"n1"},"update":{"$set":{"text":"bye"}}})",
       R"({"matched":1,"modified":1})"},
      {"delete", R"({"collection":"notes","query":{"_id":"n1"}})", R"({"deleted":1})"},
      {"sql_execute",
       R"({"sql":"UPDATE products SET stock = stock - 1 WHERE sku = ?","params":["pen-004"]})",
       R"({"rows_affected":1})"},
  };
  // EXPECT lets all cases run. SCOPED_TRACE names the failing tool and its arguments.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const ToolOutcome r = host.call(c.tool, c.arguments);
    EXPECT_FALSE(r.is_error) << r.text;
    EXPECT_NE(r.text.find(c.expect), std::string::npos) << r.text;
  }
  // In stdio mode, server errors arrive as the bare message with no HTTP status prefix. This call
  // also shows the process still answers after all the cases before it.
  const ToolOutcome bad = host.call("find", R"({"collection":"users","query":{"$where":"1"}})");
  EXPECT_TRUE(bad.is_error);
  EXPECT_EQ(bad.text, "unsupported query operator: $where");
}

// The page and row caps hold against a collection larger than them.
TEST_F(StdioEndToEnd, CapsApplyToRealResults) {
  McpHost host(env("writer", "w-pass"));
  Json docs = Json::array();
  // _id runs from 0 to 599, so exactly 300 documents have even set to true.
  for (int i = 0; i < 600; ++i) docs.push_back(Json{{"_id", i}, {"even", i % 2 == 0}});
  const ToolOutcome inserted =
      host.call("insert", dump_json(Json{{"collection", "bulk"}, {"docs", docs}}));
  ASSERT_FALSE(inserted.is_error) << inserted.text;

  // The 600 rows exceed the cap of 500, which the note reports. even:true with skip 10 leaves 300
  // − 10 = 290, under the limit. The unfiltered find returns 500 of 600 and is marked truncated.
  struct Case {
    const char* tool;
    const char* arguments;
    const char* expect;
  } cases[] = {
      {"aggregate", R"({"collection":"bulk","pipeline":[{"$sort":{"_id":-1}}]})",
       R"("note":"showing 500 of 600 result rows; add a $limit / tighter $match stage","returned":500,)"},
      {"find", R"({"collection":"bulk","query":{"even":true},"limit":500,"skip":10})",
       R"("returned":290})"},
      {"find", R"({"collection":"bulk","limit":500})",
       R"("returned":500,"total":600,"truncated":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const ToolOutcome r = host.call(c.tool, c.arguments);
    // Results can be large, so failure messages show only their first 300 characters.
    EXPECT_FALSE(r.is_error) << r.text.substr(0, 300);
    EXPECT_NE(r.text.find(c.expect), std::string::npos) << r.text.substr(0, 300);
  }
}

// Every refusal is checked by exact text. The closing sql_query shows that reads still work for
// the ro user, and the count of 7 shows that no write got through.
TEST_F(StdioEndToEnd, ReadOnlyUserIsRefusedWrites) {
  McpHost host(env("reader", "r-pass"));
  struct Case {
    const char* tool;
    const char* arguments;
    const char* error;
  } cases[] = {
      {"sql_execute", R"({"sql":"DELETE FROM products"})",
       "permission denied: read-only access cannot run SQL that writes"},
      {"sql_execute", R"({"sql":"DROP TABLE stock_moves"})",
       "permission denied: read-only access cannot run SQL that writes"},
      {"insert", R"({"collection":"users","doc":{"name":"x"}})",
       "permission denied: read-only access cannot run 'insert'"},
      {"delete", R"({"collection":"users","query":{"_id":"u1"}})",
       "permission denied: read-only access cannot run 'delete'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const ToolOutcome r = host.call(c.tool, c.arguments);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.text, c.error);
  }
  const ToolOutcome count =
      host.call("sql_query", R"({"sql":"SELECT count(*) AS n FROM products"})");
  EXPECT_FALSE(count.is_error);
  EXPECT_EQ(count.text, R"({"columns":["n"],"rows":[[7]]})");
}

// The wrong password is only noticed when a tool is called, and that call fails with
// "authentication failed".
TEST_F(StdioEndToEnd, WrongPasswordFailsTheCall) {
  McpHost host(env("writer", "not-the-password"));
  const ToolOutcome r = host.call("list_collections", "{}");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "authentication failed");
}

}  // namespace
}  // namespace tesvo::devdb
