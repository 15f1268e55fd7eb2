// The command layer shared by the wire and REST servers: picks the database named by `db`,
// refuses writes to read-only callers, and runs one command object.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/json.h"
#include "devdb/database.h"

namespace tesvo::devdb {

enum class Access { kReadOnly, kReadWrite };

constexpr const char* kDefaultDatabase = "default";

class Engine {
 public:
  // Without a directory every database lives in memory; with one, each database is the file
  // <dir>/<name>.sqlite and the files found there at start are opened.
  static Expected<std::unique_ptr<Engine>> open(std::optional<std::string> data_dir);

  DbResult<Json> run(const Json& command, Access access);

  // The database a command names (`db`, or "default"); reads of a database that does not exist
  // fail with kNotFound, everything else creates it.
  DbResult<Database*> database(const std::string& name, bool create);

  std::vector<std::string> database_names();

 private:
  explicit Engine(std::optional<std::string> dir) : dir_(std::move(dir)) {}

  std::optional<std::string> dir_;
  std::mutex mu_;  // guards the map only; each database has its own lock
  std::map<std::string, std::unique_ptr<Database>> dbs_;
};

bool is_write_command(const Json& command);

}  // namespace tesvo::devdb
