/*
 * Tool calls are looked up by name among the tools offered for the writes setting, run against the
 * context, and only successful outputs are shaped to the configured result-byte limit.
 * send_command is the path for database work: it attaches the database to a command before handing
 * it to the backend.
 */
#include "mcp/dispatch.h"

#include <string>
#include <utility>

#include "mcp/arguments.h"
#include "mcp/result_cap.h"
#include "mcp/tools.h"

namespace tesvo::mcp {

ToolOutcome send_command(const RequestContext& context, const Json& arguments, DbCommand& command) {
  // When attaching fails, its error is returned and the backend is never reached.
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

ToolResult dispatch_tool(const RequestContext& context, const Tool& tool, const Json& arguments) {
  ToolOutcome outcome = tool.run(context, arguments);
  // Error text bypasses shape_result, so the byte limit never applies to it.
  if (!outcome) return {std::move(outcome.error()), true};
  return shape_result(tool, std::move(*outcome), context.settings.max_result_bytes);
}

ToolResult dispatch_tool(const RequestContext& context, std::string_view name,
                         const Json& arguments) {
  const Tool* tool = offered_tool(name, context.settings.writes);
  if (tool == nullptr) return {"unknown tool: " + std::string(name), true};
  return dispatch_tool(context, *tool, arguments);
}

}  // namespace tesvo::mcp
