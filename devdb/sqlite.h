// A thin owner for SQLite statements and the few calls the store makes, with failures as values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/expected.h"

namespace tesvo::devdb {

// Copies the connection's most recent error message into a std::string.
inline std::string sqlite_error(sqlite3* db) { return sqlite3_errmsg(db); }

// Move-only owner of a prepared statement, finalised on destruction and on move assignment. A
// moved-from or default Stmt holds null, which sqlite3_finalize treats as a no-op.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      sqlite3_finalize(s_);
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ~Stmt() { sqlite3_finalize(s_); }

  // On failure, any partly built statement is finalised and the connection's error text is
  // returned. SQL holding only white space succeeds with a null statement.
  static Expected<Stmt> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(s);
      return fail(sqlite_error(db));
    }
    return Stmt(s);
  }

  sqlite3_stmt* get() const { return s_; }

  // The bind's return code is not checked. SQLITE_TRANSIENT copies the bytes, so the view may end
  // right after the call.
  Stmt& bind(int i, std::string_view text) {
    sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }

  // true: a row is ready; false: done.
  Expected<bool> step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Takes the message from the connection that owns the statement.
    return fail(sqlite_error(sqlite3_db_handle(s_)));
  }

  std::int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
  // A NULL column gives an empty view. The view stays valid only until the next step, reset or
  // finalise.
  std::string_view text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    if (p == nullptr) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))};
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Runs SQL without a row callback. SQLite's own error text is preferred and freed after it is
// copied.
inline Expected<void> sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err != nullptr ? err : sqlite_error(db);
    sqlite3_free(err);
    return fail(std::move(text));
  }
  return {};
}

// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() succeeded. A write is acknowledged
// only after commit() returned, that is after SQLite made it durable.
class Transaction {
 public:
  // The constructor runs no SQL; the transaction starts only when begin() succeeds.
  explicit Transaction(sqlite3* db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) (void)sqlite_exec(db_, "ROLLBACK");
  }
  Expected<void> begin() {
    auto r = sqlite_exec(db_, "BEGIN IMMEDIATE");
    // open_ records whether the destructor still owes a ROLLBACK.
    open_ = r.has_value();
    return r;
  }
  Expected<void> commit() {
    auto r = sqlite_exec(db_, "COMMIT");
    // After a failed COMMIT, open_ stays true, so the destructor rolls back.
    if (r) open_ = false;
    return r;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace tesvo::devdb
