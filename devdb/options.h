// Settings of tesvo-devdb, from flags and, where a flag is absent, the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"

namespace tesvo::devdb {

struct Options {
  std::string wire = "127.0.0.1:4444";  // "off" disables the wire server
  std::string rest = "127.0.0.1:8080";  // "off" disables the REST server
  std::optional<std::string> data_dir;  // none: every database in memory
  std::vector<std::string> users;       // name:password:ro|rw
  std::vector<std::string> tokens;      // token:ro|rw
  bool demo = false;
  bool help = false;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Fails with a message naming the offending argument.
Expected<Options> parse_options(const std::vector<std::string>& args, const EnvLookup& env);

extern const char* const kHelpText;

}  // namespace tesvo::devdb
