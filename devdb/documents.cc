// Documents and text indexes. Documents are kept as compact JSON text in one table keyed by
// (collection, _id); filters are evaluated here over the parsed documents.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include "devdb/database.h"
#include "devdb/pipeline.h"
#include "devdb/sqlite.h"

namespace tesvo::devdb {
namespace {

// Collections, documents and time-series points live in one SQLite file. The seq column is the
// rowid that each collection's FTS table reuses, so a document and its text-index row share one
// number. UNIQUE(collection, id) is what insert_locked turns into its duplicate-_id error. The id
// column holds the JSON encoding of _id, so the string "7" and the number 7 are different ids.
const char* const kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=FULL;
CREATE TABLE IF NOT EXISTS _tesvo_collections(
  name TEXT PRIMARY KEY,
  text_fields TEXT
);
CREATE TABLE IF NOT EXISTS _tesvo_documents(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  collection TEXT NOT NULL,
  id TEXT NOT NULL,
  body TEXT NOT NULL,
  UNIQUE(collection, id)
);
CREATE TABLE IF NOT EXISTS _tesvo_points(
  measurement TEXT NOT NULL,
  ts INTEGER NOT NULL,
  tags TEXT NOT NULL,
  fields TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS _tesvo_points_by_time ON _tesvo_points(measurement, ts);
)sql";

// Wraps a message as a kInternal error, for storage failures rather than bad requests.
DbError internal(std::string message) { return DbError{ErrorKind::kInternal, std::move(message)}; }

Unexpected<DbError> internal_fail(std::string message) {
  return Unexpected<DbError>(internal(std::move(message)));
}

// An empty name is rejected like a missing one, so no collection can be called "".
DbResult<std::string> required_collection(const Json& cmd) {
  const std::string* c = find_string(cmd, "collection");
  if (c == nullptr || c->empty()) return bad_input("missing 'collection'");
  return *c;
}

// `skip` and `limit`: absent or null give nothing; otherwise a non-negative integer.
DbResult<std::optional<std::uint64_t>> optional_count(const Json& cmd, const char* name) {
  // Example: 5 gives 5, -1 gives an error, and 2.5 gives an error because a floating number is
  // neither an unsigned nor a signed integer.
  const Json* v = find_member(cmd, name);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()));
  }
  return bad_input(std::string("'") + name + "' must be a non-negative integer, got " +
                   dump_json(*v));
}

// An absent or null 'query' compiles the empty object, the same filter load_all and
// create_text_index use for whole-collection scans.
DbResult<Filter> compile_filter(const Json& cmd) {
  const Json* q = find_member(cmd, "query");
  static const Json kEmpty = Json::object();
  auto f = Filter::compile(q == nullptr || q->is_null() ? kEmpty : *q);
  if (!f) return bad_input(std::move(f.error()));
  return std::move(*f);
}

// 24 hexadecimal digits: the creation second, then 64 random bits. Unique enough for a
// development store, and ids sort roughly by creation time.
std::string new_object_id() {
  // One generator per thread, seeded once, so concurrent callers never share generator state.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Seconds since the epoch cut to 32 bits, which fills exactly the first 8 hex digits.
  const auto secs =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::uint64_t r = gen();
  // 8 + 16 hex digits plus the terminating NUL that snprintf writes.
  char buf[25];
  std::snprintf(buf, sizeof buf, "%08x%016llx", static_cast<unsigned>(secs),
                static_cast<unsigned long long>(r));
  return std::string(buf, 24);
}

// Counts container levels: a scalar is 0, {} is 1, and {"a":[1]} is 2.
int nesting(const Json& v) {
  int deepest = 0;
  if (v.is_object() || v.is_array()) {
    for (const Json& e : v) deepest = std::max(deepest, nesting(e));
    return deepest + 1;
  }
  return 0;
}

// Stored documents must parse again: bounded in size and well inside the parser's nesting limit
// (an update can make a document deeper than any request could).
DbResult<std::string> check_size(const Json& doc) {
  // Depth is checked before dumping, so the document is measured before any text is produced from
  // it.
  if (nesting(doc) > kMaxDocumentDepth) {
    return bad_input("document nested too deeply (limit " + std::to_string(kMaxDocumentDepth) +
                     " levels)");
  }
  std::string text = dump_json(doc);
  if (text.size() > kMaxDocumentBytes) {
    return bad_input("document too large (" + std::to_string(text.size()) + " bytes, limit " +
                     std::to_string(kMaxDocumentBytes) + ")");
  }
  // The dumped text is returned so callers store exactly what was measured and need not dump
  // again.
  return text;
}

// The text a field contributes to a text index: a string, or the strings of an array.
std::string text_of(const Json& doc, const std::string& field) {
  // Missing fields and non-string, non-array values contribute empty text rather than an error.
  const Json* v = path_lookup(doc, field);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  std::string out;
  if (v->is_array()) {
    for (const Json& e : *v) {
      // Example: ["red", 3, "blue"] yields "red blue"; the number is skipped.
      if (!e.is_string()) continue;
      if (!out.empty()) out += ' ';
      out += e.get<std::string>();
    }
  }
  return out;
}

// Search text becomes a query of quoted words joined by OR, so no user text can reach the FTS
// query syntax and documents holding more of the words rank higher.
std::string fts_query(const std::string& text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += " OR ";
    out += '"' + word + '"';
    word.clear();
  };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are kept, so UTF-8 letters stay inside words. A double quote always
    // ends a word, so no quote can break out of the quoting added by flush.
    if (u >= 0x80 || std::isalnum(u) != 0 || c == '_') {
      word += c;
    } else {
      flush();
    }
  }
  // Flushes the last word, which has no separator after it. Example: "C++ rocks!" becomes "C" OR
  // "rocks".
  flush();
  return out;
}

}  // namespace

Expected<std::unique_ptr<Database>> Database::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // On failure SQLite may still hand back a handle carrying the error text, which is read before
  // the handle is closed.
  if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    std::string msg = raw != nullptr ? sqlite_error(raw) : "out of memory";
    sqlite3_close(raw);
    return fail("cannot open " + path + ": " + msg);
  }
  // Owned from here on, so every later early return closes the connection through the destructor.
  std::unique_ptr<Database> db(new Database(raw));
  // Extended codes let insert_locked tell SQLITE_CONSTRAINT_UNIQUE apart from other constraint
  // failures.
  sqlite3_extended_result_codes(raw, 1);
  // A document may be 16 MiB; leave room above it, and nothing much larger.
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, 64 << 20);
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  // The schema uses IF NOT EXISTS throughout, so reopening an existing file leaves its data as it
  // was.
  if (auto ok = sqlite_exec(raw, kSchema); !ok) {
    return fail("cannot prepare " + path + ": " + ok.error());
  }
  return db;
}

Database::~Database() { sqlite3_close_v2(db_); }

// Names come back in alphabetical order because of the ORDER BY.
DbResult<Json> Database::list_collections() {
  std::scoped_lock lock(mu_);
  auto st = Stmt::prepare(db_, "SELECT name FROM _tesvo_collections ORDER BY name");
  if (!st) return internal_fail(st.error());
  Json names = Json::array();
  while (true) {
    auto row = st->step();
    if (!row) return internal_fail(row.error());
    if (!*row) break;
    names.push_back(std::string(st->text(0)));
  }
  return names;
}

bool Database::has_collection(const std::string& name) {
  std::scoped_lock lock(mu_);
  auto st = Stmt::prepare(db_, "SELECT 1 FROM _tesvo_collections WHERE name = ?");
  // A failed prepare reads as "no such collection".
  if (!st) return false;
  st->bind(1, name);
  auto row = st->step();
  return row && *row;
}

// Takes no lock. Every caller shown already holds mu_, or runs inside a callback of a method that
// holds it.
DbResult<void> Database::scan(const std::string& collection, const Filter& filter,
                              const std::function<bool(Stored&)>& visit, ScanStats* stats) {
  // A filter that pins _id to one value becomes a single-row lookup on the UNIQUE key instead of a
  // full walk in seq order.
  const Json* id = filter.id_equality();
  auto st = Stmt::prepare(db_, id != nullptr ? "SELECT seq, body FROM _tesvo_documents "
                                               "WHERE collection = ? AND id = ?"
                                             : "SELECT seq, body FROM _tesvo_documents "
                                               "WHERE collection = ? ORDER BY seq");
  if (!st) return internal_fail(st.error());
  st->bind(1, collection);
  // Encoded with dump_json, the same encoding insert_locked stores in the id column, so the lookup
  // finds the row.
  if (id != nullptr) st->bind(2, dump_json(*id));
  if (stats != nullptr) stats->by_id = id != nullptr;
  while (true) {
    auto row = st->step();
    if (!row) return internal_fail(row.error());
    if (!*row) return {};
    // Rows that fail to parse stop the whole scan with an internal error rather than being
    // skipped.
    auto body = parse_json(st->text(1));
    if (!body) return internal_fail("stored document is damaged: " + body.error());
    // Counts every parsed row, including those the filter then rejects, so explain shows the work
    // done and not the result size.
    if (stats != nullptr) ++stats->examined;
    Stored doc{st->int64(0), std::move(*body)};
    // The filter is applied even after an id lookup, because it may test more than _id.
    if (!filter.matches(doc.body)) continue;
    // A false return from visit ends the scan successfully; find uses this to stop once its limit
    // is reached.
    if (!visit(doc)) return {};
  }
}

DbResult<std::vector<Json>> Database::load_all(const std::string& collection) {
  std::vector<Json> docs;
  // Built once from the empty object and reused; scan always receives a filter.
  static const Filter kAll = *Filter::compile(Json::object());
  auto ok = scan(
      collection, kAll,
      [&](Stored& d) {
        docs.push_back(std::move(d.body));
        return true;
      },
      nullptr);
  // Takes no lock itself, because it is called from aggregate's pipeline callback while mu_ is
  // already held.
  if (!ok) return Unexpected(std::move(ok.error()));
  return docs;
}

DbResult<Json> Database::find(const Json& cmd) {
  std::scoped_lock lock(mu_);
  return find_locked(cmd, nullptr);
}

DbResult<Json> Database::find_locked(const Json& cmd, ScanStats* stats) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  auto filter = compile_filter(cmd);
  if (!filter) return Unexpected(std::move(filter.error()));
  SortSpec sort;
  if (const Json* s = find_member(cmd, "sort")) {
    auto keys = compile_sort(*s);
    if (!keys) return bad_input(std::move(keys.error()));
    sort = std::move(*keys);
  }
  auto skip = optional_count(cmd, "skip");
  if (!skip) return Unexpected(std::move(skip.error()));
  auto limit = optional_count(cmd, "limit");
  if (!limit) return Unexpected(std::move(limit.error()));
  const std::uint64_t to_skip = skip->value_or(0);
  // Example: skip 2 with limit 3 keeps the 3rd, 4th and 5th matching documents.
  const std::uint64_t to_take = limit->value_or(0);  // 0: no limit

  std::vector<Json> docs;
  std::uint64_t skipped = 0;
  auto ok = scan(
      *collection, *filter,
      [&](Stored& d) {
        // Skipping inside the scan is only correct when scan order is final. With a sort, every
        // match is collected and skipped later.
        if (sort.empty() && skipped < to_skip) {
          ++skipped;
          return true;
        }
        docs.push_back(std::move(d.body));
        // Without a sort the scan order is the answer's order, so it can stop early.
        return !(sort.empty() && to_take != 0 && docs.size() >= to_take);
      },
      stats);
  if (!ok) return Unexpected(std::move(ok.error()));
  Json out = Json::array();
  // Sorted results are cut only after sorting. Example: 10 matches with skip 2 and limit 3 return
  // sorted positions 2, 3 and 4.
  if (!sort.empty()) {
    sort_documents(docs, sort);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (i < to_skip) continue;
      if (to_take != 0 && out.size() >= to_take) break;
      out.push_back(std::move(docs[i]));
    }
    return out;
  }
  for (Json& d : docs) out.push_back(std::move(d));
  return out;
}

DbResult<Json> Database::count(const Json& cmd) {
  std::scoped_lock lock(mu_);
  return count_locked(cmd, nullptr);
}

// Only the callback's count is kept; the matching documents are not retained.
DbResult<Json> Database::count_locked(const Json& cmd, ScanStats* stats) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  auto filter = compile_filter(cmd);
  if (!filter) return Unexpected(std::move(filter.error()));
  std::uint64_t n = 0;
  auto ok = scan(
      *collection, *filter,
      [&](Stored&) {
        ++n;
        return true;
      },
      stats);
  if (!ok) return Unexpected(std::move(ok.error()));
  return Json{{"count", n}};
}

DbResult<Json> Database::aggregate(const Json& cmd) {
  std::scoped_lock lock(mu_);
  return aggregate_locked(cmd, nullptr);
}

DbResult<Json> Database::aggregate_locked(const Json& cmd, ScanStats* stats) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  const Json* stages = find_member(cmd, "pipeline");
  if (stages == nullptr) return bad_input("missing 'pipeline'");
  auto pipeline = Pipeline::compile(*stages);
  if (!pipeline) return bad_input(std::move(pipeline.error()));
  // A leading $match narrows the scan (and may use the _id key).
  static const Json kEmpty = Json::object();
  // Only a $match in first position is pushed into the scan; otherwise the empty filter makes scan
  // read the whole collection.
  const Json* first = pipeline->leading_match();
  auto filter = Filter::compile(first != nullptr ? *first : kEmpty);
  if (!filter) return bad_input(std::move(filter.error()));
  std::vector<Json> docs;
  auto ok = scan(
      *collection, *filter,
      [&](Stored& d) {
        docs.push_back(std::move(d.body));
        return true;
      },
      stats);
  if (!ok) return Unexpected(std::move(ok.error()));
  // The callback lets stages read another whole collection by name. Its errors, like all pipeline
  // failures, are reported as bad input.
  auto rows = pipeline->run(std::move(docs),
                            [this](const std::string& name) -> Expected<std::vector<Json>> {
                              auto all = load_all(name);
                              if (!all) return fail(std::move(all.error().message));
                              return std::move(*all);
                            });
  if (!rows) return bad_input(std::move(rows.error()));
  Json out = Json::array();
  for (Json& r : *rows) out.push_back(std::move(r));
  return out;
}

DbResult<Json> Database::explain(const Json& cmd) {
  // Validation happens before the lock is taken, so a malformed request never waits on mu_.
  const Json* inner = find_member(cmd, "inner");
  if (inner == nullptr || !inner->is_object()) return bad_input("missing 'inner'");
  const std::string* which = find_string(*inner, "cmd");
  if (which == nullptr) return bad_input("missing 'cmd' in 'inner'");
  // The inner command runs through its *_locked variant with a stats sink, so the single lock
  // covers both the command and the timing.
  std::scoped_lock lock(mu_);
  ScanStats stats;
  const auto start = std::chrono::steady_clock::now();
  // Starts as the error for an unknown command; exactly one of the three assignments below
  // replaces it when the name matches.
  DbResult<Json> result =
      bad_input("explain supports find, count and aggregate, got '" + *which + "'");
  if (*which == "find") result = find_locked(*inner, &stats);
  if (*which == "count") result = count_locked(*inner, &stats);
  if (*which == "aggregate") result = aggregate_locked(*inner, &stats);
  if (!result) return Unexpected(std::move(result.error()));
  // Measured after the command succeeds, so it covers parsing, filtering, sorting and pipeline
  // work, not just the SQL.
  const double elapsed =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  Json plan = Json::object();
  plan["command"] = *which;
  plan["collection"] = find_string(*inner, "collection") ? *find_string(*inner, "collection") : "";
  plan["strategy"] = stats.by_id ? "id_lookup" : "collection_scan";
  plan["index_used"] = stats.by_id ? Json("_id_") : Json(nullptr);
  plan["examined"] = stats.examined;
  plan["elapsed_ms"] = elapsed;
  if (*which == "count") {
    // count returns {"count": n}, while find and aggregate return arrays whose size is the number
    // returned.
    plan["returned"] = (*result)["count"];
  } else {
    plan["returned"] = result->size();
  }
  if (*which == "aggregate") {
    // Reached only after aggregate_locked succeeded, so 'pipeline' exists and compiles; it is
    // recompiled only to list its stage names.
    auto p = Pipeline::compile(*find_member(*inner, "pipeline"));
    if (p) plan["stages"] = p->stage_names();
  } else {
    const Json* q = find_member(*inner, "query");
    plan["filter"] = q != nullptr ? *q : Json::object();
    if (const Json* s = find_member(*inner, "sort")) plan["sort"] = *s;
  }
  return plan;
}

// A NULL text_fields column means the collection has no text index.
std::optional<Database::TextIndex> Database::text_index(const std::string& collection) {
  auto st = Stmt::prepare(db_, "SELECT rowid, text_fields FROM _tesvo_collections WHERE name = ?");
  if (!st) return std::nullopt;
  st->bind(1, collection);
  auto row = st->step();
  if (!row || !*row || sqlite3_column_type(st->get(), 1) == SQLITE_NULL) return std::nullopt;
  auto fields = parse_json(st->text(1));
  if (!fields || !fields->is_array()) return std::nullopt;
  TextIndex index;
  // The FTS table is named after the collection's rowid, so the collection name itself never
  // appears in SQL text. Example: rowid 3 gives _tesvo_fts_3.
  index.table = "_tesvo_fts_" + std::to_string(st->int64(0));
  // Column ci of the FTS table holds fields[i]; the order here must match the order used when the
  // table was created.
  for (const Json& f : *fields) {
    if (f.is_string()) index.fields.push_back(f.get<std::string>());
  }
  return index;
}

DbResult<Json> Database::list_indexes(const Json& cmd) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  // has_collection takes mu_ itself, so it runs before this method acquires the lock.
  if (!has_collection(*collection)) {
    return db_fail(ErrorKind::kNotFound, "collection not found: " + *collection);
  }
  std::scoped_lock lock(mu_);
  Json out = Json::array();
  // Every existing collection lists the _id index, because the UNIQUE(collection, id) constraint
  // always backs it.
  out.push_back(Json{{"name", "_id_"}, {"type", "primary"}, {"fields", {"_id"}}, {"unique", true}});
  if (auto index = text_index(*collection)) {
    out.push_back(Json{{"name", "text"},
                       {"type", "text"},
                       {"fields", index->fields},
                       {"ranking", "bm25"},
                       {"unique", false}});
  }
  return out;
}

DbResult<void> Database::ensure_collection(const std::string& collection) {
  // OR IGNORE leaves an existing row untouched, including any text_fields it already records.
  auto st = Stmt::prepare(db_, "INSERT OR IGNORE INTO _tesvo_collections(name) VALUES (?)");
  if (!st) return internal_fail(st.error());
  st->bind(1, collection);
  if (auto r = st->step(); !r) return internal_fail(r.error());
  return {};
}

DbResult<void> Database::index_text(const TextIndex& index, std::int64_t seq, const Json& body) {
  // Example with two fields: INSERT INTO t(rowid, c0, c1) VALUES (?, ?, ?). The rowid is the
  // document's seq, which is how search results join back to documents.
  std::string sql = "INSERT INTO " + index.table + "(rowid";
  std::string values = ") VALUES (?";
  for (std::size_t i = 0; i < index.fields.size(); ++i) {
    sql += ", c" + std::to_string(i);
    values += ", ?";
  }
  auto st = Stmt::prepare(db_, sql + values + ")");
  if (!st) return internal_fail(st.error());
  st->bind(1, seq);
  for (std::size_t i = 0; i < index.fields.size(); ++i) {
    // Parameter 1 is the rowid, so field i binds at position i + 2.
    st->bind(static_cast<int>(i) + 2, text_of(body, index.fields[i]));
  }
  if (auto r = st->step(); !r) return internal_fail(r.error());
  return {};
}

DbResult<void> Database::unindex_text(const TextIndex& index, std::int64_t seq) {
  auto st = Stmt::prepare(db_, "DELETE FROM " + index.table + " WHERE rowid = ?");
  if (!st) return internal_fail(st.error());
  st->bind(1, seq);
  if (auto r = st->step(); !r) return internal_fail(r.error());
  return {};
}

DbResult<std::string> Database::insert_locked(const std::string& collection, Json doc,
                                              const std::optional<TextIndex>& index) {
  if (!doc.is_object()) return bad_input("a document must be a JSON object, got " + dump_json(doc));
  auto it = doc.find("_id");
  if (it == doc.end()) {
    // Only a missing _id is generated; any other non-null, non-array value is kept as the caller
    // gave it.
    doc["_id"] = new_object_id();
  } else if (it->is_array() || it->is_null()) {
    return bad_input("'_id' cannot be null or an array");
  }
  // The JSON encoding of _id, so a string id keeps its quotes. This is both the stored key and the
  // value returned to the caller.
  const std::string id = dump_json(doc["_id"]);
  auto text = check_size(doc);
  if (!text) return Unexpected(std::move(text.error()));
  auto st =
      Stmt::prepare(db_, "INSERT INTO _tesvo_documents(collection, id, body) VALUES (?, ?, ?)");
  if (!st) return internal_fail(st.error());
  st->bind(1, collection).bind(2, id).bind(3, *text);
  if (auto r = st->step(); !r) {
    // Only a uniqueness violation is reported as the caller's fault; any other failure stays
    // internal.
    if (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) {
      return bad_input("duplicate _id " + id + " in collection '" + collection + "'");
    }
    return internal_fail(r.error());
  }
  if (index) {
    // sqlite3_last_insert_rowid is the seq just assigned, linking the FTS row to the new document.
    if (auto ok = index_text(*index, sqlite3_last_insert_rowid(db_), doc); !ok) {
      return Unexpected(std::move(ok.error()));
    }
  }
  return id;
}

DbResult<Json> Database::insert(const Json& cmd) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  const Json* doc = find_member(cmd, "doc");
  if (doc == nullptr) return bad_input("missing 'doc'");
  std::scoped_lock lock(mu_);
  Transaction tx(db_);
  if (auto ok = tx.begin(); !ok) return internal_fail(ok.error());
  if (auto ok = ensure_collection(*collection); !ok) return Unexpected(std::move(ok.error()));
  // The collection row is created inside the same transaction as the document, and the text index
  // is looked up afterwards so an index that already exists is honoured.
  auto id = insert_locked(*collection, *doc, text_index(*collection));
  if (!id) return Unexpected(std::move(id.error()));
  if (auto ok = tx.commit(); !ok) return internal_fail(ok.error());
  // insert_locked returns JSON text it produced itself, so parsing it back cannot fail.
  return Json{{"inserted_id", *parse_json(*id)}};
}

DbResult<Json> Database::insert_many(const Json& cmd) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  const Json* docs = find_member(cmd, "docs");
  if (docs == nullptr) return bad_input("missing 'docs'");
  if (!docs->is_array()) return bad_input("'docs' must be an array of documents");
  std::scoped_lock lock(mu_);
  // All or nothing: one bad document leaves the collection as it was.
  Transaction tx(db_);
  if (auto ok = tx.begin(); !ok) return internal_fail(ok.error());
  if (auto ok = ensure_collection(*collection); !ok) return Unexpected(std::move(ok.error()));
  // Looked up once for the whole batch rather than once per document.
  const auto index = text_index(*collection);
  Json ids = Json::array();
  std::size_t n = 0;
  for (const Json& d : *docs) {
    auto id = insert_locked(*collection, d, index);
    if (!id) {
      // Prefixes the zero-based position of the failing document. Example: "document 3: duplicate
      // _id ...".
      id.error().message = "document " + std::to_string(n) + ": " + id.error().message;
      return Unexpected(std::move(id.error()));
    }
    ids.push_back(*parse_json(*id));
    ++n;
  }
  if (auto ok = tx.commit(); !ok) return internal_fail(ok.error());
  return Json{{"inserted_ids", std::move(ids)}};
}

DbResult<Json> Database::update(const Json& cmd) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  auto filter = compile_filter(cmd);
  if (!filter) return Unexpected(std::move(filter.error()));
  const Json* update = find_member(cmd, "update");
  if (update == nullptr) return bad_input("missing 'update'");
  if (auto ok = check_update(*update); !ok) return bad_input(std::move(ok.error()));
  std::scoped_lock lock(mu_);
  Transaction tx(db_);
  if (auto ok = tx.begin(); !ok) return internal_fail(ok.error());
  // All matches are collected before any write, so the rows are not modified while the scan
  // statement is still reading them.
  std::vector<Stored> matched;
  auto ok = scan(
      *collection, *filter,
      [&](Stored& d) {
        matched.push_back(std::move(d));
        return true;
      },
      nullptr);
  if (!ok) return Unexpected(std::move(ok.error()));
  const auto index = text_index(*collection);
  std::uint64_t modified = 0;
  for (Stored& d : matched) {
    // apply_update edits the parsed body in place and reports whether anything changed; documents
    // that did not change are neither rewritten nor reindexed.
    auto changed = apply_update(d.body, *update);
    if (!changed) return bad_input(std::move(changed.error()));
    if (!*changed) continue;
    // Re-checked because an update can make a document larger or deeper than the insert allowed.
    auto text = check_size(d.body);
    if (!text) return Unexpected(std::move(text.error()));
    auto st = Stmt::prepare(db_, "UPDATE _tesvo_documents SET body = ? WHERE seq = ?");
    if (!st) return internal_fail(st.error());
    st->bind(1, *text).bind(2, d.seq);
    if (auto r = st->step(); !r) return internal_fail(r.error());
    if (index) {
      // The FTS row is deleted and re-added under the same seq, so it always reflects the new
      // body.
      if (auto u = unindex_text(*index, d.seq); !u) return Unexpected(std::move(u.error()));
      if (auto u = index_text(*index, d.seq, d.body); !u) return Unexpected(std::move(u.error()));
    }
    ++modified;
  }
  if (auto c = tx.commit(); !c) return internal_fail(c.error());
  // "matched" counts every document the filter selected, "modified" only those apply_update
  // changed.
  return Json{{"matched", matched.size()}, {"modified", modified}};
}

DbResult<Json> Database::remove(const Json& cmd) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  // A query must be given explicitly, so leaving it out cannot fall back to the empty filter that
  // compile_filter would use.
  if (find_member(cmd, "query") == nullptr) return bad_input("missing 'query'");
  auto filter = compile_filter(cmd);
  if (!filter) return Unexpected(std::move(filter.error()));
  std::scoped_lock lock(mu_);
  Transaction tx(db_);
  if (auto ok = tx.begin(); !ok) return internal_fail(ok.error());
  // Only seqs are collected, and the deletes happen after the scan has finished.
  std::vector<std::int64_t> seqs;
  auto ok = scan(
      *collection, *filter,
      [&](Stored& d) {
        seqs.push_back(d.seq);
        return true;
      },
      nullptr);
  if (!ok) return Unexpected(std::move(ok.error()));
  const auto index = text_index(*collection);
  auto st = Stmt::prepare(db_, "DELETE FROM _tesvo_documents WHERE seq = ?");
  if (!st) return internal_fail(st.error());
  for (std::int64_t seq : seqs) {
    // Resets the one prepared statement so it can run again for the next seq.
    sqlite3_reset(st->get());
    st->bind(1, seq);
    if (auto r = st->step(); !r) return internal_fail(r.error());
    if (index) {
      if (auto u = unindex_text(*index, seq); !u) return Unexpected(std::move(u.error()));
    }
  }
  if (auto c = tx.commit(); !c) return internal_fail(c.error());
  return Json{{"deleted", seqs.size()}};
}

DbResult<Json> Database::create_text_index(const Json& cmd) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  const Json* fields = find_member(cmd, "fields");
  // Between 1 and 16 non-empty field names; each name becomes one FTS column c0 to c15.
  if (fields == nullptr || !fields->is_array() || fields->empty() || fields->size() > 16) {
    return bad_input("'fields' must be an array of 1 to 16 field names");
  }
  for (const Json& f : *fields) {
    if (!f.is_string() || f.get_ref<const std::string&>().empty()) {
      return bad_input("'fields' must be an array of 1 to 16 field names");
    }
  }
  std::scoped_lock lock(mu_);
  Transaction tx(db_);
  if (auto ok = tx.begin(); !ok) return internal_fail(ok.error());
  if (auto ok = ensure_collection(*collection); !ok) return Unexpected(std::move(ok.error()));
  // Any previous FTS table is dropped and then rebuilt, so calling this again replaces the field
  // list instead of adding to it.
  if (auto old = text_index(*collection)) {
    if (auto ok = sqlite_exec(db_, ("DROP TABLE IF EXISTS " + old->table).c_str()); !ok) {
      return internal_fail(ok.error());
    }
  }
  auto st = Stmt::prepare(db_, "UPDATE _tesvo_collections SET text_fields = ? WHERE name = ?");
  if (!st) return internal_fail(st.error());
  st->bind(1, dump_json(*fields)).bind(2, *collection);
  if (auto r = st->step(); !r) return internal_fail(r.error());
  // Read back after the UPDATE to obtain the rowid-based table name and the field list exactly as
  // text_index will see them later.
  auto index = text_index(*collection);
  if (!index) return internal_fail("text index was not recorded");
  std::string ddl = "CREATE VIRTUAL TABLE " + index->table + " USING fts5(";
  for (std::size_t i = 0; i < index->fields.size(); ++i)
    ddl += (i ? ", c" : "c") + std::to_string(i);
  // unicode61 with remove_diacritics 2 folds accented letters, so "café" and "cafe" match.
  ddl += ", tokenize = 'unicode61 remove_diacritics 2')";
  if (auto ok = sqlite_exec(db_, ddl.c_str()); !ok) return internal_fail(ok.error());
  std::uint64_t n = 0;
  static const Filter kAll = *Filter::compile(Json::object());
  DbResult<void> indexed;
  auto ok = scan(
      *collection, kAll,
      [&](Stored& d) {
        // Keeps only the latest result. Returning false stops the scan at the first failure, and
        // that error is reported below.
        indexed = index_text(*index, d.seq, d.body);
        ++n;
        return indexed.has_value();
      },
      nullptr);
  if (!ok) return Unexpected(std::move(ok.error()));
  if (!indexed) return Unexpected(std::move(indexed.error()));
  if (auto c = tx.commit(); !c) return internal_fail(c.error());
  return Json{{"collection", *collection}, {"fields", *fields}, {"indexed", n}};
}

DbResult<Json> Database::text_search(const Json& cmd) {
  auto collection = required_collection(cmd);
  if (!collection) return Unexpected(std::move(collection.error()));
  const std::string* query = find_string(cmd, "query");
  if (query == nullptr || query->empty()) return bad_input("missing 'query'");
  // Defaults to 10 hits; an explicit limit is capped at 1000.
  std::uint64_t limit = 10;
  if (const Json* l = find_member(cmd, "limit"); l != nullptr && !l->is_null()) {
    auto n = optional_count(cmd, "limit");
    if (!n) return Unexpected(std::move(n.error()));
    limit = std::min<std::uint64_t>(**n, 1000);
  }
  const Json* hl = find_member(cmd, "highlight");
  // Only a JSON true turns highlighting on; any other value, such as 1 or "yes", leaves it off.
  const bool highlight = hl != nullptr && hl->is_boolean() && hl->get<bool>();
  // has_collection takes mu_ itself, so it runs before this method acquires the lock.
  if (!has_collection(*collection)) {
    return db_fail(ErrorKind::kNotFound, "collection not found: " + *collection);
  }
  std::scoped_lock lock(mu_);
  auto index = text_index(*collection);
  if (!index) return bad_input("collection has no text index");
  const std::string match = fts_query(*query);
  // Text made only of punctuation or spaces has no words, and an empty MATCH query is refused
  // here.
  if (match.empty()) return bad_input("search text has no words");
  const std::string& t = index->table;
  // bm25 gives better matches more negative values, so the score is negated to make higher scores
  // better, while ORDER BY bm25 ascending lists the best hits first.
  std::string sql = "SELECT " + t + ".rowid, -bm25(" + t + "), d.body";
  if (highlight) {
    for (std::size_t i = 0; i < index->fields.size(); ++i) {
      // Snippet for FTS column i, wrapping hits in <mark> tags with an ellipsis marker and up to
      // 24 tokens. These become result columns 3 + i.
      sql += ", snippet(" + t + ", " + std::to_string(i) + ", '<mark>', '</mark>', '…', 24)";
    }
  }
  sql += " FROM " + t + " JOIN _tesvo_documents AS d ON d.seq = " + t + ".rowid WHERE " + t +
         " MATCH ? ORDER BY bm25(" + t + ") LIMIT ?";
  auto st = Stmt::prepare(db_, sql);
  if (!st) return internal_fail(st.error());
  // The MATCH text is bound as a parameter, never spliced into the SQL.
  st->bind(1, match).bind(2, static_cast<std::int64_t>(limit));
  Json out = Json::array();
  while (true) {
    auto row = st->step();
    // MATCH problems surface when the statement steps, so they are reported as the caller's bad
    // input.
    if (!row) return bad_input("text search failed: " + row.error());
    if (!*row) break;
    auto body = parse_json(st->text(2));
    if (!body) return internal_fail("stored document is damaged: " + body.error());
    Json hit = Json::object();
    hit["score"] = sqlite3_column_double(st->get(), 1);
    if (auto id = body->find("_id"); id != body->end()) hit["_id"] = *id;
    if (highlight) {
      Json marks = Json::object();
      for (std::size_t i = 0; i < index->fields.size(); ++i) {
        std::string_view s = st->text(static_cast<int>(i) + 3);
        // Only fields whose snippet actually contains a <mark> are reported, so fields without a
        // hit are omitted.
        if (s.find("<mark>") != std::string_view::npos) marks[index->fields[i]] = std::string(s);
      }
      hit["highlights"] = std::move(marks);
    }
    hit["document"] = std::move(*body);
    out.push_back(std::move(hit));
  }
  return out;
}

}  // namespace tesvo::devdb
