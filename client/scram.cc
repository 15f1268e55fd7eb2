/*
 * Implements the client half of SCRAM-SHA-256. A ScramClient is made from user, password and
 * nonce; client_first gives the opening message, client_final parses the server-first reply,
 * derives the keys, builds the proof and records the expected server signature, and
 * verify_server_final checks the server's v= against it. The calls must come in that order,
 * because server_signature_ is all zeros until client_final succeeds. scram_authenticate drives
 * the two exchanges, "authenticate" then "authenticate_continue", each sending the message as the
 * command's payload, passing exchange failures through unchanged and turning local faults into
 * ServerError.
 */
#include "client/scram.h"

#include <utility>

#include "core/json.h"

namespace tesvo::client {
namespace {

// Sixteen bytes encode to 24 base64 characters.
constexpr std::size_t kNonceBytes = 16;
// base64("n,,"): no channel binding.
constexpr std::string_view kChannelBinding = "c=biws";

// Unsigned 32-bit decimal with an optional leading '+', reporting why a text is refused. Digits
// are taken left to right, so an overflow is found before a later bad character.
Expected<std::uint32_t> parse_iterations(std::string_view s) {
  // Examples: "+42" gives 42; a lone "+" keeps its sign and fails as a bad digit; "0" parses to 0,
  // which parse_server_first rejects later.
  if (s.empty()) return fail("cannot parse integer from empty string");
  // A sign alone is a bad digit, not an empty number.
  if (s.front() == '+' && s.size() > 1) s.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps value at most UINT32_MAX before the next multiply, so the
    // 64-bit value never overflows; "4294967296" fails on its last digit, and "99999999999x"
    // reports the overflow before reaching the x.
    if (value > UINT32_MAX) return fail("number too large to fit in target type");
  }
  return static_cast<std::uint32_t>(value);
}

WireError server_error(std::string message) {
  return WireError{WireErrorKind::ServerError, std::move(message)};
}

// The server's `payload` text inside a successful reply's data.
const std::string* payload_of(const Json& data) { return find_string(data, "payload"); }

Expected<Json, WireError> send_payload(Connection& connection, const char* cmd,
                                       std::string payload) {
  Json command = Json::object();
  command["cmd"] = cmd;
  command["payload"] = std::move(payload);
  return client::exchange(connection, command);
}

}  // namespace

Expected<std::string> new_client_nonce() {
  auto raw = random_bytes(kNonceBytes);
  if (!raw) return Unexpected(std::move(raw.error()));
  return base64_encode(*raw);
}

Expected<ServerFirst> parse_server_first(std::string_view server_first) {
  ServerFirst out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = server_first.find(',', start);
    const std::string_view piece = server_first.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Prefixes are matched exactly; pieces that match none, including empty ones from ",,", are
    // skipped, and a repeated attribute overwrites the earlier value.
    if (piece.starts_with("r=")) {
      out.nonce = piece.substr(2);
    } else if (piece.starts_with("s=")) {
      out.salt = piece.substr(2);
    } else if (piece.starts_with("i=")) {
      auto n = parse_iterations(piece.substr(2));
      if (!n) return fail("bad i=: " + n.error());
      out.iterations = *n;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // An empty r= or s= value counts as missing, and i=0 is refused here, which gives
  // pbkdf2_hmac_sha256 its required count of at least one.
  if (out.nonce.empty() || out.salt.empty() || out.iterations == 0) {
    return fail("server-first missing r=/s=/i=: " + std::string(server_first));
  }
  return out;
}

ScramClient::ScramClient(std::string_view user, std::string password, std::string client_nonce)
    : password_(std::move(password)), client_nonce_(std::move(client_nonce)) {
  // Five is the length of "n=" plus ",r=".
  client_first_bare_.reserve(5 + user.size() + client_nonce_.size());
  client_first_bare_.append("n=").append(user).append(",r=").append(client_nonce_);
}

Expected<std::string> ScramClient::client_final(std::string_view server_first) {
  auto attrs = parse_server_first(server_first);
  if (!attrs) return Unexpected(std::move(attrs.error()));
  // The server's combined nonce must begin with the nonce this client sent; otherwise the reply
  // does not belong to this exchange.
  if (!attrs->nonce.starts_with(client_nonce_)) {
    return fail("server nonce does not extend client_nonce \u2014 possible MITM");
  }
  // Strict decoding, so messages such as "Invalid padding" are returned as they are.
  auto salt = base64_decode(attrs->salt);
  if (!salt) return Unexpected(std::move(salt.error()));

  const Digest salted_password = pbkdf2_hmac_sha256(password_, *salt, attrs->iterations);
  const Digest client_key = hmac_sha256(as_bytes(salted_password), "Client Key");
  const Digest stored_key = sha256(as_bytes(client_key));
  // without_proof, "c=biws,r=<combined nonce>", is both the head of the client-final-message and
  // the last part of the AuthMessage, so the two must be the same text.
  std::string without_proof;
  without_proof.append(kChannelBinding).append(",r=").append(attrs->nonce);
  std::string auth_message;
  // The server-first text goes in as received, not rebuilt from the parsed attributes, so
  // attribute order and ignored extras are part of what both sides sign.
  auth_message.append(client_first_bare_)
      .append(",")
      .append(server_first)
      .append(",")
      .append(without_proof);
  const Digest client_signature = hmac_sha256(as_bytes(stored_key), auth_message);
  // The proof is ClientKey XOR ClientSignature; the server recovers ClientKey by XOR with its own
  // signature and checks that its hash equals StoredKey.
  Digest proof{};
  for (std::size_t i = 0; i < proof.size(); ++i) {
    proof[i] = static_cast<unsigned char>(client_key[i] ^ client_signature[i]);
  }
  const Digest server_key = hmac_sha256(as_bytes(salted_password), "Server Key");
  // Kept for verify_server_final, so that check needs no second PBKDF2 run.
  server_signature_ = hmac_sha256(as_bytes(server_key), auth_message);
  return without_proof + ",p=" + base64_encode(as_bytes(proof));
}

Expected<void> ScramClient::verify_server_final(std::string_view server_final) const {
  // A server-final that carries an error attribute "e=..." instead of v= also fails with this
  // message.
  if (server_final.size() < 2 || !server_final.starts_with("v=")) {
    return fail("server-final must start with v=");
  }
  auto signature = base64_decode(server_final.substr(2));
  if (!signature) return Unexpected(std::move(signature.error()));
  // The length is tested first, so constant_time_equal only ever compares two 32-byte strings, and
  // a short signature gets its own message.
  if (signature->size() != kDigestBytes) return fail("server signature length mismatch");
  if (!constant_time_equal(*signature, as_bytes(server_signature_))) {
    return fail("server signature mismatch \u2014 MITM or wrong password");
  }
  return {};
}

Expected<void, WireError> scram_authenticate(Connection& connection, std::string_view user,
                                             std::string_view password) {
  auto nonce = new_client_nonce();
  // A failure of the random generator is wrapped as ServerError, the kind given to every fault
  // found outside the exchange itself.
  if (!nonce) return Unexpected(server_error(std::move(nonce.error())));
  return scram_authenticate(connection, user, password, std::move(*nonce));
}

Expected<void, WireError> scram_authenticate(Connection& connection, std::string_view user,
                                             std::string_view password, std::string client_nonce) {
  ScramClient scram(user, std::string(password), std::move(client_nonce));

  // Any exchange failure, including the server's refusal, keeps its own kind and message.
  auto first_reply = send_payload(connection, "authenticate", scram.client_first());
  if (!first_reply) return Unexpected(std::move(first_reply.error()));
  // A missing or non-string payload, or a null data, gives nullptr here.
  const std::string* server_first = payload_of(*first_reply);
  if (server_first == nullptr) return Unexpected(server_error("no server-first payload"));

  auto client_final = scram.client_final(*server_first);
  if (!client_final) return Unexpected(server_error(std::move(client_final.error())));

  auto final_reply = send_payload(connection, "authenticate_continue", std::move(*client_final));
  if (!final_reply) return Unexpected(std::move(final_reply.error()));
  const std::string* server_final = payload_of(*final_reply);
  if (server_final == nullptr) return Unexpected(server_error("no server-final payload"));

  // Success is returned only after the server has shown it holds the ServerKey for this password
  // and salt.
  auto verified = scram.verify_server_final(*server_final);
  if (!verified) return Unexpected(server_error(std::move(verified.error())));
  return {};
}

}  // namespace tesvo::client
