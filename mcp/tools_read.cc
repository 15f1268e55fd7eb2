/*
 * Implements the read tools. Each one checks its arguments, builds a DbCommand whose `cmd` names
 * the server operation, and sends it with send_command so the database rule applies; only
 * list_databases goes straight to the backend. Several tools reshape the reply. list_collections
 * adds per-collection counts when there are few enough collections. find and aggregate wrap their
 * rows in an object with `returned` and, on a full or oversized page, `truncated`, `total` and a
 * note. A failed argument check or a failed first send is returned at once, before anything
 * further is sent.
 */
#include <string>
#include <utility>
#include <vector>

#include "mcp/arguments.h"
#include "mcp/limits.h"
#include "mcp/tools.h"

namespace tesvo::mcp {
namespace {

// A fresh object carrying only `cmd`; callers add the members their command needs.
DbCommand command_named(const char* cmd) {
  DbCommand command = Json::object();
  command["cmd"] = cmd;
  return command;
}

// The reply's elements when it is an array, otherwise none; moved, never copied.
Json take_array(Json&& reply) { return reply.is_array() ? std::move(reply) : Json::array(); }

// A copy of the reply's `count`, null when there is none.
Json count_of(const Json& reply) {
  // The count is copied out, so the reply can be dropped afterwards. A reply without `count`
  // yields null rather than an error.
  const Json* count = find_member(reply, "count");
  return count != nullptr ? *count : Json(nullptr);
}

}  // namespace

ToolOutcome list_databases_tool(const RequestContext& context, const Json&) {
  // The database list belongs to the server, not to a database: no `db`, and no pin check.
  return context.backend.run_command(command_named("list_databases"));
}

ToolOutcome list_collections_tool(const RequestContext& context, const Json& arguments) {
  DbCommand command = command_named("list_collections");
  ToolOutcome reply = send_command(context, arguments, command);
  if (!reply) return reply;

  // Only string elements become names. A reply that is not an array, or entries that are not
  // strings, give fewer names instead of a failure.
  std::vector<std::string> names;
  if (reply->is_array()) {
    for (Json& element : *reply) {
      if (element.is_string()) names.push_back(std::move(element.get_ref<std::string&>()));
    }
  }

  Json result = Json::object();
  // Above kCountedCollectionsMax, `collections` holds bare name strings plus a note. At or below
  // it, each entry is an object {count, name}, so the shape of the list depends on the number of
  // collections.
  if (names.size() > kCountedCollectionsMax) {
    // Counting would cost one round trip per collection; say so instead.
    const std::string n = std::to_string(names.size());
    result["note"] = n + " collections \u2014 counts skipped (would be " + n +
                     " count calls); use the count tool per collection";
    result["collections"] = std::move(names);
    return result;
  }

  Json collections = Json::array();
  for (std::string& name : names) {
    // Each count uses an empty filter, so it counts the whole collection. It goes through
    // send_command with the caller's arguments, so it targets the same database as the listing.
    DbCommand count = command_named("count");
    count["collection"] = name;
    count["query"] = Json::object();
    const ToolOutcome counted = send_command(context, arguments, count);
    // A failed count is absorbed: the listing is still worth having.
    Json entry = Json::object();
    // A count that succeeds without a `count` member is also recorded as null.
    entry["count"] = counted ? count_of(*counted) : Json(nullptr);
    // The name was already copied into the count command, so moving it here, last, is safe.
    entry["name"] = std::move(name);
    collections.push_back(std::move(entry));
  }
  result["collections"] = std::move(collections);
  return result;
}

ToolOutcome list_tables_tool(const RequestContext& context, const Json& arguments) {
  // A fixed statement; the only argument used is the one the database rule reads.
  DbCommand command = sql_command("SHOW TABLES");
  return send_command(context, arguments, command);
}

ToolOutcome describe_table_tool(const RequestContext& context, const Json& arguments) {
  // The table name is spliced into the SQL text, so it goes through identifier() first, and any
  // error there is returned before anything is sent.
  const auto table = identifier(arguments, "table");
  if (!table) return Unexpected(table.error());
  DbCommand command = sql_command("DESCRIBE " + **table);
  return send_command(context, arguments, command);
}

ToolOutcome list_indexes_tool(const RequestContext& context, const Json& arguments) {
  // Only strings count as given; the empty collection name included.
  const std::string* collection = find_string(arguments, "collection");
  const bool has_table = find_string(arguments, "table") != nullptr;
  // Both given or neither given fails. For example, {collection:"a", table:"t"} makes both sides
  // true and is refused.
  if ((collection != nullptr) == has_table) {
    return fail("pass exactly one of 'collection' (document engine) or 'table' (SQL engine)");
  }
  if (has_table) {
    const auto table = identifier(arguments, "table");
    if (!table) return Unexpected(table.error());
    // The SQL engine's reply is returned unchanged, while the document path below wraps its reply
    // with the collection name and engine.
    DbCommand command = sql_command("SHOW INDEXES FROM " + **table);
    return send_command(context, arguments, command);
  }
  DbCommand command = command_named("list_indexes");
  command["collection"] = *collection;
  ToolOutcome reply = send_command(context, arguments, command);
  if (!reply) return reply;
  Json result = Json::object();
  result["collection"] = *collection;
  result["engine"] = "document";
  result["indexes"] = std::move(*reply);
  return result;
}

ToolOutcome find_tool(const RequestContext& context, const Json& arguments) {
  const auto collection = required_text(arguments, "collection");
  if (!collection) return Unexpected(collection.error());
  Json query = defaulted_filter(arguments, "query");
  // The page size becomes the command's `limit`, so the server returns at most that many
  // documents, and the same number decides whether a count follows.
  const auto page_size = find_page_size(arguments);
  if (!page_size) return Unexpected(page_size.error());

  DbCommand command = command_named("find");
  command["collection"] = **collection;
  command["query"] = std::move(query);
  command["limit"] = *page_size;
  copy_optional(arguments, "sort", command);
  copy_optional(arguments, "skip", command);
  ToolOutcome reply = send_command(context, arguments, command);
  if (!reply) return reply;

  Json documents = take_array(std::move(*reply));
  const std::uint64_t n = documents.size();
  Json result = Json::object();
  result["returned"] = n;
  // A page exactly full may be everything there is, so the count decides. For example, with a page
  // size of 10, ten documents back triggers a count, while nine back skips it and reports no
  // total.
  if (n >= *page_size) {
    // A full page may hide more: report the true total of the same filter (skip and sort do not
    // change it).
    DbCommand count = command_named("count");
    count["collection"] = **collection;
    // command has already been sent and is not used again, so its query is moved into the count
    // instead of copied.
    count["query"] = std::move(command["query"]);
    const ToolOutcome counted = send_command(context, arguments, count);
    // Unlike in list_collections, a failed count fails the whole find.
    if (!counted) return Unexpected(counted.error());
    result["truncated"] = true;
    result["total"] = count_of(*counted);
    result["note"] = "showing " + std::to_string(n) +
                     " of the total; refine the query, or raise 'limit' (cap " +
                     std::to_string(kPageCap) + ") / use 'skip' to page";
  }
  result["documents"] = std::move(documents);
  return result;
}

ToolOutcome count_tool(const RequestContext& context, const Json& arguments) {
  const auto collection = required_text(arguments, "collection");
  if (!collection) return Unexpected(collection.error());
  DbCommand command = command_named("count");
  command["collection"] = **collection;
  // An absent query becomes whatever defaulted_filter supplies, so count and find treat a missing
  // filter alike.
  command["query"] = defaulted_filter(arguments, "query");
  return send_command(context, arguments, command);
}

ToolOutcome aggregate_tool(const RequestContext& context, const Json& arguments) {
  const auto collection = required_text(arguments, "collection");
  if (!collection) return Unexpected(collection.error());
  const auto pipeline = required_value(arguments, "pipeline");
  if (!pipeline) return Unexpected(pipeline.error());

  DbCommand command = command_named("aggregate");
  command["collection"] = **collection;
  // The pipeline is forwarded as given; it is only required to be present.
  command["pipeline"] = **pipeline;
  ToolOutcome reply = send_command(context, arguments, command);
  if (!reply) return reply;

  Json rows = take_array(std::move(*reply));
  const std::uint64_t total = rows.size();
  Json result = Json::object();
  // Trimming happens here, after the server has returned every row. For example, with kPageCap + 5
  // rows, the first kPageCap are kept and total reports kPageCap + 5.
  if (total > kPageCap) {
    auto& kept = rows.get_ref<Json::array_t&>();
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(kPageCap), kept.end());
    result["truncated"] = true;
    result["total"] = total;
    result["note"] = "showing " + std::to_string(kPageCap) + " of " + std::to_string(total) +
                     " result rows; add a $limit / tighter $match stage";
  }
  // Counted after trimming, so `returned` never exceeds kPageCap.
  result["returned"] = static_cast<std::uint64_t>(rows.size());
  result["rows"] = std::move(rows);
  return result;
}

ToolOutcome explain_tool(const RequestContext& context, const Json& arguments) {
  const auto collection = required_text(arguments, "collection");
  if (!collection) return Unexpected(collection.error());
  const auto inner_name = required_text(arguments, "command");
  if (!inner_name) return Unexpected(inner_name.error());
  const std::string& name = **inner_name;

  DbCommand inner = Json::object();
  inner["cmd"] = name;
  inner["collection"] = **collection;
  if (name == "find" || name == "count") {
    // Passed as given: the plan should describe the query the caller asked about.
    inner["query"] = defaulted_filter(arguments, "query");
    copy_optional(arguments, "sort", inner);
    copy_optional(arguments, "skip", inner);
    copy_optional(arguments, "limit", inner);
  } else if (name == "aggregate") {
    const auto pipeline = required_value(arguments, "pipeline");
    if (!pipeline) return Unexpected(pipeline.error());
    inner["pipeline"] = **pipeline;
  } else {
    // Any other command name is refused before anything is sent, whatever the schema's enum
    // allowed.
    return fail("command must be find|count|aggregate, got '" + name + "'");
  }

  // The database rule applies to the outer command only.
  DbCommand command = command_named("explain");
  command["inner"] = std::move(inner);
  return send_command(context, arguments, command);
}

ToolOutcome text_search_tool(const RequestContext& context, const Json& arguments) {
  const auto collection = required_text(arguments, "collection");
  if (!collection) return Unexpected(collection.error());
  const auto query = required_text(arguments, "query");
  if (!query) return Unexpected(query.error());

  DbCommand command = command_named("text_search");
  command["collection"] = **collection;
  command["query"] = **query;
  // The limit is always set, from text_search_page_size, which has no failure path here.
  command["limit"] = text_search_page_size(arguments);
  // highlight is sent only when true, so a false or absent flag leaves the member out.
  if (flag(arguments, "highlight")) command["highlight"] = true;
  return send_command(context, arguments, command);
}

}  // namespace tesvo::mcp
