// The SQL engine: user statements run on the database's own SQLite connection, with the
// store's internal tables, ATTACH, PRAGMA and transaction control kept out of reach.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/text.h"
#include "devdb/database.h"
#include "devdb/sqlite.h"

namespace tesvo::devdb {
namespace {

// Tables whose names begin with this prefix belong to the store itself. The match is exact and
// byte by byte, so user SQL may not name them in any form that reaches the authoriser with this
// spelling.
constexpr std::string_view kInternalPrefix = "_tesvo_";

// True only for a non-null name whose first bytes equal the prefix. substr clamps to the string's
// length, so a short name such as "_tes" simply compares unequal, while "_tesvo_points" matches.
bool is_internal(const char* name) {
  return name != nullptr &&
         std::string_view(name).substr(0, kInternalPrefix.size()) == kInternalPrefix;
}

// State shared between Database::sql and the two SQLite callbacks through their user pointer. The
// authoriser writes the refusal reason, and the progress handler reads the deadline and sets
// timed_out so the error path can report the time limit instead of SQLite's interrupt message.
struct Guard {
  std::string denied;  // why the authoriser refused, for the error text
  std::chrono::steady_clock::time_point deadline;
  bool timed_out = false;
};

// SQLite authoriser callback, installed only while a user statement is compiled. Depending on the
// action, a and b carry object names such as a table or column, so both are checked. Returning
// SQLITE_DENY makes sqlite3_prepare_v2 fail, and the reason left in the guard replaces SQLite's
// generic message.
int authorise(void* user, int action, const char* a, const char* b, const char*, const char*) {
  auto* guard = static_cast<Guard*>(user);
  // Checked before the action switch, so every action on an internal name is refused, plain reads
  // included.
  if (is_internal(a) || is_internal(b)) {
    guard->denied =
        std::string("access to the internal table ") + (is_internal(a) ? a : b) + " is not allowed";
    return SQLITE_DENY;
  }
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      guard->denied = "ATTACH and DETACH are not available";
      return SQLITE_DENY;
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      // Each request is its own transaction; one left open would hold the connection.
      guard->denied = "transaction control is not available; each request runs as one transaction";
      return SQLITE_DENY;
    case SQLITE_PRAGMA:
      guard->denied = "PRAGMA is not available; use DESCRIBE t, SHOW TABLES or SHOW INDEXES FROM t";
      return SQLITE_DENY;
    // Everything else, writes included, passes here; read-only access is enforced later per
    // statement with sqlite3_stmt_readonly.
    default:
      return SQLITE_OK;
  }
}

// Progress callback: a non-zero return makes SQLite abandon the running statement with an
// interrupt error. It compares against the guard's deadline on each call.
int progress(void* user) {
  auto* guard = static_cast<Guard*>(user);
  if (std::chrono::steady_clock::now() < guard->deadline) return 0;
  // Lets the error lambda in Database::sql swap SQLite's interrupt message for the time-limit
  // message.
  guard->timed_out = true;
  return 1;
}

// Converts by the value's storage class in this row, not the column's declared type, so one column
// can give different JSON types across rows. NULL and any unknown type become JSON null.
Json column_value(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, col);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      // The length comes from sqlite3_column_bytes, so text holding NUL bytes is kept whole.
      return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
    }
    case SQLITE_BLOB: {
      // Blobs travel as lower-case hexadecimal; JSON has no byte strings.
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      static const char kHex[] = "0123456789abcdef";
      std::string out;
      out.reserve(n * 2);
      for (std::size_t i = 0; i < n; ++i) {
        // High nibble first, so the byte 0xA5 becomes "a5"; an empty blob gives "".
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
      }
      return out;
    }
    default:
      return nullptr;
  }
}

// Binds one JSON value to the 1-based parameter i. Booleans become 1 or 0, because SQLite has no
// boolean type.
DbResult<void> bind_value(sqlite3_stmt* st, int i, const Json& v) {
  int rc = SQLITE_OK;
  if (v.is_null()) {
    rc = sqlite3_bind_null(st, i);
  } else if (v.is_boolean()) {
    rc = sqlite3_bind_int64(st, i, v.get<bool>() ? 1 : 0);
  } else if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // Values above INT64_MAX do not fit SQLite's signed 64-bit integer, so they are bound as
    // double. Exactness is lost past 2^53; for example, 18446744073709551615 binds as about
    // 1.8e19.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      rc = sqlite3_bind_double(st, i, static_cast<double>(u));
    } else {
      rc = sqlite3_bind_int64(st, i, static_cast<std::int64_t>(u));
    }
  } else if (v.is_number_integer()) {
    // Reached only for signed integers, since unsigned ones took the branch above.
    rc = sqlite3_bind_int64(st, i, v.get<std::int64_t>());
  } else if (v.is_number_float()) {
    rc = sqlite3_bind_double(st, i, v.get<double>());
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    // Arrays and objects are stored as their JSON text, which SQLite's json functions read.
    const std::string s = dump_json(v);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because s is destroyed at the
    // end of this branch.
    rc = sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK)
    return bad_input("cannot bind parameter " + std::to_string(i) + ": " + sqlite3_errstr(rc));
  return {};
}

// Accepts only a bare C-style name: a letter or '_' first, then letters, digits or '_'. "t_1"
// passes; "1t", "a.b" and "\"t\"" fail, so such statements are not treated as catalogue shortcuts
// and go to SQLite as ordinary SQL.
bool is_identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) != 0 || s[0] == '_'))
    return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_')) return false;
  }
  return true;
}

// Splits on ASCII white space after dropping one trailing ';'.
std::vector<std::string> words(std::string_view sql) {
  // "  SHOW   TABLES ; " gives {"SHOW","TABLES"}. Only one ';' is dropped, so "SHOW TABLES;;"
  // leaves the word "TABLES;".
  std::string_view s = trim_white_space(sql);
  if (!s.empty() && s.back() == ';') s = trim_white_space(s.substr(0, s.size() - 1));
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Statements of the catalogue that SQLite spells differently.
struct CatalogueQuery {
  // For kShowTables, table stays empty.
  enum Kind { kShowTables, kDescribe, kShowIndexes } kind;
  std::string table;
};

// Matches exact word counts only. Keywords compare case-insensitively through ascii_upper, while
// the table name is kept as typed: "desc Users;" gives kDescribe with "Users". "SHOW TABLES LIKE
// x" has four words, so it returns nullopt and falls through to SQLite.
std::optional<CatalogueQuery> catalogue_query(std::string_view sql) {
  const std::vector<std::string> w = words(sql);
  // An index past the end is simply false, so the word-count checks and this test never read out
  // of range.
  auto is = [&](std::size_t i, const char* word) {
    return i < w.size() && ascii_upper(w[i]) == word;
  };
  if (w.size() == 2 && is(0, "SHOW") && is(1, "TABLES"))
    return CatalogueQuery{CatalogueQuery::kShowTables, {}};
  if (w.size() == 2 && (is(0, "DESCRIBE") || is(0, "DESC")) && is_identifier(w[1])) {
    return CatalogueQuery{CatalogueQuery::kDescribe, w[1]};
  }
  if (w.size() == 4 && is(0, "SHOW") && (is(1, "INDEXES") || is(1, "INDEX")) && is(2, "FROM") &&
      is_identifier(w[3])) {
    return CatalogueQuery{CatalogueQuery::kShowIndexes, w[3]};
  }
  return std::nullopt;
}

DbResult<Json> rows_of(sqlite3* db, const std::string& sql, const std::vector<std::string>& binds) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return db_fail(ErrorKind::kInternal, st.error());
  for (std::size_t i = 0; i < binds.size(); ++i) st->bind(static_cast<int>(i) + 1, binds[i]);
  Json rows = Json::array();
  while (true) {
    auto r = st->step();
    if (!r) return db_fail(ErrorKind::kInternal, r.error());
    if (!*r) break;
    Json row = Json::array();
    for (int c = 0; c < sqlite3_column_count(st->get()); ++c)
      row.push_back(column_value(st->get(), c));
    rows.push_back(std::move(row));
  }
  return rows;
}

// An internal name is reported as absent rather than refused, so DESCRIBE on it answers "no such
// table". The lookup ignores case and also accepts views.
DbResult<bool> table_exists(sqlite3* db, const std::string& table) {
  if (is_internal(table.c_str())) return false;
  auto rows = rows_of(
      db, "SELECT 1 FROM sqlite_schema WHERE type IN ('table','view') AND name = ? COLLATE NOCASE",
      {table});
  if (!rows) return Unexpected(std::move(rows.error()));
  return !rows->empty();
}

DbResult<Json> run_catalogue(sqlite3* db, const CatalogueQuery& q) {
  if (q.kind == CatalogueQuery::kShowTables) {
    // The backslash ESCAPE makes '_' literal; in LIKE it would otherwise match any character. Both
    // the store's tables and SQLite's own sqlite_ tables are hidden.
    auto rows = rows_of(db,
                        "SELECT name, type FROM sqlite_schema WHERE type IN ('table','view') "
                        "AND name NOT LIKE '\\_tesvo\\_%' ESCAPE '\\' "
                        "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                        {});
    if (!rows) return Unexpected(std::move(rows.error()));
    return Json{{"columns", {"name", "type"}}, {"rows", std::move(*rows)}};
  }
  // DESCRIBE and SHOW INDEXES first confirm the table exists, so a missing or internal name yields
  // kNotFound rather than an empty row list.
  auto exists = table_exists(db, q.table);
  if (!exists) return Unexpected(std::move(exists.error()));
  if (!*exists) return db_fail(ErrorKind::kNotFound, "no such table: " + q.table);
  if (q.kind == CatalogueQuery::kDescribe) {
    auto rows = rows_of(db,
                        "SELECT name, type, \"notnull\" = 0, dflt_value, pk > 0 "
                        "FROM pragma_table_info(?) ORDER BY cid",
                        {q.table});
    if (!rows) return Unexpected(std::move(rows.error()));
    for (Json& row : *rows) {
      row[2] = row[2].get<std::int64_t>() != 0;
      row[4] = row[4].get<std::int64_t>() != 0;
    }
    return Json{{"columns", {"name", "type", "nullable", "default", "primary_key"}},
                {"rows", std::move(*rows)}};
  }
  // Each index row carries its column names as JSON array text built by json_group_array, which is
  // parsed back at 258.
  auto rows = rows_of(db,
                      "SELECT il.name, il.\"unique\", il.origin, "
                      "(SELECT json_group_array(ii.name) FROM pragma_index_info(il.name) AS ii) "
                      "FROM pragma_index_list(?) AS il ORDER BY il.name",
                      {q.table});
  if (!rows) return Unexpected(std::move(rows.error()));
  for (Json& row : *rows) {
    row[1] = row[1].get<std::int64_t>() != 0;
    const std::string origin = row[2].is_string() ? row[2].get<std::string>() : "";
    // The 'pk' and 'u' origin codes get readable names; any other origin is shown as "create
    // index".
    row[2] = origin == "pk" ? "primary key" : origin == "u" ? "unique constraint" : "create index";
    // If the subquery gave NULL or text that does not parse, the index's columns fall back to an
    // empty array.
    auto cols = parse_json(row[3].is_string() ? row[3].get<std::string>() : "[]");
    row[3] = cols ? *cols : Json::array();
  }
  return Json{{"columns", {"name", "unique", "origin", "columns"}}, {"rows", std::move(*rows)}};
}

}  // namespace

// Runs the 'sql' text, which may hold several statements, in one savepoint under the database
// mutex. Only the last statement's result is returned: "INSERT ...; SELECT ..." yields the
// SELECT's columns and rows. With may_write false, any statement SQLite does not judge read-only
// is refused.
DbResult<Json> Database::sql(const Json& cmd, bool may_write) {
  const std::string* text = find_string(cmd, "sql");
  if (text == nullptr || text->empty()) return bad_input("missing 'sql'");
  std::vector<Json> params;
  // A null 'params' is treated like an absent one.
  if (const Json* p = find_member(cmd, "params"); p != nullptr && !p->is_null()) {
    if (!p->is_array()) return bad_input("'params' must be an array of values");
    params.assign(p->begin(), p->end());
  }
  // Held for the whole call, so the savepoint, the callbacks and the Guard pointer are never
  // shared by concurrent requests on this connection.
  std::scoped_lock lock(mu_);
  // Catalogue shortcuts are answered before the savepoint exists, without the authoriser or the
  // time limit.
  if (auto q = catalogue_query(*text)) return run_catalogue(db_, *q);

  Guard guard;
  guard.deadline = std::chrono::steady_clock::now() + kSqlTimeLimit;
  // Several statements in one request succeed or fail together.
  if (auto ok = sqlite_exec(db_, "SAVEPOINT user_sql"); !ok)
    return db_fail(ErrorKind::kInternal, ok.error());
  // The handler is called about every 1000 virtual machine instructions; between calls a statement
  // runs unchecked.
  sqlite3_progress_handler(db_, 1000, progress, &guard);
  // Must run on every exit once the handler is set, success or failure, because the handler holds
  // a pointer to the local guard.
  auto stop_guard = [&] { sqlite3_progress_handler(db_, 0, nullptr, nullptr); };
  // Every failure goes through here. It rolls back to the savepoint and then releases it, so
  // nothing from the request persists and the savepoint is removed. A timeout overrides the given
  // kind and message and is reported as kBadInput.
  auto error = [&](ErrorKind kind, std::string message) -> DbResult<Json> {
    stop_guard();
    (void)sqlite_exec(db_, "ROLLBACK TO user_sql");
    (void)sqlite_exec(db_, "RELEASE user_sql");
    if (guard.timed_out) {
      return db_fail(ErrorKind::kBadInput, "SQL statement interrupted after " +
                                               std::to_string(kSqlTimeLimit.count()) + " s");
    }
    return db_fail(kind, std::move(message));
  };

  // Overwritten by the first statement; a request with no statements returns an error before this
  // value is used.
  Json result = Json{{"rows_affected", 0}};
  // rest is advanced by sqlite3_prepare_v2's tail pointer, so each pass compiles the next
  // statement from the remaining text.
  const char* rest = text->data();
  const char* end = text->data() + text->size();
  int statements = 0;
  while (rest < end) {
    sqlite3_stmt* raw = nullptr;
    guard.denied.clear();
    // The authoriser judges statements while they are compiled; the store's own statements run
    // without it.
    sqlite3_set_authorizer(db_, authorise, &guard);
    const int rc = sqlite3_prepare_v2(db_, rest, static_cast<int>(end - rest), &raw, &rest);
    // The authoriser is removed right after compiling, so catalogue and savepoint SQL on this
    // connection run unjudged.
    sqlite3_set_authorizer(db_, nullptr, nullptr);
    // Stmt owns the statement, so every early return finalises it.
    Stmt st(raw);
    if (rc != SQLITE_OK) {
      return error(ErrorKind::kBadInput, guard.denied.empty() ? sqlite_error(db_) : guard.denied);
    }
    if (raw == nullptr) continue;  // only white space or a comment was left
    ++statements;
    // Checked per statement before it runs. Earlier statements in the request have already run,
    // but error() rolls them back.
    if (!may_write && sqlite3_stmt_readonly(raw) == 0) {
      return error(ErrorKind::kForbidden,
                   "permission denied: read-only access cannot run SQL that writes");
    }
    const int wanted = sqlite3_bind_parameter_count(raw);
    // 'params' can only feed the first statement. "SELECT ?; SELECT 1" with [5] is refused when
    // the second statement is reached.
    if (statements > 1 && !params.empty()) {
      return error(ErrorKind::kBadInput, "'params' can only be used with a single statement");
    }
    // A mismatch is refused both ways. "WHERE a = ? AND b = ?" with [1] gives "statement has 2
    // parameter(s) but 'params' holds 1", and params sent to a statement without placeholders also
    // fail.
    if (static_cast<std::size_t>(wanted) != params.size()) {
      return error(ErrorKind::kBadInput, "statement has " + std::to_string(wanted) +
                                             " parameter(s) but 'params' holds " +
                                             std::to_string(params.size()));
    }
    for (int i = 0; i < wanted; ++i) {
      if (auto ok = bind_value(raw, i + 1, params[static_cast<std::size_t>(i)]); !ok) {
        return error(ok.error().kind, std::move(ok.error().message));
      }
    }
    // Column names are read before stepping. Statements that return no rows, such as INSERT
    // without RETURNING, have zero columns.
    const int ncols = sqlite3_column_count(raw);
    Json columns = Json::array();
    for (int c = 0; c < ncols; ++c) {
      const char* name = sqlite3_column_name(raw, c);
      columns.push_back(name != nullptr ? name : "");
    }
    Json rows = Json::array();
    bool truncated = false;
    // sqlite3_changes() keeps the count of the last INSERT/UPDATE/DELETE, even across DDL.
    const sqlite3_int64 changes_before = sqlite3_total_changes64(db_);
    while (true) {
      auto r = st.step();
      if (!r) return error(ErrorKind::kBadInput, r.error());
      if (!*r) break;
      // Stepping stops at the first row past kMaxSqlRows, so truncated means at least one more row
      // existed.
      if (rows.size() >= kMaxSqlRows) {
        truncated = true;
        break;
      }
      Json row = Json::array();
      for (int c = 0; c < ncols; ++c) row.push_back(column_value(raw, c));
      rows.push_back(std::move(row));
    }
    // Statements with result columns report columns and rows; others report rows_affected.
    if (ncols > 0) {
      result = Json{{"columns", std::move(columns)}, {"rows", std::move(rows)}};
      if (truncated) result["truncated"] = true;
    } else {
      const bool changed = sqlite3_total_changes64(db_) != changes_before;
      result = Json{{"rows_affected", changed ? sqlite3_changes64(db_) : 0}};
    }
  }
  // For example, text made only of ';' or comments.
  if (statements == 0) return error(ErrorKind::kBadInput, "no SQL statement to run");
  // Removed before RELEASE, so releasing the savepoint is not subject to the deadline.
  stop_guard();
  // Releasing the outermost savepoint, when no other transaction is open, commits the request's
  // work.
  if (auto ok = sqlite_exec(db_, "RELEASE user_sql"); !ok) {
    return error(ErrorKind::kInternal, ok.error());
  }
  return result;
}

}  // namespace tesvo::devdb
