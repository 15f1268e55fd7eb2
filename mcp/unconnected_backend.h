// Stands in for the wire client until it is built in: every command fails with a message that
// says so, rather than pretending to reach a database.
#pragma once

#include <string>
#include <utility>

#include "core/backend.h"

namespace tesvo::mcp {

class UnconnectedBackend final : public Backend {
 public:
  explicit UnconnectedBackend(std::string addr) : addr_(std::move(addr)) {}
  Expected<Json> run_command(const DbCommand&) override {
    return fail("cannot reach Tesvo at " + addr_ + ": the wire client is not part of this build");
  }

 private:
  std::string addr_;
};

}  // namespace tesvo::mcp
