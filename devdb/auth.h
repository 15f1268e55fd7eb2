// Who may use the development database: wire users (SCRAM-SHA-256, salted keys only) and REST
// bearer tokens, each read-only or read-write. With none configured, everyone may do everything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/scram_server.h"
#include "core/expected.h"
#include "devdb/engine.h"

namespace tesvo::devdb {

// Iterations of the password hash for configured users.
constexpr std::uint32_t kScramIterations = 4096;

struct WireUser {
  Access access = Access::kReadOnly;
  client::ScramCredentials credentials;
};

class Credentials {
 public:
  // "name:password:ro" or "name:password:rw"; the password may itself contain ':'.
  Expected<void> add_user_entry(std::string_view entry);
  void add_user(const std::string& name, std::string_view password, Access access);
  // "token:ro" or "token:rw".
  Expected<void> add_token_entry(std::string_view entry);

  bool users_required() const { return !users_.empty(); }
  bool tokens_required() const { return !tokens_.empty(); }
  const WireUser* user(const std::string& name) const;
  std::optional<Access> token(std::string_view token) const;

 private:
  std::map<std::string, WireUser> users_;
  std::map<std::string, Access, std::less<>> tokens_;
};

}  // namespace tesvo::devdb
