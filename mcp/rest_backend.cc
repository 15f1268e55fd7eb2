/*
 * Turns a database command into at most one REST request and the reply into the command's result
 * or error text. plan_rest_command chooses the request by the command's `engine` or `cmd`, and
 * make_request builds its method, headers and URL from the shared RestTarget. interpret_rest_reply
 * maps the transport's outcome to a Json result or a message. RestBackend::run_classified runs
 * plan, transport and interpretation in that order and records which of the three failed;
 * list_databases is answered from the target alone, with no request.
 */
#include "mcp/rest_backend.h"

#include <cassert>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/text.h"

namespace tesvo::mcp {
namespace {

// Returned alone when the command has no usable `cmd`, and with the command's name appended when
// the name is unknown.
constexpr std::string_view kNotAvailable = "command not available over REST: ";
constexpr std::string_view kExplainUnavailable =
    "explain is not available over the hosted (HTTP) endpoint \u2014 it is a wire-protocol "
    "diagnostic; run tesvo-mcp in stdio mode against the server";
// Only used when a failed reply carries no JSON `error` string: the raw body text is cut to this
// many characters.
constexpr std::size_t kDetailChars = 300;  // characters, not bytes

// Ordered (key, value) pairs; keys are already in their final form, values are encoded later.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// High nibble first, then low: a space (0x20) becomes "%20", '&' (0x26) becomes "%26".
void append_percent(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0F];
}

// The RFC 3986 unreserved characters; percent_encode copies these and encodes every other byte.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The C0 controls 0x00–0x1F plus DEL; bytes at or above 0x80 are not controls here.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A header value with CR or LF would split the upstream request; other controls have no
// business in a bearer token either.
bool has_control(std::string_view s) {
  for (const char c : s) {
    if (is_control(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Gives messages such as "missing 'sql'", shared by every required member.
Unexpected<std::string> missing(std::string_view member) {
  return fail("missing '" + std::string(member) + "'");
}

Expected<const std::string*> require_string(const Json& command, std::string_view member) {
  const std::string* value = find_string(command, member);
  if (value == nullptr) return missing(member);
  return value;
}

Expected<const Json*> require_value(const Json& command, std::string_view member) {
  const Json* value = find_member(command, member);
  if (value == nullptr) return missing(member);
  return value;
}

// Decimal text of a JSON integer >= 0; nothing for any other value.
std::optional<std::string> non_negative_integer_text(const Json& value) {
  // Both integer representations are tried; a float such as 5.0, a string "5" or a negative value
  // gives nothing, and the caller then drops the parameter instead of failing.
  if (const auto* u = value.get_ptr<const Json::number_unsigned_t*>()) return std::to_string(*u);
  if (const auto* i = value.get_ptr<const Json::number_integer_t*>()) {
    if (*i >= 0) return std::to_string(*i);
  }
  return std::nullopt;
}

// Decimal text of a JSON integer that fits a signed 64-bit value.
std::optional<std::string> int64_text(const Json& value) {
  // An unsigned value above the int64 maximum (for example 2^63) gives nothing; negative signed
  // values pass, so -5 becomes "-5".
  if (const auto* u = value.get_ptr<const Json::number_unsigned_t*>()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return std::to_string(*u);
  }
  if (const auto* i = value.get_ptr<const Json::number_integer_t*>()) return std::to_string(*i);
  return std::nullopt;
}

// A string as it is; any other value as its compact JSON text.
std::string plain_text(const Json& value) {
  // Used for agg, interval and p: "1h" stays 1h, the number 5 becomes "5", an object becomes its
  // JSON text.
  if (const auto* s = value.get_ptr<const std::string*>()) return *s;
  return dump_json(value);
}

const char* method_of(RestRequestKind kind) {
  switch (kind) {
    case RestRequestKind::kGet:
    case RestRequestKind::kTsdbGet:
      return "GET";
    case RestRequestKind::kPost:
      return "POST";
    case RestRequestKind::kPatch:
      return "PATCH";
    case RestRequestKind::kDelete:
      return "DELETE";
  }
  // Reached only for a value outside the enumerators.
  return "GET";
}

Expected<RestRequest> make_request(RestRequestKind kind, std::string path,
                                   const QueryParams& params, std::string body,
                                   const RestTarget& target) {
  RestRequest request;
  request.kind = kind;
  request.method = method_of(kind);

  // The tsdb kind asks for the tsdb profile; every body-carrying kind, DELETE included, declares a
  // JSON body.
  switch (kind) {
    case RestRequestKind::kGet:
      break;
    case RestRequestKind::kTsdbGet:
      request.headers.emplace_back("Accept-Profile", "tsdb");
      break;
    case RestRequestKind::kPost:
    case RestRequestKind::kPatch:
    case RestRequestKind::kDelete:
      request.headers.emplace_back("Content-Type", "application/json");
      break;
  }
  if (target.token) {
    // The token goes into a header verbatim, so a control byte fails the whole request before
    // anything is built further.
    if (has_control(*target.token)) {
      return fail("bearer token contains a control character; request not sent");
    }
    request.headers.emplace_back("Authorization", "Bearer " + *target.token);
  }

  request.url = target.base_url + path;
  // Switches to '&' after the first pair, so `db` gets '?' when there are no other parameters.
  char separator = '?';
  for (const auto& [key, value] : params) {
    request.url += separator;
    request.url += key;
    request.url += '=';
    request.url += percent_encode(value);
    separator = '&';
  }
  if (target.project) {
    request.url += separator;
    request.url += "db=";
    request.url += percent_encode(*target.project);
  }
  request.path = std::move(path);
  request.body = std::move(body);
  return request;
}

// A failed build keeps its message; a built request becomes a plan whose local_result stays
// unused.
Expected<RestPlan> planned(Expected<RestRequest> request) {
  if (!request) return Unexpected(std::move(request.error()));
  RestPlan plan;
  plan.request = std::move(*request);
  return plan;
}

std::string collection_path(const std::string& collection, std::string_view leaf) {
  return "/api/" + encode_path_segment(collection) + "/" + std::string(leaf);
}

// An absent query becomes "{}"; a present one is sent as its JSON text whatever its type.
std::string query_text(const Json& command) {
  const Json* query = find_member(command, "query");
  return query != nullptr ? dump_json(*query) : std::string("{}");
}

Json query_or_empty(const Json& command) {
  const Json* query = find_member(command, "query");
  return query != nullptr ? *query : Json::object();
}

// POST /api/sql with {"sql": ..., "params": ...}; params is copied as given and only when present.
Expected<RestPlan> plan_sql(const Json& command, const RestTarget& target) {
  auto sql = require_string(command, "sql");
  if (!sql) return Unexpected(std::move(sql.error()));
  Json body = Json::object();
  body["sql"] = **sql;
  if (const Json* params = find_member(command, "params")) body["params"] = *params;
  return planned(make_request(RestRequestKind::kPost, "/api/sql", {}, dump_json(body), target));
}

Expected<RestPlan> plan_tsdb(const Json& command, const RestTarget& target) {
  auto measurement = require_string(command, "measurement");
  if (!measurement) return Unexpected(std::move(measurement.error()));
  auto field = require_string(command, "field");
  if (!field) return Unexpected(std::move(field.error()));

  // `select` comes first; start and end both use the key `ts`, so start 10 and end 20 give
  // ts=gte.10&ts=lt.20. A bound that is not an int64 is left out.
  QueryParams params;
  params.emplace_back("select", **field);
  if (const Json* start = find_member(command, "start")) {
    if (auto text = int64_text(*start)) params.emplace_back("ts", "gte." + *text);
  }
  if (const Json* end = find_member(command, "end")) {
    if (auto text = int64_text(*end)) params.emplace_back("ts", "lt." + *text);
  }
  if (const Json* tags = find_member(command, "tags"); tags != nullptr && tags->is_object()) {
    // Object members iterate in ascending key order. Names are caller data, so they are
    // encoded like values: a '&' or '=' in a name must not add parameters of its own.
    for (const auto& [name, value] : tags->items()) {
      // Tag values that are not strings are skipped; the value keeps its "eq." prefix and is
      // encoded later in make_request.
      if (const auto* s = value.get_ptr<const std::string*>()) {
        params.emplace_back(percent_encode(name), "eq." + *s);
      }
    }
  }
  // Copied in this order under their own names, each converted by plain_text.
  for (const char* key : {"agg", "interval", "p"}) {
    if (const Json* value = find_member(command, key)) params.emplace_back(key, plain_text(*value));
  }
  // Non-string elements are skipped: ["host", 3, "region"] gives group_by=host,region, and a list
  // with no strings adds no parameter.
  if (const Json* group_by = find_member(command, "group_by");
      group_by != nullptr && group_by->is_array()) {
    std::string joined;
    bool any = false;
    for (const Json& element : *group_by) {
      const auto* s = element.get_ptr<const std::string*>();
      if (s == nullptr) continue;
      if (any) joined += ',';
      joined += *s;
      any = true;
    }
    if (any) params.emplace_back("group_by", std::move(joined));
  }
  // The measurement becomes one path segment under /rest/v1/; the request has no body.
  return planned(make_request(RestRequestKind::kTsdbGet,
                              "/rest/v1/" + encode_path_segment(**measurement), params, {},
                              target));
}

}  // namespace

// "a b&c" becomes "a%20b%26c"; the reserve is only a lower bound, as encoded bytes take three
// characters.
std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    // A byte at or above 0x80 is encoded on its own, so each byte of a multi-byte UTF-8 character
    // becomes its own %XX.
    if (is_control(c) || c == ' ' || c >= 0x80 || c == '?' || c == '#') {
      append_percent(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string strip_trailing_slashes(std::string_view upstream) {
  while (!upstream.empty() && upstream.back() == '/') upstream.remove_suffix(1);
  return std::string(upstream);
}

Expected<RestPlan> plan_rest_command(const DbCommand& command, const RestTarget& target) {
  if (!command.is_object() || command.empty()) return fail(std::string(kNotAvailable));

  // `engine` wins over `cmd`; an engine other than sql or tsdb falls through to the `cmd`
  // dispatch.
  if (const std::string* engine = find_string(command, "engine")) {
    if (*engine == "sql") return plan_sql(command, target);
    if (*engine == "tsdb") return plan_tsdb(command, target);
  }

  const std::string* cmd = find_string(command, "cmd");
  if (cmd == nullptr) return fail(std::string(kNotAvailable));
  const std::string& name = *cmd;

  // Answered locally: a one-element array with the project, or an empty array when there is none.
  if (name == "list_databases") {
    RestPlan plan;
    plan.local_result = Json::array();
    if (target.project) plan.local_result.push_back(*target.project);
    return plan;
  }
  if (name == "explain") return fail(std::string(kExplainUnavailable));
  if (name == "list_collections") {
    // The unwrap flag is set only when planning succeeded, since a bad token still fails here.
    auto plan = planned(make_request(RestRequestKind::kGet, "/api/collections", {}, {}, target));
    if (plan) plan->request->unwrap_collections = true;
    return plan;
  }

  // Every remaining command names a collection first.
  const bool known = name == "find" || name == "count" || name == "aggregate" ||
                     name == "text_search" || name == "list_indexes" || name == "insert" ||
                     name == "insert_many" || name == "update" || name == "delete";
  // Checked before `collection`, so an unknown name reports itself rather than a missing member.
  if (!known) return fail(std::string(kNotAvailable) + name);
  auto collection_or = require_string(command, "collection");
  if (!collection_or) return Unexpected(std::move(collection_or.error()));
  const std::string& collection = **collection_or;

  if (name == "find") {
    QueryParams params;
    // `q` is always sent (defaulting to "{}"), `sort` only when present, and skip or limit only
    // when they are integers of zero or more.
    params.emplace_back("q", query_text(command));
    if (const Json* sort = find_member(command, "sort"))
      params.emplace_back("sort", dump_json(*sort));
    for (const char* key : {"skip", "limit"}) {
      const Json* value = find_member(command, key);
      if (value == nullptr) continue;
      if (auto text = non_negative_integer_text(*value)) params.emplace_back(key, std::move(*text));
    }
    return planned(make_request(RestRequestKind::kGet, collection_path(collection, "documents"),
                                params, {}, target));
  }
  if (name == "count") {
    return planned(make_request(RestRequestKind::kGet, collection_path(collection, "count"),
                                {{"q", query_text(command)}}, {}, target));
  }
  if (name == "list_indexes") {
    return planned(make_request(RestRequestKind::kGet, collection_path(collection, "indexes"), {},
                                {}, target));
  }

  // The remaining commands send a JSON body; by default a POST to `documents`, which is what
  // insert and insert_many use.
  Json body = Json::object();
  RestRequestKind kind = RestRequestKind::kPost;
  std::string leaf = "documents";
  if (name == "aggregate") {
    auto pipeline = require_value(command, "pipeline");
    if (!pipeline) return Unexpected(std::move(pipeline.error()));
    body["pipeline"] = **pipeline;
    leaf = "aggregate";
  } else if (name == "text_search") {
    auto query = require_string(command, "query");
    if (!query) return Unexpected(std::move(query.error()));
    body["query"] = **query;
    for (const char* key : {"limit", "highlight"}) {
      if (const Json* value = find_member(command, key)) body[key] = *value;
    }
    leaf = "text_search";
  } else if (name == "insert" || name == "insert_many") {
    // The body member has the same name as the command member: `doc` for insert, `docs` for
    // insert_many.
    const char* member = name == "insert" ? "doc" : "docs";
    auto docs = require_value(command, member);
    if (!docs) return Unexpected(std::move(docs.error()));
    body[member] = **docs;
  } else if (name == "update") {
    auto update = require_value(command, "update");
    if (!update) return Unexpected(std::move(update.error()));
    body["query"] = query_or_empty(command);
    body["update"] = **update;
    kind = RestRequestKind::kPatch;
  } else {
    // Holds because `known` leaves only delete once the other names have been handled above.
    assert(name == "delete");
    body["query"] = query_or_empty(command);
    kind = RestRequestKind::kDelete;
  }
  return planned(
      make_request(kind, collection_path(collection, leaf), {}, dump_json(body), target));
}

Expected<Json> interpret_rest_reply(const RestRequest& request,
                                    const Expected<http::HttpReply>& reply) {
  // Without a reply the message names the path for GET and POST, the method for PATCH and DELETE,
  // and a fixed text for tsdb, e.g. "request to /api/sql failed: <error>".
  if (!reply) {
    std::string prefix;
    switch (request.kind) {
      case RestRequestKind::kGet:
      case RestRequestKind::kPost:
        prefix = "request to " + request.path + " failed: ";
        break;
      case RestRequestKind::kPatch:
      case RestRequestKind::kDelete:
        prefix = request.method + " failed: ";
        break;
      case RestRequestKind::kTsdbGet:
        prefix = "tsdb request failed: ";
        break;
    }
    return fail(prefix + reply.error());
  }

  // Decoded once so that the same text feeds both the parse and the error detail.
  const std::string text = utf8_lossy(reply->body);
  auto parsed = parse_json(text);
  const std::uint16_t status = reply->status;
  if (status >= 200 && status <= 299) {
    // A 2xx reply whose body does not parse, an empty one included, yields JSON null rather than
    // an error.
    if (!parsed) return Json();
    // When the reply has no `collections` member the whole parsed reply is returned.
    if (request.unwrap_collections) {
      if (const Json* names = find_member(*parsed, "collections")) return *names;
    }
    return std::move(*parsed);
  }

  std::string detail;
  // The reply's own `error` string wins; otherwise the first kDetailChars characters of the body
  // are used.
  const std::string* error = parsed ? find_string(*parsed, "error") : nullptr;
  if (error != nullptr) {
    detail = *error;
  } else {
    detail = first_chars(text, kDetailChars);
  }
  const std::string code = std::to_string(status);
  // A 403 with {"error":"no"} gives "access denied (403): no"; any other non-2xx status, 1xx and
  // 3xx included, falls to the last line, e.g. "request failed (500): ...".
  if (status == 401 || status == 403) return fail("access denied (" + code + "): " + detail);
  if (status == 404) return fail("not found (404): " + detail);
  if (status == 429) return fail("rate limited (429): " + detail);
  return fail("request failed (" + code + "): " + detail);
}

RestBackend::RestBackend(std::string_view upstream, std::optional<std::string> token,
                         std::optional<std::string> project, HttpTransport transport)
    : target_{strip_trailing_slashes(upstream), std::move(token), std::move(project)},
      transport_(std::move(transport)) {
  // An empty transport would make every command fail at the call, so the constructor requires one.
  assert(transport_);
}

// Same as run_classified with the classification thrown away.
Expected<Json> RestBackend::run_command(const DbCommand& command) {
  CommandOutcome outcome = CommandOutcome::kOk;
  return run_classified(command, outcome);
}

Expected<Json> RestBackend::run_classified(const DbCommand& command, CommandOutcome& outcome) {
  // Starts as an error so that a planning failure returns already classified; it becomes kOk once
  // a plan exists.
  outcome = CommandOutcome::kError;
  auto plan = plan_rest_command(command, target_);
  if (!plan) return Unexpected(std::move(plan.error()));
  outcome = CommandOutcome::kOk;
  // list_databases returns here without calling the transport.
  if (!plan->request) return std::move(plan->local_result);
  const RestRequest& request = *plan->request;
  const Expected<http::HttpReply> reply =
      transport_(request.method, request.url, request.headers, request.body);
  Expected<Json> result = interpret_rest_reply(request, reply);
  // Only a missing reply counts as a transport error; a reply that interprets to a failure is an
  // ordinary error.
  if (!reply) {
    outcome = CommandOutcome::kTransportError;
  } else if (!result) {
    outcome = CommandOutcome::kError;
  }
  return result;
}

}  // namespace tesvo::mcp
