// The sixteen tools. Each checks its arguments, sends its commands through the context's
// Backend and returns the value whose compact text becomes the tool's result, or the message of
// the first failure (after which nothing more is sent).
#pragma once

#include <string>
#include <string_view>

#include "core/backend.h"
#include "core/expected.h"
#include "core/json.h"
#include "mcp/context.h"

namespace tesvo::mcp {

using ToolOutcome = Expected<Json>;
using ToolFunction = ToolOutcome (*)(const RequestContext&, const Json& arguments);

// Applies the database rule to `command` (which then carries `db` when the rule says so) and
// runs it.
ToolOutcome send_command(const RequestContext& context, const Json& arguments, DbCommand& command);

// The command of every SQL statement, given by the user or composed by a tool.
DbCommand sql_command(std::string sql);

// Read tools.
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

// SQL and time-series tools.
ToolOutcome sql_query_tool(const RequestContext& context, const Json& arguments);
ToolOutcome sql_execute_tool(const RequestContext& context, const Json& arguments);
ToolOutcome tsdb_query_tool(const RequestContext& context, const Json& arguments);

// A lexical test made before a statement is sent: exactly one statement (a ';' may be followed
// only by white space), starting with a reading keyword.
Expected<void> check_read_only(std::string_view sql);

// Write tools.
ToolOutcome insert_tool(const RequestContext& context, const Json& arguments);
ToolOutcome update_tool(const RequestContext& context, const Json& arguments);
ToolOutcome delete_tool(const RequestContext& context, const Json& arguments);

}  // namespace tesvo::mcp
