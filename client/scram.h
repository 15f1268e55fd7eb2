// SCRAM-SHA-256, client side, without channel binding, carried in the wire commands
// "authenticate" and "authenticate_continue". The exchange is split into pure steps so that a
// known nonce reproduces published examples byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/crypto.h"
#include "client/frame.h"
#include "core/expected.h"

namespace tesvo::client {

// 16 random bytes in padded base64: 24 characters ending in "==".
Expected<std::string> new_client_nonce();

// The attributes of a server-first-message.
struct ServerFirst {
  std::string nonce;
  std::string salt;  // base64, as sent
  std::uint32_t iterations = 0;
};

// Splits at ',' and takes r=, s= and i= (later repeats win, other attributes are ignored).
// Failures carry the exact texts the caller reports ("bad i=: ...", "server-first missing
// r=/s=/i=: ...").
Expected<ServerFirst> parse_server_first(std::string_view server_first);

// One authentication's state. The user name goes into the message as configured: no
// normalisation and no escaping.
class ScramClient {
 public:
  ScramClient(std::string_view user, std::string password, std::string client_nonce);

  // "n,," + client-first-bare.
  std::string client_first() const { return "n,," + client_first_bare_; }

  // Checks the server-first-message and returns the client-final-message.
  Expected<std::string> client_final(std::string_view server_first);

  // Checks the server's signature; only valid after a successful client_final().
  Expected<void> verify_server_final(std::string_view server_final) const;

 private:
  std::string password_;
  std::string client_nonce_;
  std::string client_first_bare_;
  Digest server_signature_{};
};

// Authenticates a freshly connected socket. A failed exchange is returned unchanged (whatever its
// kind); faults found in the server's answers are ServerError.
Expected<void, WireError> scram_authenticate(Connection& connection, std::string_view user,
                                             std::string_view password);
// The same with a given client nonce.
Expected<void, WireError> scram_authenticate(Connection& connection, std::string_view user,
                                             std::string_view password, std::string client_nonce);

}  // namespace tesvo::client
