/*
 * Builds the tools/list array from the tool table in table order, skipping write tools unless
 * writes are on. Each entry gives a tool's name, description, input schema and read-only and
 * destructive hints.
 */
#include "mcp/catalogue.h"

#include "mcp/tools.h"

namespace tesvo::mcp {
namespace {

// Pipelines and document lists hold objects; SQL parameters may be of any type.
void add_missing_items(Json& schema) {
  for (auto& [name, property] : schema["properties"].items()) {
    // Only array properties that lack items are changed; an existing items value is kept.
    if (property["type"] != "array" || property.contains("items")) continue;
    // "params" gets an empty schema, which allows any type; every other array gets object items.
    property["items"] = name == "params" ? Json::object() : Json{{"type", "object"}};
  }
}

Json entry(const Tool& tool, bool host_compat) {
  // The schema is copied, so the tool table's own schema is never changed.
  Json schema = tool.input_schema;
  if (host_compat) add_missing_items(schema);
  return {
      {"name", tool.name},
      {"description", tool.description},
      {"inputSchema", std::move(schema)},
      {"annotations",
       {{"readOnlyHint", tool.access == ToolAccess::kRead},
        {"destructiveHint", tool.access == ToolAccess::kDestructive}}},
  };
}

}  // namespace

Json list_tools(bool writes, bool host_compat) {
  Json tools = Json::array();
  for (const Tool& tool : tool_table()) {
    if (tool.writes() && !writes) continue;
    tools.push_back(entry(tool, host_compat));
  }
  return tools;
}

}  // namespace tesvo::mcp
