/*
 * Checks dispatch_tool end to end against a scripted FakeBackend. Each Case queues backend replies
 * or failures, calls one tool with parsed arguments under an optional database pin, and compares
 * three things: the tool's text, its error flag and the exact compact commands the backend
 * received. run_cases builds a fresh backend for every case, so queued replies never carry over
 * and a case that sends nothing must list no commands. Replies are handed out in the order the
 * tool sends its commands, which the list_collections case depends on.
 */
#include "mcp/dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_backend.h"

namespace tesvo::mcp {
namespace {

using testing::FakeBackend;

// Parses test JSON. On malformed text it records a non-fatal failure naming that text and returns
// a default Json, so the case still runs and fails on its comparisons rather than dereferencing an
// empty optional.
Json parse(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : Json();
}

// One tool call against a scripted backend: what it sent and what it returned.
struct Case {
  // Shown in the scoped trace with the tool and arguments, so a failing case can be told apart
  // from its neighbours.
  const char* label;
  const char* tool;
  // JSON text of the tool arguments; it need not be an object, which lets cases check how tools
  // treat arrays, strings and null.
  const char* arguments;
  // Consumed in order, one per command sent; the list_collections case pairs its second and third
  // count commands with a failure and an empty array.
  std::vector<std::string> replies;   // JSON texts; "!text" is a backend failure with that text
  std::vector<std::string> commands;  // exactly what the backend must receive, compact
  // Compared byte for byte; for a backend failure this is the failure text exactly as queued.
  std::string result;
  bool is_error = false;
  // std::nullopt means no pin. Without a pin, a 'db' argument is passed on as given, even when
  // empty, to tools that take one.
  std::optional<std::string> pin = std::nullopt;
};

// Runs each case against its own FakeBackend and checks text, error flag and command list
// together, so one case's leftover replies cannot satisfy the next.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + ": " + c.tool + " " + c.arguments);
    FakeBackend backend;
    for (const std::string& reply : c.replies) {
      // A leading '!' turns the rest of the text into a queued failure: "!boom" becomes
      // push_error("boom"). Anything else is queued as a parsed JSON reply.
      if (!reply.empty() && reply[0] == '!') {
        backend.push_error(reply.substr(1));
      } else {
        backend.push_reply(parse(reply));
      }
    }
    const RequestContext context{backend, c.pin, true};
    // Arguments go through the same parse helper, so a malformed argument text also shows up as a
    // test failure.
    const ToolResult result = dispatch_tool(context, c.tool, parse(c.arguments));
    EXPECT_EQ(result.text, c.result);
    EXPECT_EQ(result.is_error, c.is_error);
    // The full command list checks both what was sent and that validation failures send nothing.
    // Cases refused before reaching the backend therefore list no commands.
    EXPECT_EQ(backend.command_texts(), c.commands);
  }
}

// Refusal when a string 'db' differs from the pin. The comparison is exact, so 'P' is refused
// under pin 'p'.
const char kPinned[] = "this MCP server is pinned to database 'p' (TESVO_MCP_DB); omit 'db'";

// Tool names match exactly, so case and a trailing space both count. Arguments that are not an
// object behave as if every member were absent: tools needing 'collection' report it missing,
// while list_databases and list_tables still run. Results are re-serialised compactly with sorted
// keys. Backend failure text, escaped quotes and non-ASCII included, comes back unchanged.
TEST(Dispatch, SelectionAndArgumentShapes) {
  run_cases({
      {"unknown", "Find", R"({"collection":"c"})", {}, {}, "unknown tool: Find", true},
      {"unknown", "find ", R"({})", {}, {}, "unknown tool: find ", true},
      {"unknown", "", R"({})", {}, {}, "unknown tool: ", true},
      {"array args", "find", R"(["collection","c"])", {}, {}, "missing 'collection'", true},
      {"string args", "find", R"("collection")", {}, {}, "missing 'collection'", true},
      {"null args", "count", R"(null)", {}, {}, "missing 'collection'", true},
      {"array args", "list_databases", R"([1,2])", {R"(["a"])"}, {R"({"cmd":"list_databases"})"},
       R"(["a"])"},
      {"string args", "list_databases", R"("x")", {R"(["a"])"}, {R"({"cmd":"list_databases"})"},
       R"(["a"])"},
      {"args as array, pinned", "list_tables", R"([])", {"[]"},
       {R"({"cmd":"sql","db":"p","engine":"sql","sql":"SHOW TABLES"})"}, "[]", false, "p"},
      // Results are compact with members in ascending order whatever the reply's layout.
      {"sorted result", "count", R"({"collection":"c"})", {R"({ "z" : 1, "a" : [ 2 ] })"},
       {R"({"cmd":"count","collection":"c","query":{}})"}, R"({"a":[2],"z":1})"},
      {"backend message unchanged", "count", R"({"collection":"c"})",
       {"!unknown collection \"c\" \u00e9"}, {R"({"cmd":"count","collection":"c","query":{}})"},
       "unknown collection \"c\" \u00e9", true},
  });
}

// Under a pin, a 'db' that is not a string is replaced by the pin: db 7 is sent as "p". An equal
// string is accepted, and a different one is refused with kPinned before anything is sent.
// Missing-argument and limit checks run before the pin check, so their messages win.
// list_databases never sends 'db', pinned or not. explain carries 'db' only on the outer command,
// never inside 'inner'.
TEST(Dispatch, DatabasePinAcrossTools) {
  run_cases({
      {"list_databases ignores the pin", "list_databases", R"({"db":"other"})", {"[]"},
       {R"({"cmd":"list_databases"})"}, "[]", false, "p"},
      {"list_databases ignores db", "list_databases", R"({"db":"other"})", {"[]"},
       {R"({"cmd":"list_databases"})"}, "[]"},
      {"pin used", "count", R"({"collection":"c","db":7})", {"3"},
       {R"({"cmd":"count","collection":"c","db":"p","query":{}})"}, "3", false, "p"},
      {"pin repeated", "count", R"({"collection":"c","db":"p"})", {"3"},
       {R"({"cmd":"count","collection":"c","db":"p","query":{}})"}, "3", false, "p"},
      {"pin differs by case", "count", R"({"collection":"c","db":"P"})", {}, {}, kPinned, true,
       "p"},
      {"argument checks come first", "find", R"({"db":"q"})", {}, {}, "missing 'collection'",
       true, "p"},
      {"limit checks come first", "find", R"({"collection":"c","limit":0,"db":"q"})", {}, {},
       "'limit' must be at least 1", true, "p"},
      {"pin on writes", "delete", R"({"collection":"c","query":{"a":1},"db":"q"})", {}, {},
       kPinned, true, "p"},
      {"pin on sql", "sql_execute", R"({"sql":"DROP TABLE t","db":"q"})", {}, {}, kPinned, true,
       "p"},
      {"no pin, empty db", "list_tables", R"({"db":""})", {"[]"},
       {R"({"cmd":"sql","db":"","engine":"sql","sql":"SHOW TABLES"})"}, "[]"},
      {"explain: outer command only", "explain",
       R"({"collection":"c","command":"count","db":"d"})", {"{}"},
       {R"({"cmd":"explain","db":"d","inner":{"cmd":"count","collection":"c","query":{}}})"},
       "{}"},
  });
}

// list_collections sends one count per string name in the listing, in order. Non-strings are
// skipped and duplicates are kept. Each entry's count is the reply's "count" member, or null when
// that count fails or lacks the member. An object reply, or an array without strings, gives an
// empty list. list_indexes needs exactly one string among 'collection' and 'table', and
// non-strings count as absent. An empty collection is sent, but an empty or non-identifier table
// is refused. Table results come back unwrapped.
TEST(Dispatch, ReadTools) {
  // find defaults limit to 50 and caps it at 500, so 10000 sends 500. It copies 'skip' unchecked
  // and refuses 0, negatives, floats and text for limit. When a page comes back full, it counts
  // with the same query. For example, limit 2 returning [1,2] with count 9 gives total 9 and a
  // note; a count reply without "count" gives total null; a failing count fails the call.
  // text_search defaults limit to 10, allows 0, caps at 500 and falls back to 10 for text. It
  // sends highlight only for boolean true. explain's inner find keeps the uncapped limit.
  run_cases({
      {"list_databases", "list_databases", R"({})", {R"(["a","b"])"},
       {R"({"cmd":"list_databases"})"}, R"(["a","b"])"},
      {"list_databases failing", "list_databases", R"({})", {"!connection refused"},
       {R"({"cmd":"list_databases"})"}, "connection refused", true},

      {"list_collections", "list_collections", R"({"db":"d"})",
       {R"(["a",1,"b","a"])", R"({"count":3})", "!boom", "[]"},
       {R"({"cmd":"list_collections","db":"d"})",
        R"({"cmd":"count","collection":"a","db":"d","query":{}})",
        R"({"cmd":"count","collection":"b","db":"d","query":{}})",
        R"({"cmd":"count","collection":"a","db":"d","query":{}})"},
       R"({"collections":[{"count":3,"name":"a"},{"count":null,"name":"b"},{"count":null,"name":"a"}]})"},
      {"list_collections: object reply", "list_collections", R"({})", {R"({"a":"b"})"},
       {R"({"cmd":"list_collections"})"}, R"({"collections":[]})"},
      {"list_collections: no names", "list_collections", R"({})", {R"([1,null,{}])"},
       {R"({"cmd":"list_collections"})"}, R"({"collections":[]})"},
      {"list_collections failing", "list_collections", R"({})", {"!no such db"},
       {R"({"cmd":"list_collections"})"}, "no such db", true},

      {"list_tables", "list_tables", R"({})", {R"(["t"])"},
       {R"({"cmd":"sql","engine":"sql","sql":"SHOW TABLES"})"}, R"(["t"])"},
      {"list_tables: sql engine off", "list_tables", R"({})", {"!SQL engine not enabled"},
       {R"({"cmd":"sql","engine":"sql","sql":"SHOW TABLES"})"}, "SQL engine not enabled", true},

      {"describe_table", "describe_table", R"({"table":"_t1","db":"d"})", {R"([{"col":"a"}])"},
       {R"({"cmd":"sql","db":"d","engine":"sql","sql":"DESCRIBE _t1"})"}, R"([{"col":"a"}])"},
      {"describe_table: bad name", "describe_table", R"({"table":"my table"})", {}, {},
       "'table' is not a valid identifier: \"my table\"", true},
      {"describe_table: empty", "describe_table", R"({"table":""})", {}, {}, "missing 'table'",
       true},

      {"list_indexes collection", "list_indexes", R"({"collection":"c"})", {R"([{"key":"a"}])"},
       {R"({"cmd":"list_indexes","collection":"c"})"},
       R"({"collection":"c","engine":"document","indexes":[{"key":"a"}]})"},
      {"list_indexes empty collection", "list_indexes", R"({"collection":""})", {"null"},
       {R"({"cmd":"list_indexes","collection":""})"},
       R"({"collection":"","engine":"document","indexes":null})"},
      {"list_indexes table", "list_indexes", R"({"collection":5,"table":"t"})", {R"({"i":1})"},
       {R"({"cmd":"sql","engine":"sql","sql":"SHOW INDEXES FROM t"})"}, R"({"i":1})"},
      {"list_indexes both", "list_indexes", R"({"collection":"c","table":"t"})", {}, {},
       "pass exactly one of 'collection' (document engine) or 'table' (SQL engine)", true},
      {"list_indexes neither", "list_indexes", R"({"collection":null,"table":1})", {}, {},
       "pass exactly one of 'collection' (document engine) or 'table' (SQL engine)", true},
      {"list_indexes empty table", "list_indexes", R"({"table":""})", {}, {}, "missing 'table'",
       true},
      {"list_indexes bad table", "list_indexes", R"({"table":"t-1"})", {}, {},
       "'table' is not a valid identifier: \"t-1\"", true},
      {"list_indexes failing", "list_indexes", R"({"collection":"c"})", {"!no collection"},
       {R"({"cmd":"list_indexes","collection":"c"})"}, "no collection", true},

      {"find defaults", "find", R"({"collection":"c"})", {R"([{"a":1}])"},
       {R"({"cmd":"find","collection":"c","limit":50,"query":{}})"},
       R"({"documents":[{"a":1}],"returned":1})"},
      {"find copies", "find",
       R"({"collection":"c","query":{"a":{"$gt":1}},"sort":{"a":-1},"skip":"x","limit":10000})",
       {"[]"},
       {R"({"cmd":"find","collection":"c","limit":500,"query":{"a":{"$gt":1}},"skip":"x","sort":{"a":-1}})"},
       R"({"documents":[],"returned":0})"},
      {"find: full page", "find", R"({"collection":"c","query":{"a":1},"limit":2,"skip":4})",
       {"[1,2]", R"({"count":9})"},
       {R"({"cmd":"find","collection":"c","limit":2,"query":{"a":1},"skip":4})",
        R"({"cmd":"count","collection":"c","query":{"a":1}})"},
       R"({"documents":[1,2],"note":"showing 2 of the total; refine the query, or raise 'limit' (cap 500) / use 'skip' to page","returned":2,"total":9,"truncated":true})"},
      {"find: count without count", "find", R"({"collection":"c","limit":1,"db":"d"})",
       {"[1]", R"({"n":9})"},
       {R"({"cmd":"find","collection":"c","db":"d","limit":1,"query":{}})",
        R"({"cmd":"count","collection":"c","db":"d","query":{}})"},
       R"({"documents":[1],"note":"showing 1 of the total; refine the query, or raise 'limit' (cap 500) / use 'skip' to page","returned":1,"total":null,"truncated":true})"},
      {"find: count failing", "find", R"({"collection":"c","limit":1})", {"[1]", "!count broke"},
       {R"({"cmd":"find","collection":"c","limit":1,"query":{}})",
        R"({"cmd":"count","collection":"c","query":{}})"},
       "count broke", true},
      {"find: reply not an array", "find", R"({"collection":"c","limit":1})", {R"({"a":1})"},
       {R"({"cmd":"find","collection":"c","limit":1,"query":{}})"},
       R"({"documents":[],"returned":0})"},
      {"find: failing", "find", R"({"collection":"c"})", {"!timeout"},
       {R"({"cmd":"find","collection":"c","limit":50,"query":{}})"}, "timeout", true},
      {"find: collection number", "find", R"({"collection":7})", {}, {}, "missing 'collection'",
       true},
      {"find: collection empty", "find", R"({"collection":""})", {}, {}, "missing 'collection'",
       true},
      {"find: limit text", "find", R"({"collection":"c","limit":"5"})", {}, {},
       "'limit' must be a non-negative integer", true},
      {"find: limit float", "find", R"({"collection":"c","limit":5.0})", {}, {},
       "'limit' must be a non-negative integer", true},
      {"find: limit negative", "find", R"({"collection":"c","limit":-1})", {}, {},
       "'limit' must be a non-negative integer", true},

      {"count defaults", "count", R"({"collection":"c"})", {R"({"count":4})"},
       {R"({"cmd":"count","collection":"c","query":{}})"}, R"({"count":4})"},
      {"count copies any filter", "count", R"({"collection":"c","query":"x"})", {"1"},
       {R"({"cmd":"count","collection":"c","query":"x"})"}, "1"},
      {"count null filter", "count", R"({"collection":"c","query":null})", {"1"},
       {R"({"cmd":"count","collection":"c","query":null})"}, "1"},

      {"aggregate", "aggregate", R"({"collection":"c","pipeline":[{"$match":{}}]})",
       {R"([{"b":2,"a":1}])"},
       {R"({"cmd":"aggregate","collection":"c","pipeline":[{"$match":{}}]})"},
       R"({"returned":1,"rows":[{"a":1,"b":2}]})"},
      {"aggregate: pipeline unchecked", "aggregate", R"({"collection":"c","pipeline":null})",
       {R"({"not":"rows"})"}, {R"({"cmd":"aggregate","collection":"c","pipeline":null})"},
       R"({"returned":0,"rows":[]})"},
      {"aggregate: no pipeline", "aggregate", R"({"collection":"c"})", {}, {},
       "missing 'pipeline'", true},
      {"aggregate: no collection", "aggregate", R"({"pipeline":[]})", {}, {},
       "missing 'collection'", true},

      {"explain find", "explain",
       R"({"collection":"c","command":"find","query":{"a":1},"sort":{"b":1},"skip":2,"limit":10000,"pipeline":[1]})",
       {R"({"plan":"ixscan"})"},
       {R"({"cmd":"explain","inner":{"cmd":"find","collection":"c","limit":10000,"query":{"a":1},"skip":2,"sort":{"b":1}}})"},
       R"({"plan":"ixscan"})"},
      {"explain aggregate", "explain",
       R"({"collection":"c","command":"aggregate","pipeline":[],"query":{"a":1}})", {"{}"},
       {R"({"cmd":"explain","inner":{"cmd":"aggregate","collection":"c","pipeline":[]}})"},
       "{}"},
      {"explain aggregate without pipeline", "explain",
       R"({"collection":"c","command":"aggregate"})", {}, {}, "missing 'pipeline'", true},
      {"explain: capitalised", "explain", R"({"collection":"c","command":"Find"})", {}, {},
       "command must be find|count|aggregate, got 'Find'", true},
      {"explain: no command", "explain", R"({"collection":"c"})", {}, {}, "missing 'command'",
       true},
      {"explain: command not text", "explain", R"({"collection":"c","command":["find"]})", {},
       {}, "missing 'command'", true},
      {"explain: no collection", "explain", R"({"command":"Find"})", {}, {},
       "missing 'collection'", true},

      {"text_search defaults", "text_search", R"({"collection":"c","query":"fox"})",
       {R"([{"score":1.5}])"},
       {R"({"cmd":"text_search","collection":"c","limit":10,"query":"fox"})"},
       R"([{"score":1.5}])"},
      {"text_search limit 0, highlight", "text_search",
       R"({"collection":"c","query":"fox","limit":0,"highlight":true})", {"[]"},
       {R"({"cmd":"text_search","collection":"c","highlight":true,"limit":0,"query":"fox"})"},
       "[]"},
      {"text_search odd limit and flag", "text_search",
       R"({"collection":"c","query":"fox","limit":"20","highlight":"true"})", {"[]"},
       {R"({"cmd":"text_search","collection":"c","limit":10,"query":"fox"})"}, "[]"},
      {"text_search big limit", "text_search",
       R"({"collection":"c","query":"fox","limit":9999,"highlight":false})", {"[]"},
       {R"({"cmd":"text_search","collection":"c","limit":500,"query":"fox"})"}, "[]"},
      {"text_search: empty query", "text_search", R"({"collection":"c","query":""})", {}, {},
       "missing 'query'", true},
      {"text_search: filter as query", "text_search", R"({"collection":"c","query":{"a":1}})",
       {}, {}, "missing 'query'", true},
  });
}

TEST(Dispatch, SqlAndTimeSeriesTools) {
  // The refused keyword is reported upper-cased: 'delete from t' yields 'DELETE'.
  const std::string read_only_delete =
      "sql_query is read-only ('DELETE' refused); writes go through sql_execute, which requires "
      "TESVO_MCP_WRITES=1";
  // sql_query sends the SQL verbatim, surrounding spaces included, and copies 'params' unchecked.
  // It refuses writes and ';' between statements, while sql_execute passes multi-statement text
  // through. Non-string or empty SQL is missing. tsdb_query requires 'measurement' and 'field' and
  // copies the listed options (tags, start, end, interval, group_by, agg, p) without checking
  // their types, so "yesterday" and null go through. It drops unknown members such as 'extra' and
  // adds op "query" and engine "tsdb".
  run_cases({
      {"sql_query", "sql_query", R"({"sql":" select * from t where a = ? ","params":[1]})",
       {R"({"rows":[]})"},
       {R"({"cmd":"sql","engine":"sql","params":[1],"sql":" select * from t where a = ? "})"},
       R"({"rows":[]})"},
      {"sql_query params unchecked", "sql_query", R"({"sql":"SELECT 1","params":"p","db":"d"})",
       {"1"}, {R"({"cmd":"sql","db":"d","engine":"sql","params":"p","sql":"SELECT 1"})"}, "1"},
      {"sql_query write", "sql_query", R"({"sql":"delete from t"})", {}, {}, read_only_delete,
       true},
      {"sql_query two statements", "sql_query", R"({"sql":"SELECT 1; SELECT 2"})", {}, {},
       "sql_query takes a single statement (no ';' between statements)", true},
      {"sql_query no sql", "sql_query", R"({"sql":5})", {}, {}, "missing 'sql'", true},
      {"sql_query failing", "sql_query", R"({"sql":"SELECT 1"})", {"!SQL engine not enabled"},
       {R"({"cmd":"sql","engine":"sql","sql":"SELECT 1"})"}, "SQL engine not enabled", true},

      {"sql_execute", "sql_execute", R"({"sql":"DROP TABLE t; DROP TABLE u"})", {"{}"},
       {R"({"cmd":"sql","engine":"sql","sql":"DROP TABLE t; DROP TABLE u"})"}, "{}"},
      {"sql_execute params", "sql_execute", R"j({"sql":"INSERT INTO t VALUES (?)","params":[null]})j",
       {R"({"changed":1})"},
       {R"j({"cmd":"sql","engine":"sql","params":[null],"sql":"INSERT INTO t VALUES (?)"})j"},
       R"({"changed":1})"},
      {"sql_execute no sql", "sql_execute", R"({"sql":""})", {}, {}, "missing 'sql'", true},

      {"tsdb_query minimal", "tsdb_query", R"({"measurement":"cpu","field":"v"})", {"[]"},
       {R"({"cmd":"tsdb","engine":"tsdb","field":"v","measurement":"cpu","op":"query"})"}, "[]"},
      {"tsdb_query options", "tsdb_query",
       R"({"measurement":"cpu","field":"v","tags":{"host":"a"},"start":"yesterday","end":2,"interval":null,"group_by":["host"],"agg":"percentile","p":99.5,"extra":1,"db":"d"})",
       {R"({"series":[]})"},
       {R"({"agg":"percentile","cmd":"tsdb","db":"d","end":2,"engine":"tsdb","field":"v","group_by":["host"],"interval":null,"measurement":"cpu","op":"query","p":99.5,"start":"yesterday","tags":{"host":"a"}})"},
       R"({"series":[]})"},
      {"tsdb_query no field", "tsdb_query", R"({"measurement":"cpu"})", {}, {},
       "missing 'field'", true},
      {"tsdb_query no measurement", "tsdb_query", R"({"field":"v"})", {}, {},
       "missing 'measurement'", true},
  });
}

TEST(Dispatch, WriteTools) {
  // Empty objects, arrays, strings and null all get this refusal. Only an absent 'query' is
  // reported as missing.
  const char* refused = "'query' must be a non-empty filter; deleting all documents is refused";
  // insert needs exactly one of 'doc' and 'docs'. 'doc' sends an insert, and 'docs' sends an
  // insert_many. The values are copied unchecked, so null and 7 go through. update needs both
  // 'query' and 'update' but copies them even when null; with both absent, 'query' is reported
  // first. delete checks 'collection' before 'query', and only an object filter with at least one
  // member reaches the backend.
  run_cases({
      {"insert doc", "insert", R"({"collection":"c","doc":{"a":1}})", {R"({"inserted":1})"},
       {R"({"cmd":"insert","collection":"c","doc":{"a":1}})"}, R"({"inserted":1})"},
      {"insert null doc", "insert", R"({"collection":"c","doc":null})", {"{}"},
       {R"({"cmd":"insert","collection":"c","doc":null})"}, "{}"},
      {"insert docs", "insert", R"({"collection":"c","docs":[]})", {"{}"},
       {R"({"cmd":"insert_many","collection":"c","docs":[]})"}, "{}"},
      {"insert docs unchecked", "insert", R"({"collection":"c","docs":7,"db":"d"})", {"{}"},
       {R"({"cmd":"insert_many","collection":"c","db":"d","docs":7})"}, "{}"},
      {"insert both", "insert", R"({"collection":"c","doc":{},"docs":[]})", {}, {},
       "pass exactly one of 'doc' or 'docs'", true},
      {"insert neither", "insert", R"({"collection":"c"})", {}, {},
       "pass exactly one of 'doc' or 'docs'", true},
      {"insert no collection", "insert", R"({"doc":{}})", {}, {}, "missing 'collection'", true},
      {"insert failing", "insert", R"({"collection":"c","doc":{}})", {"!duplicate key"},
       {R"({"cmd":"insert","collection":"c","doc":{}})"}, "duplicate key", true},

      {"update", "update", R"({"collection":"c","query":{},"update":{"$set":{"a":1}}})",
       {R"({"matched":3})"},
       {R"({"cmd":"update","collection":"c","query":{},"update":{"$set":{"a":1}}})"},
       R"({"matched":3})"},
      {"update null values", "update", R"({"collection":"c","query":null,"update":null})",
       {"{}"}, {R"({"cmd":"update","collection":"c","query":null,"update":null})"}, "{}"},
      {"update no query first", "update", R"({"collection":"c"})", {}, {}, "missing 'query'",
       true},
      {"update no update", "update", R"({"collection":"c","query":{}})", {}, {},
       "missing 'update'", true},

      {"delete", "delete", R"({"collection":"c","query":{"a":{}}})", {R"({"deleted":2})"},
       {R"({"cmd":"delete","collection":"c","query":{"a":{}}})"}, R"({"deleted":2})"},
      {"delete empty filter", "delete", R"({"collection":"c","query":{}})", {}, {}, refused, true},
      {"delete array filter", "delete", R"({"collection":"c","query":[]})", {}, {}, refused,
       true},
      {"delete text filter", "delete", R"({"collection":"c","query":"a"})", {}, {}, refused,
       true},
      {"delete null filter", "delete", R"({"collection":"c","query":null})", {}, {}, refused,
       true},
      {"delete no filter", "delete", R"({"collection":"c"})", {}, {}, "missing 'query'", true},
      {"delete nothing", "delete", R"({})", {}, {}, "missing 'collection'", true},
  });
}

}  // namespace
}  // namespace tesvo::mcp
