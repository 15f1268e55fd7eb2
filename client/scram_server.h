// SCRAM-SHA-256, server side: what a database (or a test peer) needs to check a client's proof
// and prove that it knows the password too. Only the credentials derived from the password are
// needed, so a server can keep those instead of the password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/crypto.h"
#include "core/expected.h"

namespace tesvo::client {

struct ScramCredentials {
  std::string salt;  // raw bytes
  std::uint32_t iterations = 0;
  Digest stored_key{};
  Digest server_key{};
};

ScramCredentials derive_scram_credentials(std::string_view password, std::string salt,
                                          std::uint32_t iterations);

// A client-first-message taken apart: "n,," (or "y,,") + "n=" user + ",r=" nonce [+ ",..."].
struct ClientFirst {
  std::string header;  // the channel-binding header, e.g. "n,,"
  std::string user;
  std::string nonce;
  std::string bare;  // everything after the channel-binding header
};

// Channel binding ("p=") is refused.
Expected<ClientFirst> parse_client_first(std::string_view message);

// One authentication as the server sees it, after the user has been looked up.
class ScramServerSession {
 public:
  // `nonce_suffix` extends the client's nonce; pass a fresh random text outside tests.
  ScramServerSession(ClientFirst client_first, ScramCredentials credentials,
                     std::string_view nonce_suffix);

  // "r=<client nonce><suffix>,s=<base64 salt>,i=<iterations>".
  const std::string& server_first() const { return server_first_; }

  // Checks the client-final-message's binding, nonce and proof; on success returns the
  // server-final-message "v=<base64 server signature>". Failures: "channel binding mismatch",
  // "nonce mismatch", "missing proof", "invalid proof".
  Expected<std::string> server_final(std::string_view client_final) const;

 private:
  ClientFirst client_first_;
  ScramCredentials credentials_;
  std::string nonce_;
  std::string server_first_;
};

// A fresh nonce suffix for a server: 18 random bytes in base64.
Expected<std::string> new_server_nonce_suffix();

}  // namespace tesvo::client
