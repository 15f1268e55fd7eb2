/*
 * Serves the REST routes of the development database over HTTP by turning each request into a JSON
 * command for the Engine and each result into an HTTP response. handle_rest checks the bearer
 * token when credentials require one, parses the query string, splits and decodes the path, then
 * picks a route: the collection list, SQL, collection actions under /api, or time-series points
 * under /rest/v1. Every route builds its command through Call, which adds the optional db
 * parameter and runs the command with the caller's access level. from_result maps the engine's
 * error kinds onto 400, 403, 404 and 500.
 */
#include "devdb/rest.h"

#include <cstdint>
#include <optional>

#include "core/text.h"

namespace tesvo::devdb {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The reason phrase follows the status; any status not listed, 500 included, gets "Internal Server
// Error".
http::Response error_response(std::uint16_t status, std::string message) {
  const char* reason = status == 400   ? "Bad Request"
                       : status == 401 ? "Unauthorized"
                       : status == 403 ? "Forbidden"
                       : status == 404 ? "Not Found"
                       : status == 405 ? "Method Not Allowed"
                       : status == 406 ? "Not Acceptable"
                                       : "Internal Server Error";
  return http::json_response(status, reason, Json{{"error", std::move(message)}});
}

// Success answers with ok_status, which is 201 "Created" for inserts and writes and otherwise
// "OK"; failures take their status from the error kind.
http::Response from_result(DbResult<Json> result, std::uint16_t ok_status = 200) {
  if (result) return http::json_response(ok_status, ok_status == 201 ? "Created" : "OK", *result);
  // kInternal falls through to the 500 answer after the switch.
  switch (result.error().kind) {
    case ErrorKind::kBadInput:
      return error_response(400, std::move(result.error().message));
    case ErrorKind::kNotFound:
      return error_response(404, std::move(result.error().message));
    case ErrorKind::kForbidden:
      return error_response(403, std::move(result.error().message));
    case ErrorKind::kInternal:
      break;
  }
  return error_response(500, std::move(result.error().message));
}

// With repeated keys the first occurrence wins; routes that need every occurrence, such as
// repeated ts, walk params themselves.
const std::string* param(const Params& params, std::string_view key) {
  for (const auto& [k, v] : params) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Returns -1 for any character that is not a hexadecimal digit, which percent_decode treats as
// malformed.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every request acts on one database: the `db` query parameter or the default.
struct Call {
  Engine& engine;
  Access access;
  Params params;

  // The db member is added only when the request names a database, so commands without one leave
  // db out.
  Json command(const char* cmd) const {
    Json c = Json{{"cmd", cmd}};
    if (const std::string* db = param(params, "db")) c["db"] = *db;
    return c;
  }
  // Every command runs with the access level that handle_rest granted for this request.
  DbResult<Json> run(const Json& cmd) const { return engine.run(cmd, access); }
};

// An absent parameter is returned as a discarded value, so callers can tell it apart from an
// explicit q=null.
DbResult<Json> json_param(const Params& params, const char* key) {
  const std::string* text = param(params, key);
  if (text == nullptr) return Json(Json::value_t::discarded);
  auto v = parse_json(*text);
  if (!v) return bad_input(std::string("invalid '") + key + "': " + v.error());
  return std::move(*v);
}

// Accepts an optional leading '-' followed by digits that parse_u64 accepts, up to INT64_MAX in
// magnitude; "-5" gives -5. The optional in the result is always engaged on success.
DbResult<std::optional<std::int64_t>> int_param(std::string_view key, std::string_view text) {
  std::uint64_t n = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!parse_u64(negative ? text.substr(1) : text, n) ||
      n > static_cast<std::uint64_t>(INT64_MAX)) {
    return bad_input("'" + std::string(key) + "' must be an integer, got " + quoted_form(text));
  }
  const auto v = static_cast<std::int64_t>(n);
  return std::optional<std::int64_t>(negative ? -v : v);
}

// An empty body counts as {}, so a DELETE with no body sends an empty query.
DbResult<Json> body_object(const http::Request& request) {
  if (request.body.empty()) return Json::object();
  auto v = parse_json(request.body);
  if (!v) return bad_input("invalid JSON body: " + v.error());
  if (!v->is_object()) return bad_input("the request body must be a JSON object");
  return std::move(*v);
}

// Collection routes: /api/{collection}/{action}. A collection name may itself hold '/'.
http::Response collection_route(const http::Request& request, const Call& call,
                                const std::string& collection, const std::string& action) {
  // action is the last path segment; unknown actions are 404 before any method check.
  const std::string& m = request.method;
  const bool known = action == "documents" || action == "count" || action == "aggregate" ||
                     action == "text_search" || action == "indexes";
  if (!known) return error_response(404, "not found: " + request.path);
  // Both GET actions and the POST-only aggregate and text_search are reads, and all of them first
  // require that the collection exists.
  const bool reads =
      m == "GET" || (m == "POST" && (action == "aggregate" || action == "text_search"));
  if (reads) {
    // Reads of a collection that does not exist are a 404, not an empty answer.
    std::string db_name = kDefaultDatabase;
    if (const std::string* db = param(call.params, "db")) db_name = *db;
    // A failure to open the database is reported through from_result with the engine's own error
    // kind.
    auto db = call.engine.database(db_name, false);
    if (!db) return from_result(Unexpected(std::move(db.error())));
    if (!(*db)->has_collection(collection))
      return error_response(404, "collection not found: " + collection);
  }
  if (action == "documents" && m == "GET") {
    Json cmd = call.command("find");
    cmd["collection"] = collection;
    for (const char* key : {"q", "sort"}) {
      auto v = json_param(call.params, key);
      if (!v) return from_result(Unexpected(std::move(v.error())));
      // The q parameter travels as "query"; sort keeps its name.
      if (!v->is_discarded()) cmd[key[0] == 'q' ? "query" : key] = std::move(*v);
    }
    for (const char* key : {"skip", "limit"}) {
      if (const std::string* text = param(call.params, key)) {
        auto n = int_param(key, *text);
        if (!n) return from_result(Unexpected(std::move(n.error())));
        cmd[key] = **n;
      }
    }
    return from_result(call.run(cmd));
  }
  if (action == "count" && m == "GET") {
    Json cmd = call.command("count");
    cmd["collection"] = collection;
    auto q = json_param(call.params, "q");
    if (!q) return from_result(Unexpected(std::move(q.error())));
    if (!q->is_discarded()) cmd["query"] = std::move(*q);
    return from_result(call.run(cmd));
  }
  if (action == "indexes" && m == "GET") {
    Json cmd = call.command("list_indexes");
    cmd["collection"] = collection;
    return from_result(call.run(cmd));
  }
  // Writes are POST (insert), PATCH (update) and DELETE (delete) on documents; any other method
  // and action pair ends in 405.
  const bool writes = action == "documents" && (m == "POST" || m == "PATCH" || m == "DELETE");
  const bool posts = m == "POST" && (action == "aggregate" || action == "text_search");
  if (!writes && !posts)
    return error_response(405, "method not allowed: " + m + " " + request.path);
  auto body = body_object(request);
  if (!body) return from_result(Unexpected(std::move(body.error())));
  Json cmd;
  if (action == "aggregate") {
    cmd = call.command("aggregate");
    if (const Json* p = find_member(*body, "pipeline")) cmd["pipeline"] = *p;
  } else if (action == "text_search") {
    cmd = call.command("text_search");
    for (const char* key : {"query", "limit", "highlight"}) {
      if (const Json* v = find_member(*body, key)) cmd[key] = *v;
    }
  } else if (m == "POST") {
    const Json* doc = find_member(*body, "doc");
    const Json* docs = find_member(*body, "docs");
    // Passing both or neither of doc and docs is refused; exactly one decides between insert and
    // insert_many.
    if ((doc == nullptr) == (docs == nullptr))
      return error_response(400, "pass exactly one of 'doc' or 'docs'");
    cmd = call.command(doc != nullptr ? "insert" : "insert_many");
    cmd[doc != nullptr ? "doc" : "docs"] = doc != nullptr ? *doc : *docs;
  } else {
    cmd = call.command(m == "PATCH" ? "update" : "delete");
    const Json* q = find_member(*body, "query");
    // Without a query the command gets {}, which the filter language matches against every
    // document.
    cmd["query"] = q != nullptr ? *q : Json::object();
    if (m == "PATCH") {
      const Json* u = find_member(*body, "update");
      if (u == nullptr) return error_response(400, "missing 'update'");
      cmd["update"] = *u;
    }
  }
  cmd["collection"] = collection;
  // Only the insert writes answer 201; aggregate and text_search POSTs answer 200.
  return from_result(call.run(cmd), m == "POST" && writes ? 201 : 200);
}

// GET /rest/v1/{measurement}?select=field&ts=gte.N&ts=lt.N&tag=eq.v&agg=&interval=&p=&group_by=a,b
http::Response tsdb_route(const http::Request& request, const Call& call,
                          const std::string& measurement) {
  // The accept-profile header is optional, but when present it must name tsdb.
  if (const std::string* profile = request.header("accept-profile");
      profile != nullptr && *profile != "tsdb") {
    return error_response(406, "unsupported profile: " + *profile + " (only tsdb)");
  }
  // POST writes the body's points to the measurement and answers 201; the points are passed on
  // unchecked.
  if (request.method == "POST") {
    auto body = body_object(request);
    if (!body) return from_result(Unexpected(std::move(body.error())));
    Json cmd = call.command("tsdb");
    cmd["engine"] = "tsdb";
    cmd["op"] = "write";
    cmd["measurement"] = measurement;
    if (const Json* points = find_member(*body, "points")) cmd["points"] = *points;
    return from_result(call.run(cmd), 201);
  }
  if (request.method != "GET")
    return error_response(405, "method not allowed: " + request.method + " " + request.path);
  Json cmd = call.command("tsdb");
  cmd["engine"] = "tsdb";
  cmd["op"] = "query";
  cmd["measurement"] = measurement;
  Json tags = Json::object();
  // Each parameter is handled in order, so a repeated select, agg or ts bound keeps its last
  // value.
  for (const auto& [key, value] : call.params) {
    if (key == "db") continue;
    if (key == "select") {
      cmd["field"] = value;
    } else if (key == "ts") {
      // gte.N is the inclusive start, lt.N the exclusive end; gt and lte are turned into those.
      const std::size_t dot = value.find('.');
      // A value without a dot yields an empty op, which is refused after the number has been
      // parsed.
      const std::string op = value.substr(0, dot == std::string::npos ? 0 : dot);
      auto n = int_param("ts", dot == std::string::npos ? value : value.substr(dot + 1));
      if (!n) return from_result(Unexpected(std::move(n.error())));
      if (op == "gte") {
        cmd["start"] = **n;
      } else if (op == "gt") {
        // Timestamps are integers, so an exclusive gt.N is the inclusive start N + 1 and an
        // inclusive lte.N the exclusive end N + 1: ts=gt.10&ts=lte.20 sends start 11 and end 21.
        cmd["start"] = **n + 1;
      } else if (op == "lt") {
        cmd["end"] = **n;
      } else if (op == "lte") {
        cmd["end"] = **n + 1;
      } else {
        return error_response(400,
                              "'ts' takes gte.N, gt.N, lt.N or lte.N, got " + quoted_form(value));
      }
    } else if (key == "agg") {
      cmd["agg"] = value;
    } else if (key == "interval") {
      auto n = int_param("interval", value);
      if (!n) return from_result(Unexpected(std::move(n.error())));
      cmd["interval"] = **n;
    } else if (key == "p") {
      auto v = parse_json(value);
      if (!v || !v->is_number())
        return error_response(400, "'p' must be a number, got " + quoted_form(value));
      cmd["p"] = *v;
    } else if (key == "group_by") {
      Json names = Json::array();
      std::size_t start = 0;
      // Splits on commas and drops empty names: "a,,b," yields ["a", "b"]. The loop ends once
      // start passes the end of the text.
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        if (comma > start) names.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
      cmd["group_by"] = std::move(names);
    } else if (value.rfind("eq.", 0) == 0) {
      tags[key] = value.substr(3);
    } else {
      return error_response(
          400, "tag filter '" + key + "' must be eq.<value>, got " + quoted_form(value));
    }
  }
  // A query must name exactly one field through select.
  if (!cmd.contains("field")) return error_response(400, "missing 'select' (the field to read)");
  if (!tags.empty()) cmd["tags"] = std::move(tags);
  return from_result(call.run(cmd));
}

}  // namespace

// Decodes %XX escapes and copies every other byte, '+' included, unchanged: "a%2Fb" becomes "a/b".
// A '%' needs two hex digits after it.
Expected<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits are read only when two more characters follow the '%'; "%4" at the end fails.
    const int hi = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail("bad percent-encoding in " + quoted_form(text));
    // Example: "%41" gives hi 4 and lo 1, so 4 * 16 + 1 = 65.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits the query string on '&' and each pair at its first '=', decoding key and value separately
// so that an encoded '&' or '=' stays in place.
Expected<Params> parse_query(std::string_view query) {
  Params out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(start, amp - start);
    start = amp + 1;
    // Empty pairs from "&&" or a trailing '&' are skipped.
    if (pair.empty()) continue;
    // A pair without '=' becomes a key with an empty value.
    const std::size_t eq = pair.find('=');
    auto key = percent_decode(pair.substr(0, eq));
    if (!key) return Unexpected(std::move(key.error()));
    auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return Unexpected(std::move(value.error()));
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Without required tokens every request gets read-write access; with them, the token decides the
// access level or the request is refused with 401.
http::Response handle_rest(const http::Request& request, Engine& engine,
                           const Credentials& credentials) {
  Access access = Access::kReadWrite;
  if (credentials.tokens_required()) {
    const std::string* auth = request.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    std::optional<Access> granted;
    // The scheme is matched case-insensitively and something must follow "Bearer "; a header
    // holding only the scheme counts as an invalid token.
    if (auth != nullptr && auth->size() > kBearer.size() &&
        equals_ignore_ascii_case(std::string_view(*auth).substr(0, kBearer.size()), kBearer)) {
      granted = credentials.token(std::string_view(*auth).substr(kBearer.size()));
    }
    if (!granted)
      return error_response(401, auth == nullptr ? "missing bearer token" : "invalid bearer token");
    access = *granted;
  }
  // A malformed query string fails the whole request with 400 before any route is chosen.
  auto params = parse_query(request.query);
  if (!params) return error_response(400, params.error());
  Call call{engine, access, std::move(*params)};

  // Segments are decoded one by one, so an encoded '/' stays inside its segment.
  std::vector<std::string> segs;
  // Starts after the leading '/', so "/api/x/count" splits into api, x and count; a trailing '/'
  // adds an empty last segment.
  std::size_t start = 1;
  while (start <= request.path.size()) {
    std::size_t slash = request.path.find('/', start);
    if (slash == std::string::npos) slash = request.path.size();
    auto seg = percent_decode(std::string_view(request.path).substr(start, slash - start));
    if (!seg) return error_response(400, seg.error());
    segs.push_back(std::move(*seg));
    start = slash + 1;
  }
  // Checked after splitting, so a path not starting with '/' is still decoded and a bad escape in
  // it answers 400, not 404.
  if (request.path.empty() || request.path[0] != '/')
    return error_response(404, "not found: " + request.path);

  // The collection list is wrapped as {"collections": ...} around the engine's result.
  if (segs.size() == 2 && segs[0] == "api" && segs[1] == "collections") {
    if (request.method != "GET")
      return error_response(405, "method not allowed: " + request.method + " " + request.path);
    auto names = call.run(call.command("list_collections"));
    if (!names) return from_result(std::move(names));
    return from_result(Json{{"collections", std::move(*names)}});
  }
  if (segs.size() == 2 && segs[0] == "api" && segs[1] == "sql") {
    if (request.method != "POST")
      return error_response(405, "method not allowed: " + request.method + " " + request.path);
    auto body = body_object(request);
    if (!body) return from_result(Unexpected(std::move(body.error())));
    Json cmd = call.command("sql");
    cmd["engine"] = "sql";
    if (const Json* sql = find_member(*body, "sql")) cmd["sql"] = *sql;
    if (const Json* p = find_member(*body, "params")) cmd["params"] = *p;
    return from_result(call.run(cmd));
  }
  // Segments between "api" and the action are joined with '/', so "/api/a/b/count" and
  // "/api/a%2Fb/count" both name collection "a/b".
  if (segs.size() >= 3 && segs[0] == "api") {
    std::string collection = segs[1];
    // An empty collection, as in "/api//count", ends in 404.
    for (std::size_t i = 2; i + 1 < segs.size(); ++i) collection += "/" + segs[i];
    if (collection.empty()) return error_response(404, "not found: " + request.path);
    return collection_route(request, call, collection, segs.back());
  }
  // Only /rest/v1/{measurement} with a non-empty measurement reaches the time-series route.
  if (segs.size() == 3 && segs[0] == "rest" && segs[1] == "v1" && !segs[2].empty()) {
    return tsdb_route(request, call, segs[2]);
  }
  return error_response(404, "not found: " + request.path);
}

}  // namespace tesvo::devdb
