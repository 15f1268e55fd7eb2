/*
 * Parses user and token entries into Credentials and answers lookups against them. Each password
 * is turned into SCRAM credentials with a fresh salt when it is added, so only the derived values
 * are stored. Tokens are stored as given and matched by a constant-time comparison against every
 * one of them.
 */
#include "devdb/auth.h"

#include "client/crypto.h"

namespace tesvo::devdb {
namespace {

std::optional<Access> parse_role(std::string_view role) {
  // Only the exact lowercase texts match; "RO" or " rw" give nullopt.
  if (role == "ro") return Access::kReadOnly;
  if (role == "rw") return Access::kReadWrite;
  return std::nullopt;
}

}  // namespace

Expected<void> Credentials::add_user_entry(std::string_view entry) {
  // The name ends at the first ':' and the role starts after the last ':', so everything in
  // between, colons included, is the password. For example, "u:a:b:rw" gives password "a:b". first
  // == last rejects an entry with only one colon, and first == 0 rejects an empty name. An empty
  // password, as in "u::ro", is accepted.
  const std::size_t first = entry.find(':');
  const std::size_t last = entry.rfind(':');
  if (first == std::string_view::npos || first == last || first == 0) {
    // When the entry has a colon, only the text before the first one is echoed, so no password
    // text appears in the message.
    return fail("user must be name:password:ro|rw, got " + std::string(entry.substr(0, first)) +
                ":…");
  }
  auto role = parse_role(entry.substr(last + 1));
  if (!role)
    return fail("user role must be ro or rw, got '" + std::string(entry.substr(last + 1)) + "'");
  add_user(std::string(entry.substr(0, first)), entry.substr(first + 1, last - first - 1), *role);
  return {};
}

void Credentials::add_user(const std::string& name, std::string_view password, Access access) {
  auto salt = client::random_bytes(16);
  // The entropy source failing is not worth refusing a development user over.
  std::string s = salt ? std::move(*salt) : std::string("tesvo-devdb-salt");
  // A repeated name replaces the earlier user and its credentials.
  users_[name] =
      WireUser{access, client::derive_scram_credentials(password, std::move(s), kScramIterations)};
}

Expected<void> Credentials::add_token_entry(std::string_view entry) {
  // Splitting at the last ':' lets a token contain colons. colon == 0 rejects an empty token, and
  // a repeated token replaces the earlier role.
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return fail("token must be TOKEN:ro|rw");
  auto role = parse_role(entry.substr(colon + 1));
  if (!role)
    return fail("token role must be ro or rw, got '" + std::string(entry.substr(colon + 1)) + "'");
  tokens_[std::string(entry.substr(0, colon))] = *role;
  return {};
}

const WireUser* Credentials::user(const std::string& name) const {
  auto it = users_.find(name);
  // nullptr when no user has that exact name.
  return it == users_.end() ? nullptr : &it->second;
}

std::optional<Access> Credentials::token(std::string_view token) const {
  // Every configured token is compared in full, so the time taken says nothing about which
  // one came close.
  std::optional<Access> found;
  for (const auto& [t, access] : tokens_) {
    // found keeps the role of the matching entry, and stays nullopt when none matches.
    if (client::constant_time_equal(t, token)) found = access;
  }
  return found;
}

}  // namespace tesvo::devdb
