// Every tool against arguments of every shape: the outcome is a tool result, and a refused call
// has sent nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/dispatch.h"
#include "tests/support/fake_backend.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

using testing::FakeBackend;

// Each entry pairs a tool with arguments that succeed on their own, so a refusal after one member
// changes can only come from that change.
struct ToolCall {
  const char* tool;
  const char* arguments;  // a call that succeeds
};

// Lists the same sixteen tool names the catalogue offers with writes on. The delete query is
// non-empty, and explain carries both command and pipeline, so every baseline call passes
// unmodified.
const ToolCall kValidCalls[] = {
    {"list_databases", R"({})"},
    {"list_collections", R"({})"},
    {"list_tables", R"({})"},
    {"describe_table", R"({"table":"t"})"},
    {"list_indexes", R"({"collection":"c"})"},
    {"find", R"({"collection":"c"})"},
    {"count", R"({"collection":"c"})"},
    {"aggregate", R"({"collection":"c","pipeline":[]})"},
    {"explain", R"({"collection":"c","command":"aggregate","pipeline":[]})"},
    {"text_search", R"({"collection":"c","query":"q"})"},
    {"sql_query", R"({"sql":"SELECT 1"})"},
    {"tsdb_query", R"({"measurement":"m","field":"f"})"},
    {"insert", R"({"collection":"c","doc":{}})"},
    {"update", R"({"collection":"c","query":{},"update":{}})"},
    {"delete", R"({"collection":"c","query":{"a":1}})"},
    {"sql_execute", R"({"sql":"DELETE FROM t"})"},
};

// Every member name that any tool schema declares, 24 in all; the first test writes each one into
// every tool's arguments, including tools that do not declare it.
const char* const kMembers[] = {
    "collection", "query",    "limit",  "skip",        "sort",  "pipeline", "command", "table",
    "highlight",  "sql",      "params", "measurement", "field", "tags",     "start",   "end",
    "interval",   "group_by", "agg",    "p",           "doc",   "docs",     "update",  "db",
};

// The loop wraps the value depth-1 times: depth 1 gives [], depth 3 gives [[[]]].
Json nested(int depth) {
  Json value = Json::array();
  for (int i = 1; i < depth; ++i) value = Json::array({std::move(value)});
  return value;
}

// Collects values that tend to break parsers: null, booleans, numeric extremes, strings that look
// like tool names or SQL, empty and small containers, deep nesting, a 64 KiB string and bytes that
// are not UTF-8. That makes 28 values.
std::vector<Json> odd_values() {
  std::vector<Json> values;
  static const char* const kTexts[] = {
      "null",
      "true",
      "false",
      "0",
      "-1",
      "1",
      "5.0",
      "1e300",
      "-0.0",
      "18446744073709551615",
      "-9223372036854775808",
      R"("")",
      R"("x")",
      R"("find")",
      R"("aggregate")",
      R"("SELECT 1")",
      R"("_t")",
      R"(" ")",
      "[]",
      "[1]",
      "[{}]",
      "{}",
      R"({"a":1})",
      R"({"":null})",
  };
  for (const char* text : kTexts) {
    // The result is dereferenced without a check, so every text in the table has to parse.
    values.push_back(*parse_json(text));
  }
  // Both reach the same total depth: 127 arrays alone, or one object holding 126 arrays.
  values.push_back(nested(127));
  values.push_back(Json{{"deep", nested(126)}});
  values.push_back(std::string(64 * 1024, 'a'));
  values.push_back(std::string("\xff\xfe;'\"", 5));  // not UTF-8: only values built in code
  return values;
}

// A backend that always succeeds: any failure must then be a refused argument.
Expected<Json> always_empty(const DbCommand&) { return Json::array(); }

// A refused call must carry error text and must have sent the backend no command. A successful
// call must return valid JSON, and every command it sent must have a "cmd" string member.
void expect_tool_result(const ToolResult& result, const FakeBackend& backend) {
  if (result.is_error) {
    EXPECT_EQ(backend.command_count(), 0u) << result.text;
    EXPECT_FALSE(result.text.empty());
    return;
  }
  // Messages are cut to 200 characters so that the 64 KiB value does not flood the output.
  EXPECT_TRUE(Json::accept(result.text)) << result.text.substr(0, 200);
  for (const DbCommand& command : backend.commands()) {
    EXPECT_NE(find_string(command, "cmd"), nullptr) << dump_json(command).substr(0, 200);
  }
}

// Writes on, so that every tool is offered, and the database pin when given.
ServerConfig pinned_writer(const std::optional<std::string>& pin) {
  // Passing true turns writes on, so the four write tools are reachable and get tested as well.
  return testing::settings_from(testing::switches(true, pin));
}

// Dispatches 16 tools × 24 members × 28 values × 2 pin states, which is 21504 calls, each through
// a fresh backend.
TEST(BadInput, EveryValueInEveryMember) {
  const std::vector<Json> values = odd_values();
  for (const ToolCall& call : kValidCalls) {
    const Json base = *parse_json(call.arguments);
    for (const char* member : kMembers) {
      for (const Json& value : values) {
        for (const std::optional<std::string>& pin :
             {std::optional<std::string>(), std::optional<std::string>("p")}) {
          SCOPED_TRACE(std::string(call.tool) + " " + member + "=" +
                       dump_json(value).substr(0, 60) + (pin ? " pinned" : ""));
          Json arguments = base;
          // operator[] replaces a member the baseline already has, or adds one that the tool may
          // not declare.
          arguments[member] = value;
          // A fresh backend for each call keeps command_count limited to this one dispatch.
          FakeBackend backend(always_empty);
          const ServerConfig settings = pinned_writer(pin);
          const RequestContext context{settings, backend};
          expect_tool_result(dispatch_tool(context, call.tool, arguments), backend);
        }
      }
    }
  }
}

// Each odd value stands in for the whole arguments. Non-objects must fail except on the three list
// tools, while the object values {} and {"a":1} only have to meet the general contract.
TEST(BadInput, ArgumentsOfEveryType) {
  std::vector<Json> values = odd_values();
  for (const ToolCall& call : kValidCalls) {
    for (const Json& arguments : values) {
      SCOPED_TRACE(std::string(call.tool) + " " + dump_json(arguments).substr(0, 60));
      FakeBackend backend(always_empty);
      const ServerConfig settings = pinned_writer("p");
      const RequestContext context{settings, backend};
      const ToolResult result = dispatch_tool(context, call.tool, arguments);
      expect_tool_result(result, backend);
      // Without members only the tools that need none can work.
      const std::string tool = call.tool;
      const bool needs_nothing =
          tool == "list_databases" || tool == "list_collections" || tool == "list_tables";
      if (!arguments.is_object()) {
        EXPECT_EQ(result.is_error, !needs_nothing) << result.text;
      }
    }
  }
}

// The arguments stay valid while the backend replies with each odd value. Every tool must turn any
// reply into a successful result that is still JSON.
TEST(BadInput, RepliesOfEveryType) {
  const std::vector<Json> values = odd_values();
  for (const ToolCall& call : kValidCalls) {
    for (const Json& reply : values) {
      SCOPED_TRACE(std::string(call.tool) + " reply " + dump_json(reply).substr(0, 60));
      // Capturing reply by reference holds, because backend is destroyed at the end of this
      // iteration, before reply moves on.
      FakeBackend backend([&](const DbCommand&) -> Expected<Json> { return reply; });
      // No pin here, so the reply alone decides the outcome.
      const ServerConfig settings = pinned_writer(std::nullopt);
      const RequestContext context{settings, backend};
      const ToolResult result = dispatch_tool(context, call.tool, *parse_json(call.arguments));
      EXPECT_FALSE(result.is_error) << result.text;
      // A reply nested to the limit is one level deeper inside the result: still JSON.
      EXPECT_TRUE(Json::accept(result.text)) << result.text.substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace tesvo::mcp
