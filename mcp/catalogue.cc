#include "mcp/catalogue.h"

#include <array>
#include <initializer_list>
#include <string>

#include "mcp/limits.h"

namespace tesvo::mcp {
namespace {

constexpr std::array<std::string_view, 12> kReadTools = {
    "list_databases", "list_collections", "list_tables",
    "describe_table", "list_indexes",     "find",
    "count",          "aggregate",        "explain",
    "sql_query",      "tsdb_query",       "text_search"};
constexpr std::array<std::string_view, 4> kWriteTools = {"insert", "update", "delete",
                                                         "sql_execute"};

enum class Hint { kRead, kInsert, kDestructive };

// One property schema: a type, and a description only where the host benefits from one.
Json prop(const char* type, std::string description = {}) {
  Json p = {{"type", type}};
  if (!description.empty()) p["description"] = std::move(description);
  return p;
}

Json db_prop() {
  return prop("string", "Target database (optional; defaults to the session/default database)");
}

struct Property {
  const char* name;
  Json schema;
};

Json tool(const char* name, std::string description, std::initializer_list<Property> properties,
          std::initializer_list<const char*> required, Hint hint) {
  Json props = Json::object();
  for (const Property& p : properties) props[p.name] = p.schema;
  Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  // A tool with nothing required carries no `required` member at all.
  if (required.size() > 0) {
    Json names = Json::array();
    for (const char* r : required) names.push_back(r);
    schema["required"] = std::move(names);
  }
  return {
      {"name", name},
      {"description", std::move(description)},
      {"inputSchema", std::move(schema)},
      {"annotations",
       {{"readOnlyHint", hint == Hint::kRead}, {"destructiveHint", hint == Hint::kDestructive}}},
  };
}

std::string num(std::uint64_t n) { return std::to_string(n); }

void add_read_tools(Json& tools) {
  const std::string cap = num(kPageCap);
  const std::string def = num(kFindDefaultLimit);
  tools.push_back(
      tool("list_databases", "List the databases on this Tesvo server.", {}, {}, Hint::kRead));
  tools.push_back(tool("list_collections",
                       "List document collections (with document counts when few enough to "
                       "count cheaply).",
                       {{"db", db_prop()}}, {}, Hint::kRead));
  tools.push_back(tool("list_tables",
                       "List SQL tables (SQL engine; errors if the SQL engine is not enabled).",
                       {{"db", db_prop()}}, {}, Hint::kRead));
  tools.push_back(tool("describe_table", "Describe a SQL table's columns and types.",
                       {{"table", prop("string")}, {"db", db_prop()}}, {"table"}, Hint::kRead));
  // The one-of rule between collection and table is the tool's to enforce, so neither is
  // required here.
  tools.push_back(
      tool("list_indexes",
           "List indexes on a document collection OR a SQL table (pass exactly one "
           "of 'collection' / 'table').",
           {{"collection", prop("string")}, {"table", prop("string")}, {"db", db_prop()}}, {},
           Hint::kRead));
  tools.push_back(tool(
      "find",
      "Query a document collection with a MongoDB-style filter. Returns at most " + cap +
          " documents (default " + def + "); a trimmed result says so and reports the true total.",
      {{"collection", prop("string")},
       {"query", prop("object", "Filter, e.g. {\"age\": {\"$gt\": 30}} (default: all)")},
       {"sort", prop("object", "e.g. {\"created\": -1} (1 asc, -1 desc)")},
       {"skip", prop("integer")},
       {"limit", prop("integer", "Max documents (default " + def + ", cap " + cap + ")")},
       {"db", db_prop()}},
      {"collection"}, Hint::kRead));
  tools.push_back(
      tool("count",
           "Count documents matching a filter (index-only when possible \u2014 cheap "
           "even on large collections).",
           {{"collection", prop("string")}, {"query", prop("object")}, {"db", db_prop()}},
           {"collection"}, Hint::kRead));
  tools.push_back(tool(
      "aggregate",
      "Run an aggregation pipeline ($match, $group, $sort, $lookup, $unwind, $facet, window "
      "functions, \u2026). Output rows are capped at " +
          cap + ", stated when trimmed.",
      {{"collection", prop("string")},
       {"pipeline",
        prop("array", "Aggregation stages, e.g. [{\"$match\": \u2026}, {\"$group\": \u2026}]")},
       {"db", db_prop()}},
      {"collection", "pipeline"}, Hint::kRead));
  Json command = prop("string");
  command["enum"] = {"find", "count", "aggregate"};
  tools.push_back(tool("explain",
                       "Explain a find/count/aggregate: the query plan (strategy, index used, "
                       "examined/returned, post-filter operators) plus real run timing. Use it "
                       "to diagnose slow queries before reaching for an index.",
                       {{"collection", prop("string")},
                        {"command", std::move(command)},
                        {"query", prop("object")},
                        {"pipeline", prop("array")},
                        {"sort", prop("object")},
                        {"skip", prop("integer")},
                        {"limit", prop("integer")},
                        {"db", db_prop()}},
                       {"collection", "command"}, Hint::kRead));
  tools.push_back(tool("sql_query",
                       "Run a read-only SQL statement (SELECT / SHOW / DESCRIBE / EXPLAIN / WITH "
                       "/ VALUES) against the SQL engine. Bind values with ? placeholders and "
                       "'params'.",
                       {{"sql", prop("string")},
                        {"params", prop("array", "Binds ? / $N placeholders left-to-right")},
                        {"db", db_prop()}},
                       {"sql"}, Hint::kRead));
  Json group_by = prop("array");
  group_by["items"] = prop("string");
  tools.push_back(tool("tsdb_query",
                       "Query the time-series engine: a measurement's field over [start,end) ms, "
                       "optionally downsampled (interval ms + agg: "
                       "mean/sum/min/max/count/first/last/rate/percentile) and grouped by tags.",
                       {{"measurement", prop("string")},
                        {"field", prop("string")},
                        {"tags", prop("object", "Tag equality filters, e.g. {\"host\": \"a\"}")},
                        {"start", prop("integer", "Epoch ms, inclusive")},
                        {"end", prop("integer", "Epoch ms, exclusive")},
                        {"interval", prop("integer", "Downsample bucket width in ms")},
                        {"group_by", std::move(group_by)},
                        {"agg", prop("string")},
                        {"p", prop("number", "Percentile (with agg: \"percentile\")")},
                        {"db", db_prop()}},
                       {"measurement", "field"}, Hint::kRead));
  tools.push_back(
      tool("text_search",
           "BM25 full-text search over a collection's text index. Errors (rather "
           "than returning empty) if the collection has no text index.",
           {{"collection", prop("string")},
            {"query", prop("string")},
            {"limit", prop("integer", "Max results (default " + num(kTextSearchDefaultLimit) +
                                          ", cap " + cap + ")")},
            {"highlight", prop("boolean", "Include <mark> snippets")},
            {"db", db_prop()}},
           {"collection", "query"}, Hint::kRead));
}

void add_write_tools(Json& tools) {
  tools.push_back(tool("insert",
                       "Insert one document ('doc') or many ('docs') into a collection "
                       "(auto-created on first insert).",
                       {{"collection", prop("string")},
                        {"doc", prop("object")},
                        {"docs", prop("array")},
                        {"db", db_prop()}},
                       {"collection"}, Hint::kInsert));
  tools.push_back(tool("update",
                       "Update documents matching 'query' with update operators ($set, $inc, "
                       "$push, \u2026).",
                       {{"collection", prop("string")},
                        {"query", prop("object")},
                        {"update", prop("object")},
                        {"db", db_prop()}},
                       {"collection", "query", "update"}, Hint::kDestructive));
  tools.push_back(
      tool("delete",
           "Delete documents matching 'query'. The query must be non-empty \u2014 "
           "deleting a whole collection is not a tool call away.",
           {{"collection", prop("string")}, {"query", prop("object")}, {"db", db_prop()}},
           {"collection", "query"}, Hint::kDestructive));
  tools.push_back(tool("sql_execute",
                       "Run a SQL statement that writes (INSERT / UPDATE / DELETE / DDL). Bind "
                       "values with ? placeholders and 'params'.",
                       {{"sql", prop("string")}, {"params", prop("array")}, {"db", db_prop()}},
                       {"sql"}, Hint::kDestructive));
}

// Pipelines and document lists hold objects; SQL parameters may be of any type.
void add_missing_items(Json& tools) {
  for (Json& entry : tools) {
    for (auto& [name, property] : entry["inputSchema"]["properties"].items()) {
      if (property["type"] != "array" || property.contains("items")) continue;
      property["items"] = name == "params" ? Json::object() : Json{{"type", "object"}};
    }
  }
}

}  // namespace

Json list_tools(bool writes, bool host_compat) {
  Json tools = Json::array();
  add_read_tools(tools);
  if (writes) add_write_tools(tools);
  if (host_compat) add_missing_items(tools);
  return tools;
}

bool is_tool_offered(std::string_view name, bool writes) {
  for (std::string_view t : kReadTools) {
    if (t == name) return true;
  }
  if (!writes) return false;
  for (std::string_view t : kWriteTools) {
    if (t == name) return true;
  }
  return false;
}

}  // namespace tesvo::mcp
