/*
 * Implements the server half of SCRAM-SHA-256. derive_scram_credentials turns a password, raw salt
 * and count into StoredKey and ServerKey; parse_client_first takes the opening message apart; a
 * ScramServerSession builds server-first from the client nonce plus a suffix, and server_final
 * checks the client's reply against those values and produces the v= message. The session keeps
 * client-first-bare and server-first because both go into the AuthMessage, which server_final must
 * rebuild exactly as the client did.
 */
#include "client/scram_server.h"

#include <utility>

namespace tesvo::client {
namespace {

// "n,," and "y,," mean "no channel binding"; the header's base64 must come back in c=.
bool split_header(std::string_view message, std::string_view& header, std::string_view& bare) {
  // For "n,,n=u,r=abc" the second comma is at index 2, so header is "n,," and bare is "n=u,r=abc";
  // text between the first two commas stays inside header.
  if (message.size() < 3 || (message[0] != 'n' && message[0] != 'y') || message[1] != ',') {
    return false;
  }
  const std::size_t second = message.find(',', 2);
  if (second == std::string_view::npos) return false;
  header = message.substr(0, second + 1);
  bare = message.substr(second + 1);
  return true;
}

}  // namespace

ScramCredentials derive_scram_credentials(std::string_view password, std::string salt,
                                          std::uint32_t iterations) {
  ScramCredentials c;
  const Digest salted = pbkdf2_hmac_sha256(password, salt, iterations);
  c.stored_key = sha256(as_bytes(hmac_sha256(as_bytes(salted), "Client Key")));
  c.server_key = hmac_sha256(as_bytes(salted), "Server Key");
  c.salt = std::move(salt);
  c.iterations = iterations;
  return c;
}

Expected<ClientFirst> parse_client_first(std::string_view message) {
  // Any other first character than n or y fails as malformed in split_header.
  if (message.starts_with("p=")) return fail("channel binding not supported");
  std::string_view header;
  std::string_view bare;
  if (!split_header(message, header, bare)) return fail("malformed client-first-message");
  if (!bare.starts_with("n=")) return fail("malformed client-first-message");
  // The user runs to the first comma and is taken as it stands, with no unescaping.
  const std::size_t comma = bare.find(',');
  if (comma == std::string_view::npos) return fail("malformed client-first-message");
  const std::string_view rest = bare.substr(comma + 1);
  if (!rest.starts_with("r=")) return fail("malformed client-first-message");
  // The nonce ends at the next comma or the end of the message, so "r=abc,x=1" gives "abc".
  const std::string_view nonce = rest.substr(
      2, rest.find(',') == std::string_view::npos ? std::string_view::npos : rest.find(',') - 2);
  if (nonce.empty()) return fail("malformed client-first-message");
  return ClientFirst{std::string(header), std::string(bare.substr(2, comma - 2)),
                     std::string(nonce), std::string(bare)};
}

ScramServerSession::ScramServerSession(ClientFirst client_first, ScramCredentials credentials,
                                       std::string_view nonce_suffix)
    : client_first_(std::move(client_first)), credentials_(std::move(credentials)) {
  // The server-first text is built once here and reused unchanged in server_final's AuthMessage;
  // the raw salt is sent in base64.
  nonce_ = client_first_.nonce + std::string(nonce_suffix);
  server_first_ = "r=" + nonce_ + ",s=" + base64_encode(credentials_.salt) +
                  ",i=" + std::to_string(credentials_.iterations);
}

Expected<std::string> ScramServerSession::server_final(std::string_view client_final) const {
  // Without channel binding, c= carries the client's header back in base64.
  const std::string binding = "c=" + base64_encode(client_first_.header) + ",";
  if (!client_final.starts_with(binding)) return fail("channel binding mismatch");
  // rfind takes the last ",p=", so the proof must be the final attribute, and without_proof is
  // exactly the part the client signed.
  const std::size_t proof_at = client_final.rfind(",p=");
  if (proof_at == std::string_view::npos) return fail("missing proof");
  const std::string_view without_proof = client_final.substr(0, proof_at);
  const std::size_t nonce_at = without_proof.find(",r=");
  if (nonce_at == std::string_view::npos) return fail("nonce mismatch");
  std::string_view nonce = without_proof.substr(nonce_at + 3);
  nonce = nonce.substr(0, nonce.find(','));
  if (nonce != nonce_) return fail("nonce mismatch");

  auto proof = base64_decode(client_final.substr(proof_at + 3));
  // A decoding failure and a wrong length both report "invalid proof".
  if (!proof || proof->size() != kDigestBytes) return fail("invalid proof");

  std::string auth_message;
  auth_message.append(client_first_.bare)
      .append(",")
      .append(server_first_)
      .append(",")
      .append(without_proof);
  const Digest client_signature = hmac_sha256(as_bytes(credentials_.stored_key), auth_message);
  Digest client_key{};
  // XOR with the recomputed signature recovers the client key, whose SHA-256 must equal the stored
  // key.
  for (std::size_t i = 0; i < client_key.size(); ++i) {
    client_key[i] =
        static_cast<unsigned char>(static_cast<unsigned char>((*proof)[i]) ^ client_signature[i]);
  }
  if (!constant_time_equal(as_bytes(sha256(as_bytes(client_key))),
                           as_bytes(credentials_.stored_key))) {
    return fail("invalid proof");
  }
  // Reached only after the proof is accepted, so a client without the password never receives a
  // server signature.
  const Digest server_signature = hmac_sha256(as_bytes(credentials_.server_key), auth_message);
  return "v=" + base64_encode(as_bytes(server_signature));
}

Expected<std::string> new_server_nonce_suffix() {
  // Eighteen bytes encode to 24 base64 characters with no padding.
  auto raw = random_bytes(18);
  if (!raw) return Unexpected(std::move(raw.error()));
  return base64_encode(*raw);
}

}  // namespace tesvo::client
