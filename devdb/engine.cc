/*
 * Maps database names to open SQLite-backed Database objects and dispatches each command object to
 * one of them. open scans the data directory once and opens every <name>.sqlite file whose stem
 * passes the same name check that later lookups use. database looks up an entry under mu_, or
 * creates one on first use. run validates the command and refuses writes from read-only callers
 * before any database is opened or created, then routes by the cmd text. is_write_command decides
 * which commands count as writes for that check.
 */
#include "devdb/engine.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "core/fd.h"
#include "core/text.h"

namespace tesvo::devdb {
namespace {

// Appended to a database name to form its file name in the data directory; open strips it off
// again to recover the name.
constexpr std::string_view kFileSuffix = ".sqlite";

// Database names become file names, so they stay plain.
bool valid_database_name(const std::string& name) {
  // Empty names are rejected and length is capped at 64 characters, so "" and a 65-character name
  // both fail.
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // The cast keeps isalnum defined for bytes above 127. Any character outside letters, digits,
    // '_' and '-' (such as '/', '.' or a space) rejects the name, so a name cannot reach outside
    // the data directory.
    if (!(std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-')) return false;
  }
  return true;
}

// Commands that always count as writes. A tsdb command counts only when its op is write, which is
// handled separately below.
const char* const kWriteCommands[] = {"insert", "insert_many", "update", "delete",
                                      "create_text_index"};

}  // namespace

bool is_write_command(const Json& command) {
  const std::string* cmd = find_string(command, "cmd");
  if (cmd == nullptr) return false;
  for (const char* w : kWriteCommands) {
    if (*cmd == w) return true;
  }
  // For tsdb the op decides: {"cmd":"tsdb","op":"write"} is a write, while a missing op or "query"
  // is a read.
  if (*cmd == "tsdb") {
    const std::string* op = find_string(command, "op");
    return op != nullptr && *op == "write";
  }
  return false;
}

Expected<std::unique_ptr<Engine>> Engine::open(std::optional<std::string> data_dir) {
  std::unique_ptr<Engine> engine(new Engine(data_dir));
  // With no directory nothing is read from disk, and databases are created in memory on first use.
  if (!data_dir) return engine;
  // An existing directory is accepted (EEXIST); any other mkdir failure stops start-up. errno is
  // saved before the message is built, because building it can change errno.
  if (::mkdir(data_dir->c_str(), 0755) != 0 && errno != EEXIST) {
    const int err = errno;
    return fail("cannot create data directory " + *data_dir + ": " + os_error_text(err));
  }
  DIR* dir = ::opendir(data_dir->c_str());
  if (dir == nullptr) {
    const int err = errno;
    return fail("cannot read data directory " + *data_dir + ": " + os_error_text(err));
  }
  std::vector<std::string> names;
  // Names are collected first and the directory is closed before any database is opened. A file
  // called just ".sqlite" fails the length test, and files whose stem fails valid_database_name
  // are ignored rather than reported.
  while (dirent* e = ::readdir(dir)) {
    std::string file = e->d_name;
    if (file.size() <= kFileSuffix.size() || !file.ends_with(kFileSuffix)) continue;
    std::string name = file.substr(0, file.size() - kFileSuffix.size());
    if (valid_database_name(name)) names.push_back(std::move(name));
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    auto db = Database::open(*data_dir + "/" + name + std::string(kFileSuffix));
    // One unreadable database file fails the whole open; no partly filled engine is returned.
    if (!db) return Unexpected(std::move(db.error()));
    engine->dbs_.emplace(name, std::move(*db));
  }
  return engine;
}

DbResult<Database*> Engine::database(const std::string& name, bool create) {
  // Checked before the lock is taken, so a bad name never touches the map or the disk.
  if (!valid_database_name(name)) {
    return bad_input("invalid database name: " + quoted_form(name) +
                     " (letters, digits, '_' and '-', at most 64)");
  }
  std::scoped_lock lock(mu_);
  auto it = dbs_.find(name);
  if (it != dbs_.end()) return it->second.get();
  // The default database is created on demand even for reads, so reading "default" before any
  // write gives an empty database instead of kNotFound.
  if (!create && name != kDefaultDatabase) {
    return db_fail(ErrorKind::kNotFound, "database not found: " + name);
  }
  // With a data directory the new database is the file <dir>/<name>.sqlite; otherwise SQLite's
  // ":memory:" name gives it its own in-memory store. The map owns the object and nothing here
  // removes entries, so the returned pointer lasts as long as the engine.
  auto db = Database::open(dir_ ? *dir_ + "/" + name + std::string(kFileSuffix) : ":memory:");
  if (!db) return db_fail(ErrorKind::kInternal, std::move(db.error()));
  return dbs_.emplace(name, std::move(*db)).first->second.get();
}

std::vector<std::string> Engine::database_names() {
  std::scoped_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, db] : dbs_) names.push_back(name);
  // The default name is always listed, even before it exists. The map already yields sorted names,
  // so sorting is needed only after appending: {"alpha","zeta"} becomes alpha, default, zeta.
  if (dbs_.find(kDefaultDatabase) == dbs_.end()) {
    names.push_back(kDefaultDatabase);
    std::sort(names.begin(), names.end());
  }
  return names;
}

DbResult<Json> Engine::run(const Json& command, Access access) {
  if (!command.is_object()) return bad_input("a command must be a JSON object");
  const std::string* cmd = find_string(command, "cmd");
  if (cmd == nullptr) return bad_input("missing 'cmd'");
  // Answered before the db member or the access check is looked at, so it needs no database and
  // read-only callers may use it.
  if (*cmd == "list_databases") return Json(database_names());

  std::string name = kDefaultDatabase;
  // An absent or null db means the default database; any other value that is not text is rejected.
  if (const Json* db = find_member(command, "db"); db != nullptr && !db->is_null()) {
    if (!db->is_string()) return bad_input("'db' must be a text");
    name = db->get<std::string>();
  }
  const bool writes = is_write_command(command);
  // Refused before database() runs, so a read-only caller's write cannot create a database file as
  // a side effect.
  if (writes && access == Access::kReadOnly) {
    return db_fail(ErrorKind::kForbidden,
                   "permission denied: read-only access cannot run '" + *cmd + "'");
  }
  // SQL may create tables, so it opens (and creates) the database like a write does.
  auto db = database(name, writes || *cmd == "sql");
  if (!db) return Unexpected(std::move(db.error()));
  Database& d = **db;
  if (*cmd == "list_collections") return d.list_collections();
  if (*cmd == "find") return d.find(command);
  if (*cmd == "count") return d.count(command);
  if (*cmd == "aggregate") return d.aggregate(command);
  if (*cmd == "explain") return d.explain(command);
  if (*cmd == "list_indexes") return d.list_indexes(command);
  if (*cmd == "text_search") return d.text_search(command);
  if (*cmd == "insert") return d.insert(command);
  if (*cmd == "insert_many") return d.insert_many(command);
  if (*cmd == "update") return d.update(command);
  if (*cmd == "delete") return d.remove(command);
  if (*cmd == "create_text_index") return d.create_text_index(command);
  // The sql call is told whether writes are allowed, because a statement's effect cannot be read
  // from the command object.
  if (*cmd == "sql") return d.sql(command, access == Access::kReadWrite);
  if (*cmd == "tsdb") {
    const std::string* op = find_string(command, "op");
    // A tsdb command with no op is treated as a query.
    if (op == nullptr || *op == "query") return d.tsdb_query(command);
    if (*op == "write") return d.tsdb_write(command);
    return bad_input("unsupported tsdb op: " + *op + " (query, write)");
  }
  return bad_input("unknown command: " + *cmd);
}

}  // namespace tesvo::devdb
