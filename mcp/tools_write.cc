/*
 * Implements the write tools insert, update and delete. Each requires a collection name, builds a
 * command naming the operation and that collection, and sends it through send_command. insert
 * picks the single or batch form by which argument is present. delete refuses any filter that is
 * not a non-empty object.
 */
#include "mcp/arguments.h"
#include "mcp/tools.h"

namespace tesvo::mcp {
namespace {

// The common start of every write command; each tool then adds its own payload members.
DbCommand collection_command(const char* cmd, const std::string& collection) {
  DbCommand command = Json::object();
  command["cmd"] = cmd;
  command["collection"] = collection;
  return command;
}

}  // namespace

ToolOutcome insert_tool(const RequestContext& context, const Json& arguments) {
  const auto collection = required_text(arguments, "collection");
  if (!collection) return Unexpected(collection.error());
  // Presence is what counts: null or an empty array is a deliberate value for the server.
  const Json* doc = find_member(arguments, "doc");
  const Json* docs = find_member(arguments, "docs");
  // Both or neither given is refused before anything is sent.
  if ((doc != nullptr) == (docs != nullptr)) return fail("pass exactly one of 'doc' or 'docs'");

  DbCommand command;
  // `doc` selects the single `insert`; otherwise `docs` selects `insert_many`, forwarded as given.
  if (doc != nullptr) {
    command = collection_command("insert", **collection);
    command["doc"] = *doc;
  } else {
    command = collection_command("insert_many", **collection);
    command["docs"] = *docs;
  }
  return send_command(context, arguments, command);
}

ToolOutcome update_tool(const RequestContext& context, const Json& arguments) {
  const auto collection = required_text(arguments, "collection");
  if (!collection) return Unexpected(collection.error());
  // Query and update are forwarded as given. Unlike in delete, an empty query object is not
  // refused here.
  const auto query = required_value(arguments, "query");
  if (!query) return Unexpected(query.error());
  const auto update = required_value(arguments, "update");
  if (!update) return Unexpected(update.error());

  DbCommand command = collection_command("update", **collection);
  command["query"] = **query;
  command["update"] = **update;
  return send_command(context, arguments, command);
}

ToolOutcome delete_tool(const RequestContext& context, const Json& arguments) {
  const auto collection = required_text(arguments, "collection");
  if (!collection) return Unexpected(collection.error());
  const auto query = required_value(arguments, "query");
  if (!query) return Unexpected(query.error());
  // One call must never be able to empty a collection.
  if (!(*query)->is_object() || (*query)->empty()) {
    return fail("'query' must be a non-empty filter; deleting all documents is refused");
  }

  DbCommand command = collection_command("delete", **collection);
  command["query"] = **query;
  return send_command(context, arguments, command);
}

}  // namespace tesvo::mcp
