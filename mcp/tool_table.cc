/*
 * Builds the one catalogue of tools that the MCP layer offers. Each record pairs a name, a
 * host-facing description, a JSON input schema, an access kind and the function that runs the
 * tool; tools whose results carry a list also say where the result budget may cut it. build_table
 * assembles the records in catalogue order, read tools first and write tools after. tool_table
 * keeps that vector in a function-local static, so every caller shares one instance. offered_tool
 * looks a name up in it and hides write tools while writes are off.
 */
#include <initializer_list>
#include <string>
#include <utility>

#include "mcp/limits.h"
#include "mcp/tools.h"

namespace tesvo::mcp {

// Each tool's own function, defined beside its family (tools_read, tools_sql, tools_write).
ToolOutcome list_databases_tool(const RequestContext& context, const Json& arguments);
ToolOutcome list_collections_tool(const RequestContext& context, const Json& arguments);
ToolOutcome list_tables_tool(const RequestContext& context, const Json& arguments);
ToolOutcome describe_table_tool(const RequestContext& context, const Json& arguments);
ToolOutcome list_indexes_tool(const RequestContext& context, const Json& arguments);
ToolOutcome find_tool(const RequestContext& context, const Json& arguments);
ToolOutcome count_tool(const RequestContext& context, const Json& arguments);
ToolOutcome aggregate_tool(const RequestContext& context, const Json& arguments);
ToolOutcome explain_tool(const RequestContext& context, const Json& arguments);
ToolOutcome text_search_tool(const RequestContext& context, const Json& arguments);
ToolOutcome sql_query_tool(const RequestContext& context, const Json& arguments);
ToolOutcome sql_execute_tool(const RequestContext& context, const Json& arguments);
ToolOutcome tsdb_query_tool(const RequestContext& context, const Json& arguments);
ToolOutcome insert_tool(const RequestContext& context, const Json& arguments);
ToolOutcome update_tool(const RequestContext& context, const Json& arguments);
ToolOutcome delete_tool(const RequestContext& context, const Json& arguments);

namespace {

// One property schema: a type, and a description only where the host benefits from one.
Json prop(const char* type, std::string description = {}) {
  // The description is moved in only when it is non-empty, so prop("integer") yields just
  // {"type":"integer"}. An empty string can never reach the host as a description.
  Json p = {{"type", type}};
  if (!description.empty()) p["description"] = std::move(description);
  return p;
}

// Every tool's `db` property shares this one schema, and no tool lists `db` as required. Leaving
// it out hands the choice to the database rule that send_command applies.
Json db_prop() {
  return prop("string", "Target database (optional; defaults to the session/default database)");
}

// A name and its schema, used only as initializer_list elements for input_schema. The name is a
// raw pointer, so it must outlive the call, which the string literals used here do.
struct Property {
  const char* name;
  Json schema;
};

// Builds a JSON Schema object. For example, input_schema({{"table", prop("string")}}, {"table"})
// gives {"type":"object","properties":{"table":{"type":"string"}},"required":["table"]}.
Json input_schema(std::initializer_list<Property> properties,
                  std::initializer_list<const char*> required) {
  Json props = Json::object();
  // initializer_list elements are const, so each schema is copied into props. A repeated name
  // would keep only the last schema.
  for (const Property& p : properties) props[p.name] = p.schema;
  Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  // A tool with nothing required carries no `required` member at all.
  if (required.size() > 0) {
    Json names = Json::array();
    for (const char* r : required) names.push_back(r);
    schema["required"] = std::move(names);
  }
  return schema;
}

// Decimal text of a limit, spliced into descriptions so the numbers the host reads always follow
// kPageCap and the default limits.
std::string num(std::uint64_t n) { return std::to_string(n); }

// Shared by sql_query and sql_execute. The list is looked for under `rows`, or is the reply itself
// when that is an array, and with no total of its own the page's size stands as the total.
constexpr ResultList kSqlRows{{"rows"}, true, true, "narrow the query or page with LIMIT/OFFSET"};

// cap and def are computed once, so find's description and its limit schema quote the same
// numbers. command and group_by need members that prop cannot express (enum, items), so they are
// built here and moved into the one tool that uses each.
std::vector<Tool> build_table() {
  const std::string cap = num(kPageCap);
  const std::string def = num(kFindDefaultLimit);
  Json command = prop("string");
  // The enum only advises the host; explain_tool checks the value again and refuses anything other
  // than these three.
  command["enum"] = {"find", "count", "aggregate"};
  Json group_by = prop("array");
  group_by["items"] = prop("string");

  // Push order is the order tool_table returns: the read tools through text_search, then insert,
  // update, delete and sql_execute.
  std::vector<Tool> tools;
  // No properties and nothing required: list_databases_tool ignores its arguments, `db` included.
  tools.push_back({"list_databases", "List the databases on this Tesvo server.",
                   input_schema({}, {}), ToolAccess::kRead, list_databases_tool});
  tools.push_back({"list_collections",
                   "List document collections (with document counts when few enough to count "
                   "cheaply).",
                   input_schema({{"db", db_prop()}}, {}), ToolAccess::kRead,
                   list_collections_tool});
  tools.push_back({"list_tables",
                   "List SQL tables (SQL engine; errors if the SQL engine is not enabled).",
                   input_schema({{"db", db_prop()}}, {}), ToolAccess::kRead, list_tables_tool});
  tools.push_back({"describe_table", "Describe a SQL table's columns and types.",
                   input_schema({{"table", prop("string")}, {"db", db_prop()}}, {"table"}),
                   ToolAccess::kRead, describe_table_tool});
  // The one-of rule between collection and table is the tool's to enforce, so neither is
  // required here.
  tools.push_back(
      {"list_indexes",
       "List indexes on a document collection OR a SQL table (pass exactly one of 'collection' / "
       "'table').",
       input_schema({{"collection", prop("string")}, {"table", prop("string")}, {"db", db_prop()}},
                    {}),
       ToolAccess::kRead, list_indexes_tool});
  // find_tool wraps its documents in an object, so bare_array is false. listed_is_total is false
  // because find reports its own total from a count over the whole filter.
  tools.push_back(
      {"find",
       "Query a document collection with a MongoDB-style filter. Returns at most " + cap +
           " documents (default " + def + "); a trimmed result says so and reports the true total.",
       input_schema(
           {{"collection", prop("string")},
            {"query", prop("object", "Filter, e.g. {\"age\": {\"$gt\": 30}} (default: all)")},
            {"sort", prop("object", "e.g. {\"created\": -1} (1 asc, -1 desc)")},
            {"skip", prop("integer")},
            {"limit", prop("integer", "Max documents (default " + def + ", cap " + cap + ")")},
            {"db", db_prop()}},
           {"collection"}),
       ToolAccess::kRead, find_tool,
       ResultList{{"documents"}, false, false, "narrow the query or page with 'limit'/'skip'"}});
  // No result_list is given, so the default ResultList's empty members leave nothing for the
  // budget to cut.
  tools.push_back(
      {"count",
       "Count documents matching a filter (index-only when possible \u2014 cheap even "
       "on large collections).",
       input_schema({{"collection", prop("string")}, {"query", prop("object")}, {"db", db_prop()}},
                    {"collection"}),
       ToolAccess::kRead, count_tool});
  // aggregate_tool returns an object holding `rows`, so bare_array is false. When it did not trim,
  // those rows are every result, which is why their count may stand as the total.
  tools.push_back(
      {"aggregate",
       "Run an aggregation pipeline ($match, $group, $sort, $lookup, $unwind, $facet, window "
       "functions, \u2026). Output rows are capped at " +
           cap + ", stated when trimmed.",
       input_schema(
           {{"collection", prop("string")},
            {"pipeline",
             prop("array",
                  "Aggregation stages, e.g. [{\"$match\": \u2026}, {\"$group\": \u2026}]")},
            {"db", db_prop()}},
           {"collection", "pipeline"}),
       ToolAccess::kRead, aggregate_tool,
       ResultList{
           {"rows"}, false, true, "narrow the query or add a $limit / tighter $match stage"}});
  // Only collection and command are required. Whether query, sort, skip and limit matter, or
  // pipeline does, depends on the command, which explain_tool decides.
  tools.push_back({"explain",
                   "Explain a find/count/aggregate: the query plan (strategy, index used, "
                   "examined/returned, post-filter operators) plus real run timing. Use it to "
                   "diagnose slow queries before reaching for an index.",
                   input_schema({{"collection", prop("string")},
                                 {"command", std::move(command)},
                                 {"query", prop("object")},
                                 {"pipeline", prop("array")},
                                 {"sort", prop("object")},
                                 {"skip", prop("integer")},
                                 {"limit", prop("integer")},
                                 {"db", db_prop()}},
                                {"collection", "command"}),
                   ToolAccess::kRead, explain_tool});
  // Marked kRead, so it stays offered with writes off. What keeps it from writing is
  // check_read_only, run inside sql_query_tool before anything is sent.
  tools.push_back(
      {"sql_query",
       "Run a read-only SQL statement (SELECT / SHOW / DESCRIBE / EXPLAIN / WITH / "
       "VALUES) against the SQL engine. Bind values with ? placeholders and 'params'.",
       input_schema({{"sql", prop("string")},
                     {"params", prop("array", "Binds ? / $N placeholders left-to-right")},
                     {"db", db_prop()}},
                    {"sql"}),
       ToolAccess::kRead, sql_query_tool, kSqlRows});
  // The budget tries `series`, then `points`, then `rows`, and also treats a reply that is itself
  // an array as the list.
  tools.push_back(
      {"tsdb_query",
       "Query the time-series engine: a measurement's field over [start,end) ms, optionally "
       "downsampled (interval ms + agg: mean/sum/min/max/count/first/last/rate/percentile) and "
       "grouped by tags.",
       input_schema({{"measurement", prop("string")},
                     {"field", prop("string")},
                     {"tags", prop("object", "Tag equality filters, e.g. {\"host\": \"a\"}")},
                     {"start", prop("integer", "Epoch ms, inclusive")},
                     {"end", prop("integer", "Epoch ms, exclusive")},
                     {"interval", prop("integer", "Downsample bucket width in ms")},
                     {"group_by", std::move(group_by)},
                     {"agg", prop("string")},
                     {"p", prop("number", "Percentile (with agg: \"percentile\")")},
                     {"db", db_prop()}},
                    {"measurement", "field"}),
       ToolAccess::kRead, tsdb_query_tool,
       ResultList{{"series", "points", "rows"},
                  true,
                  true,
                  "narrow the time range or the tags, or raise 'interval'"}});
  // Its default limit comes from kTextSearchDefaultLimit, separate from find's default, while the
  // cap is the same kPageCap.
  tools.push_back(
      {"text_search",
       "BM25 full-text search over a collection's text index. Errors (rather than returning "
       "empty) if the collection has no text index.",
       input_schema(
           {{"collection", prop("string")},
            {"query", prop("string")},
            {"limit", prop("integer", "Max results (default " + num(kTextSearchDefaultLimit) +
                                          ", cap " + cap + ")")},
            {"highlight", prop("boolean", "Include <mark> snippets")},
            {"db", db_prop()}},
           {"collection", "query"}),
       ToolAccess::kRead, text_search_tool,
       ResultList{{"results", "hits", "rows"}, true, true, "narrow the query or lower 'limit'"}});

  // kInsert makes writes() true, so insert is hidden with writes off. Neither doc nor docs is
  // required here because insert_tool demands exactly one of them.
  tools.push_back({"insert",
                   "Insert one document ('doc') or many ('docs') into a collection (auto-created "
                   "on first insert).",
                   input_schema({{"collection", prop("string")},
                                 {"doc", prop("object")},
                                 {"docs", prop("array")},
                                 {"db", db_prop()}},
                                {"collection"}),
                   ToolAccess::kInsert, insert_tool});
  // kDestructive: update changes existing documents, unlike insert, which only adds them.
  tools.push_back({"update",
                   "Update documents matching 'query' with update operators ($set, $inc, $push, "
                   "\u2026).",
                   input_schema({{"collection", prop("string")},
                                 {"query", prop("object")},
                                 {"update", prop("object")},
                                 {"db", db_prop()}},
                                {"collection", "query", "update"}),
                   ToolAccess::kDestructive, update_tool});
  // The schema requires `query`, but only delete_tool enforces that the query is a non-empty
  // object.
  tools.push_back(
      {"delete",
       "Delete documents matching 'query'. The query must be non-empty \u2014 deleting "
       "a whole collection is not a tool call away.",
       input_schema({{"collection", prop("string")}, {"query", prop("object")}, {"db", db_prop()}},
                    {"collection", "query"}),
       ToolAccess::kDestructive, delete_tool});
  // Given the same kSqlRows as sql_query, so written rows, when the engine returns any, are
  // budgeted the same way.
  tools.push_back(
      {"sql_execute",
       "Run a SQL statement that writes (INSERT / UPDATE / DELETE / DDL). Bind values "
       "with ? placeholders and 'params'.",
       input_schema({{"sql", prop("string")}, {"params", prop("array")}, {"db", db_prop()}},
                    {"sql"}),
       ToolAccess::kDestructive, sql_execute_tool, kSqlRows});
  return tools;
}

}  // namespace

// Built on the first call and kept for the program's life. Later calls return the same vector, so
// the Tool pointers offered_tool hands out stay valid.
const std::vector<Tool>& tool_table() {
  static const std::vector<Tool> kTable = build_table();
  return kTable;
}

// A linear scan with exact comparison; the first record with that name decides. For example,
// offered_tool("delete", false) is nullptr, while offered_tool("find", false) is find's record.
const Tool* offered_tool(std::string_view name, bool writes) {
  for (const Tool& tool : tool_table()) {
    if (tool.name != name) continue;
    // A write tool while writes are off is refused exactly like a misspelt name.
    return tool.writes() && !writes ? nullptr : &tool;
  }
  // No record has that name; this covers case variants and prefixes too.
  return nullptr;
}

}  // namespace tesvo::mcp
