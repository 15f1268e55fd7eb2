// Any server-first and server-final messages against the client's SCRAM steps, and any
// client-first and client-final messages against the server-side steps. Each step must accept or
// fail with its own message; nothing may crash or read out of bounds.
//
// Input: server-first NUL server-final NUL client-first NUL client-final (missing parts are
// empty). The client's nonce, name and password are those of the published SCRAM-SHA-256
// example, so a seed can walk the whole successful path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/scram.h"
#include "client/scram_server.h"
#include "core/text.h"

namespace {

constexpr std::string_view kUser = "user";
constexpr std::string_view kPassword = "pencil";
constexpr std::string_view kClientNonce = "rOprNGfwEbeRWgbNEkqO";
// The client runs the key derivation for as many rounds as the server asks, by design; more
// rounds than the example's only cost time here, not coverage.
constexpr std::uint32_t kMaxIterations = 4096;

std::vector<std::string_view> split_parts(std::string_view input, std::size_t n) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  parts.resize(n);
  return parts;
}

// Failure texts reach the MCP host inside a JSON string.
void must_be_text(const std::string& message) {
  if (message.empty() || !tesvo::is_valid_utf8(message)) std::abort();
}

void client_side(std::string_view server_first, std::string_view server_final) {
  // Both arrive as JSON strings, which are always valid UTF-8.
  if (!tesvo::is_valid_utf8(server_first) || !tesvo::is_valid_utf8(server_final)) return;
  auto attrs = tesvo::client::parse_server_first(server_first);
  if (attrs && attrs->iterations > kMaxIterations) return;
  tesvo::client::ScramClient scram(kUser, std::string(kPassword), std::string(kClientNonce));
  auto client_final = scram.client_final(server_first);
  if (!client_final) {
    must_be_text(client_final.error());
    return;
  }
  // The proof goes back over the wire: it must be one well-formed attribute list.
  if (!client_final->starts_with("c=biws,r=") || client_final->find(",p=") == std::string::npos) {
    std::abort();
  }
  auto verified = scram.verify_server_final(server_final);
  if (!verified) must_be_text(verified.error());
}

void server_side(std::string_view client_first, std::string_view client_final) {
  static const tesvo::client::ScramCredentials credentials =
      tesvo::client::derive_scram_credentials(kPassword, "salt-bytes", 4096);
  auto first = tesvo::client::parse_client_first(client_first);
  if (!first) return;
  tesvo::client::ScramServerSession session(std::move(*first), credentials, "suffix");
  (void)session.server_final(client_final);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts =
      split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  client_side(parts[0], parts[1]);
  server_side(parts[2], parts[3]);
  return 0;
}
