// The tool table: one record per tool, read by the catalogue (tools/list), the dispatcher, the
// write gate and the result budget. Adding a tool means one record in tool_table.cc and the
// tool's own function.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.h"
#include "core/expected.h"
#include "core/json.h"
#include "mcp/context.h"

namespace tesvo::mcp {

// A tool checks its arguments, sends its commands through the context's Backend and returns the
// value whose compact text becomes the tool's result, or the message of the first failure
// (after which nothing more is sent).
using ToolOutcome = Expected<Json>;
using ToolFunction = ToolOutcome (*)(const RequestContext&, const Json& arguments);

// What a tool does to the data: decides its annotations and whether TESVO_MCP_WRITES gates it.
enum class ToolAccess { kRead, kInsert, kDestructive };

// Where a tool's result keeps the list that the result budget may cut, and what the host can do
// about a cut.
struct ResultList {
  std::array<std::string_view, 3> members{};  // tried in order; empty: no list to cut
  bool bare_array = false;                    // a reply that is itself an array is a list too
  // Without a total of its own, the page's size stands in for it; not for find, whose total
  // counts the whole filter.
  bool listed_is_total = true;
  std::string_view advice;
};

struct Tool {
  std::string name;
  std::string description;
  Json input_schema;
  ToolAccess access = ToolAccess::kRead;
  ToolFunction run = nullptr;
  ResultList result_list{};

  bool writes() const { return access != ToolAccess::kRead; }
};

// Every tool in catalogue order: the read tools, then the write tools. Built once.
const std::vector<Tool>& tool_table();

// The tool of that exact name (case-sensitive: no aliases, no prefixes), when it is offered
// under the writes setting; nullptr otherwise.
const Tool* offered_tool(std::string_view name, bool writes);

// Applies the database rule to `command` (which then carries `db` when the rule says so) and
// runs it.
ToolOutcome send_command(const RequestContext& context, const Json& arguments, DbCommand& command);

// The command of every SQL statement, given by the user or composed by a tool.
DbCommand sql_command(std::string sql);

// A lexical test made before a statement is sent: exactly one statement (a ';' may be followed
// only by white space), starting with a reading keyword.
Expected<void> check_read_only(std::string_view sql);

}  // namespace tesvo::mcp
