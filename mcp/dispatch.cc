#include "mcp/dispatch.h"

#include <array>
#include <string>
#include <utility>

#include "mcp/arguments.h"
#include "mcp/result_cap.h"
#include "mcp/tools.h"

namespace tesvo::mcp {
namespace {

struct ToolEntry {
  std::string_view name;
  ToolFunction run;
};

constexpr std::array<ToolEntry, 16> kTools = {{
    {"list_databases", list_databases_tool},
    {"list_collections", list_collections_tool},
    {"list_tables", list_tables_tool},
    {"describe_table", describe_table_tool},
    {"list_indexes", list_indexes_tool},
    {"find", find_tool},
    {"count", count_tool},
    {"aggregate", aggregate_tool},
    {"explain", explain_tool},
    {"text_search", text_search_tool},
    {"sql_query", sql_query_tool},
    {"tsdb_query", tsdb_query_tool},
    {"insert", insert_tool},
    {"update", update_tool},
    {"delete", delete_tool},
    {"sql_execute", sql_execute_tool},
}};

}  // namespace

ToolOutcome send_command(const RequestContext& context, const Json& arguments, DbCommand& command) {
  if (auto attached = attach_db(context, arguments, command); !attached) {
    return Unexpected(std::move(attached.error()));
  }
  return context.backend.run_command(command);
}

DbCommand sql_command(std::string sql) {
  DbCommand command = Json::object();
  command["cmd"] = "sql";
  command["engine"] = "sql";
  command["sql"] = std::move(sql);
  return command;
}

ToolResult dispatch_tool(const RequestContext& context, std::string_view name,
                         const Json& arguments) {
  for (const ToolEntry& tool : kTools) {
    if (tool.name != name) continue;
    ToolOutcome outcome = tool.run(context, arguments);
    if (!outcome) return {std::move(outcome.error()), true};
    return shape_result(name, std::move(*outcome), context.max_result_bytes);
  }
  return {"unknown tool: " + std::string(name), true};
}

}  // namespace tesvo::mcp
