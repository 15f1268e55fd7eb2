/*
 * Checks the tool catalogue against a hand-written copy. expected_catalogue lists each entry's
 * name, description, property text, required list and hints, and expected_entry turns one into the
 * JSON object that list_tools must produce. The tests compare dumped text, so key order and
 * escapes count as well as content. Order matters too: with writes off list_tools must return
 * exactly the first twelve entries, and with writes on all sixteen, so the four writing tools stay
 * last. Other cases check the items that host compatibility adds to arrays, one entry's exact wire
 * bytes, and how offered_tool matches names and gates write tools.
 */
#include "mcp/catalogue.h"
#include "mcp/tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesvo::mcp {
namespace {

// The db property that every tool except list_databases shares; with_db pastes it wherever an
// entry writes DB, so each entry spells it only once.
constexpr const char* kDb =
    R"j({"description":"Target database (optional; defaults to the session/default database)","type":"string"})j";

// The catalogue as the host must see it, written out independently of the code that builds it.
// `props` uses DB for the shared db property; `required` is empty when the member is absent.
struct Entry {
  const char* name;
  const char* description;
  // A JSON object text with DB placeholders. It is not valid JSON until with_db has replaced them.
  std::string props;
  // A JSON array text, or "" when the schema should have no required member at all.
  const char* required;
  // read_only and destructive become readOnlyHint and destructiveHint in the annotations.
  bool read_only;
  bool destructive;
};

// After each replacement the search starts again from the front. That ends only because kDb itself
// contains no "DB"; a property text holding those letters anywhere would also be rewritten.
std::string with_db(std::string props) {
  const std::string key = "DB";
  for (std::size_t at = props.find(key); at != std::string::npos; at = props.find(key)) {
    props.replace(at, key.size(), kDb);
  }
  return props;
}

// Built once, in published order. The first twelve entries are read-only. Of the four writers,
// update, delete and sql_execute are destructive and insert is not.
const std::vector<Entry>& expected_catalogue() {
  static const std::vector<Entry> entries = {
      {"list_databases", "List the databases on this Tesvo server.", "{}", "", true, false},
      {"list_collections",
       "List document collections (with document counts when few enough to count cheaply).",
       R"j({"db":DB})j", "", true, false},
      {"list_tables", "List SQL tables (SQL engine; errors if the SQL engine is not enabled).",
       R"j({"db":DB})j", "", true, false},
      {"describe_table", "Describe a SQL table's columns and types.",
       R"j({"table":{"type":"string"},"db":DB})j", R"j(["table"])j", true, false},
      {"list_indexes",
       "List indexes on a document collection OR a SQL table (pass exactly one of 'collection' / "
       "'table').",
       R"j({"collection":{"type":"string"},"table":{"type":"string"},"db":DB})j", "", true, false},
      {"find",
       "Query a document collection with a MongoDB-style filter. Returns at most 500 documents "
       "(default 50); a trimmed result says so and reports the true total.",
       R"j({"collection":{"type":"string"},
           "query":{"type":"object","description":"Filter, e.g. {\"age\": {\"$gt\": 30}} (default: all)"},
           "sort":{"type":"object","description":"e.g. {\"created\": -1} (1 asc, -1 desc)"},
           "skip":{"type":"integer"},
           "limit":{"type":"integer","description":"Max documents (default 50, cap 500)"},
           "db":DB})j",
       R"j(["collection"])j", true, false},
      {"count",
       "Count documents matching a filter (index-only when possible — cheap even on large "
       "collections).",
       R"j({"collection":{"type":"string"},"query":{"type":"object"},"db":DB})j",
       R"j(["collection"])j", true, false},
      {"aggregate",
       "Run an aggregation pipeline ($match, $group, $sort, $lookup, $unwind, $facet, window "
       "functions, …). Output rows are capped at 500, stated when trimmed.",
       R"j({"collection":{"type":"string"},
           "pipeline":{"type":"array","description":"Aggregation stages, e.g. [{\"$match\": …}, {\"$group\": …}]"},
           "db":DB})j",
       R"j(["collection","pipeline"])j", true, false},
      {"explain",
       "Explain a find/count/aggregate: the query plan (strategy, index used, examined/returned, "
       "post-filter operators) plus real run timing. Use it to diagnose slow queries before "
       "reaching for an index.",
       R"j({"collection":{"type":"string"},
           "command":{"type":"string","enum":["find","count","aggregate"]},
           "query":{"type":"object"},"pipeline":{"type":"array"},"sort":{"type":"object"},
           "skip":{"type":"integer"},"limit":{"type":"integer"},"db":DB})j",
       R"j(["collection","command"])j", true, false},
      {"sql_query",
       "Run a read-only SQL statement (SELECT / SHOW / DESCRIBE / EXPLAIN / WITH / VALUES) "
       "against the SQL engine. Bind values with ? placeholders and 'params'.",
       R"j({"sql":{"type":"string"},
           "params":{"type":"array","description":"Binds ? / $N placeholders left-to-right"},
           "db":DB})j",
       R"j(["sql"])j", true, false},
      {"tsdb_query",
       "Query the time-series engine: a measurement's field over [start,end) ms, optionally "
       "downsampled (interval ms + agg: mean/sum/min/max/count/first/last/rate/percentile) and "
       "grouped by tags.",
       R"j({"measurement":{"type":"string"},"field":{"type":"string"},
           "tags":{"type":"object","description":"Tag equality filters, e.g. {\"host\": \"a\"}"},
           "start":{"type":"integer","description":"Epoch ms, inclusive"},
           "end":{"type":"integer","description":"Epoch ms, exclusive"},
           "interval":{"type":"integer","description":"Downsample bucket width in ms"},
           "group_by":{"type":"array","items":{"type":"string"}},
           "agg":{"type":"string"},
           "p":{"type":"number","description":"Percentile (with agg: \"percentile\")"},
           "db":DB})j",
       R"j(["measurement","field"])j", true, false},
      {"text_search",
       "BM25 full-text search over a collection's text index. Errors (rather than returning "
       "empty) if the collection has no text index.",
       R"j({"collection":{"type":"string"},"query":{"type":"string"},
           "limit":{"type":"integer","description":"Max results (default 10, cap 500)"},
           "highlight":{"type":"boolean","description":"Include <mark> snippets"},
           "db":DB})j",
       R"j(["collection","query"])j", true, false},
      {"insert",
       "Insert one document ('doc') or many ('docs') into a collection (auto-created on first "
       "insert).",
       R"j({"collection":{"type":"string"},"doc":{"type":"object"},"docs":{"type":"array"},"db":DB})j",
       R"j(["collection"])j", false, false},
      {"update", "Update documents matching 'query' with update operators ($set, $inc, $push, …).",
       R"j({"collection":{"type":"string"},"query":{"type":"object"},"update":{"type":"object"},"db":DB})j",
       R"j(["collection","query","update"])j", false, true},
      {"delete",
       "Delete documents matching 'query'. The query must be non-empty — deleting a whole "
       "collection is not a tool call away.",
       R"j({"collection":{"type":"string"},"query":{"type":"object"},"db":DB})j",
       R"j(["collection","query"])j", false, true},
      {"sql_execute",
       "Run a SQL statement that writes (INSERT / UPDATE / DELETE / DDL). Bind values with ? "
       "placeholders and 'params'.",
       R"j({"sql":{"type":"string"},"params":{"type":"array"},"db":DB})j", R"j(["sql"])j", false,
       true},
  };
  return entries;
}

// Wraps the properties in an object schema and adds required only when the entry gives one. Keys
// are then ordered by the serializer, not by the order of insertion here.
Json expected_entry(const Entry& e) {
  Json schema = {{"type", "object"}, {"properties", Json::parse(with_db(e.props))}};
  // Tests for the empty string, which is how an entry says it has no required list.
  if (*e.required != '\0') schema["required"] = Json::parse(e.required);
  return {{"name", e.name},
          {"description", e.description},
          {"inputSchema", std::move(schema)},
          {"annotations", {{"readOnlyHint", e.read_only}, {"destructiveHint", e.destructive}}}};
}

// Covers both write settings against the same expected list, relying on the write tools coming
// last.
TEST(Catalogue, EntriesExactlyAsPublished) {
  for (bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "writes on" : "writes off");
    const Json tools = list_tools(writes);
    ASSERT_TRUE(tools.is_array());
    // Writes off must cut the list to the first twelve entries; writes on must give all sixteen.
    const std::size_t want = writes ? 16 : 12;
    ASSERT_EQ(tools.size(), want);
    for (std::size_t i = 0; i < want; ++i) {
      const Entry& e = expected_catalogue()[i];
      SCOPED_TRACE(e.name);
      // Comparing dumped text makes a mismatch print both whole entries and also checks
      // serialization, not just equal values.
      EXPECT_EQ(dump_json(tools[i]), dump_json(expected_entry(e)));
    }
  }
}

// With host compatibility every array property names its items; nothing else changes, and the
// default list stays exactly as published.
TEST(Catalogue, HostCompatAddsItemsToArrays) {
  struct Added {
    const char* tool;
    const char* property;
    const char* items;
  };
  // These five array properties have no items in the default list. params gets {}, an items schema
  // that sets no constraint.
  const Added added[] = {
      {"aggregate", "pipeline", R"({"type":"object"})"},
      {"explain", "pipeline", R"({"type":"object"})"},
      {"sql_query", "params", "{}"},
      {"insert", "docs", R"({"type":"object"})"},
      {"sql_execute", "params", "{}"},
  };
  // With writes off only the aggregate, explain and sql_query additions fall within the twelve
  // entries checked.
  for (bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "writes on" : "writes off");
    const Json tools = list_tools(writes, true);
    ASSERT_EQ(tools.size(), writes ? 16u : 12u);
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const Entry& e = expected_catalogue()[i];
      SCOPED_TRACE(e.name);
      Json want = expected_entry(e);
      for (const Added& a : added) {
        if (std::string(a.tool) == e.name) {
          // The expected entry starts from the default one and gains only the items member, so any
          // other difference fails.
          want["inputSchema"]["properties"][a.property]["items"] = Json::parse(a.items);
        }
      }
      EXPECT_EQ(dump_json(tools[i]), dump_json(want));
    }
    // Passing false explicitly must match the one-argument call exactly, so compatibility is off
    // by default.
    EXPECT_EQ(dump_json(list_tools(writes, false)), dump_json(list_tools(writes)));
  }
  // group_by already had its items and keeps them.
  EXPECT_EQ(dump_json(list_tools(false, true)[10]["inputSchema"]["properties"]["group_by"]),
            R"({"items":{"type":"string"},"type":"array"})");
}

// The wire form of one entry, byte for byte: key order, escapes and the em dash as UTF-8.
TEST(Catalogue, CountEntryOnTheWire) {
  // Index 6 is count in catalogue order.
  const Json tools = list_tools(false);
  ASSERT_GT(tools.size(), 6u);
  EXPECT_EQ(
      dump_json(tools[6]),
      R"j({"annotations":{"destructiveHint":false,"readOnlyHint":true},"description":"Count documents matching a filter (index-only when possible — cheap even on large collections).","inputSchema":{"properties":{"collection":{"type":"string"},"db":{"description":"Target database (optional; defaults to the session/default database)","type":"string"},"query":{"type":"object"}},"required":["collection"],"type":"object"},"name":"count"})j");
}

// Lookup must be exact: case-sensitive, untrimmed and never by prefix. Write tools exist only with
// writes on, and protocol method names such as tools/list are not tools.
TEST(Catalogue, ToolOffered) {
  struct Case {
    const char* name;
    bool writes_off;
    bool writes_on;
  } cases[] = {
      {"find", true, true},         {"Find", false, false},      {"find ", false, false},
      {" find", false, false},      {"fin", false, false},       {"", false, false},
      {"sql_execute", false, true}, {"insert", false, true},     {"delete", false, true},
      {"update", false, true},      {"text_search", true, true}, {"list_databases", true, true},
      {"tools/list", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offered_tool(c.name, false) != nullptr, c.writes_off);
    EXPECT_EQ(offered_tool(c.name, true) != nullptr, c.writes_on);
  }
  // A name with an embedded NUL is not the tool of the same prefix.
  EXPECT_EQ(offered_tool(std::string_view("find\0", 5), true), nullptr);
}

}  // namespace
}  // namespace tesvo::mcp
