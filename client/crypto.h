// The few primitives authentication needs, over libcrypto: SHA-256, HMAC-SHA-256, PBKDF2,
// standard padded base64 with a strict decoder, secure random bytes and a constant-time compare.
// Byte strings travel as std::string / std::string_view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace tesvo::client {

constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<unsigned char, kDigestBytes>;

// The digest's bytes as a view (for feeding one digest into the next function).
inline std::string_view as_bytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

Digest sha256(std::string_view data);
// Keys longer than the 64-byte block are hashed first, as HMAC prescribes.
Digest hmac_sha256(std::string_view key, std::string_view data);
// One 32-byte block of PBKDF2 with HMAC-SHA-256; any iteration count of 1 or more runs to the end.
Digest pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                          std::uint32_t iterations);

// Standard alphabet, '=' padded.
std::string base64_encode(std::string_view bytes);
// Strict: the length must be a multiple of four with the padding in place ("Invalid padding"),
// every symbol must be in the alphabet ("Invalid symbol 45, offset 3."), and the last symbol may
// not carry bits beyond the data ("Invalid last symbol 66, offset 43.").
Expected<std::string> base64_decode(std::string_view text);

// `n` bytes from the per-thread generator seeded by the operating system.
Expected<std::string> random_bytes(std::size_t n);

// Examines every byte pair before the single test at the end; false when the lengths differ.
bool constant_time_equal(std::string_view a, std::string_view b);

namespace detail {
// PBKDF2 computed one HMAC at a time; used for iteration counts that libcrypto's int cannot hold.
Digest pbkdf2_hmac_sha256_stepwise(std::string_view password, std::string_view salt,
                                   std::uint32_t iterations);
}  // namespace detail

}  // namespace tesvo::client
