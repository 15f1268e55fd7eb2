// One database of the development server: documents, text indexes, SQL tables and time-series
// points in one SQLite connection (a file in the data directory, or memory). Every public
// operation takes the database's lock for its whole run; none of them does network I/O.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "devdb/query.h"

namespace tesvo::devdb {

enum class ErrorKind { kBadInput, kNotFound, kForbidden, kInternal };

struct DbError {
  ErrorKind kind = ErrorKind::kBadInput;
  std::string message;
};

template <typename T>
using DbResult = Expected<T, DbError>;

inline Unexpected<DbError> db_fail(ErrorKind kind, std::string message) {
  return Unexpected<DbError>(DbError{kind, std::move(message)});
}
inline Unexpected<DbError> bad_input(std::string message) {
  return db_fail(ErrorKind::kBadInput, std::move(message));
}

// Rows of a SQL result are cut here and the reply says so.
constexpr std::size_t kMaxSqlRows = 10000;
// A user statement that runs longer than this is interrupted.
constexpr std::chrono::seconds kSqlTimeLimit{10};
// Points accepted by one time-series write.
constexpr std::size_t kMaxPointsPerWrite = 100000;

class Database {
 public:
  // `path` is a file name, or ":memory:".
  static Expected<std::unique_ptr<Database>> open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  DbResult<Json> list_collections();
  bool has_collection(const std::string& name);

  DbResult<Json> find(const Json& cmd);
  DbResult<Json> count(const Json& cmd);
  DbResult<Json> aggregate(const Json& cmd);
  DbResult<Json> explain(const Json& cmd);
  DbResult<Json> list_indexes(const Json& cmd);
  DbResult<Json> text_search(const Json& cmd);

  DbResult<Json> insert(const Json& cmd);
  DbResult<Json> insert_many(const Json& cmd);
  DbResult<Json> update(const Json& cmd);
  DbResult<Json> remove(const Json& cmd);
  DbResult<Json> create_text_index(const Json& cmd);

  // `may_write` false refuses every statement that SQLite does not report as read-only.
  DbResult<Json> sql(const Json& cmd, bool may_write);
  DbResult<Json> tsdb_query(const Json& cmd);
  DbResult<Json> tsdb_write(const Json& cmd);

 private:
  explicit Database(sqlite3* db) : db_(db) {}

  struct Stored {
    std::int64_t seq = 0;
    Json body;
  };
  struct ScanStats {
    std::uint64_t examined = 0;
    bool by_id = false;
  };
  // Visits the stored documents of a collection in insertion order that may match `filter`
  // (all of them, or the one the `_id` equality names); the visitor returns false to stop.
  DbResult<void> scan(const std::string& collection, const Filter& filter,
                      const std::function<bool(Stored&)>& visit, ScanStats* stats);
  DbResult<std::vector<Json>> load_all(const std::string& collection);

  DbResult<Json> find_locked(const Json& cmd, ScanStats* stats);
  DbResult<Json> count_locked(const Json& cmd, ScanStats* stats);
  DbResult<Json> aggregate_locked(const Json& cmd, ScanStats* stats);

  struct TextIndex {
    std::string table;                // the FTS5 table
    std::vector<std::string> fields;  // one FTS column per field, in order
  };
  std::optional<TextIndex> text_index(const std::string& collection);
  DbResult<void> ensure_collection(const std::string& collection);
  DbResult<void> index_text(const TextIndex& index, std::int64_t seq, const Json& body);
  DbResult<void> unindex_text(const TextIndex& index, std::int64_t seq);
  DbResult<std::string> insert_locked(const std::string& collection, Json doc,
                                      const std::optional<TextIndex>& index);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace tesvo::devdb
