/*
 * Provides the client's cryptographic and encoding helpers: SHA-256, HMAC-SHA-256 and
 * PBKDF2-HMAC-SHA-256 on top of OpenSSL's libcrypto, base64 in the standard alphabet with padding,
 * random bytes and an equal-length comparison. Where libcrypto takes an int length, an oversize
 * input goes another way. HMAC hashes a long key first, and PBKDF2 switches to a stepwise loop
 * over the EVP_MAC interface. Decoding and random bytes report failure through Expected; the
 * digest functions always return a 32-byte Digest.
 */
#include "client/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <memory>

namespace tesvo::client {
namespace {

// libcrypto takes unsigned char pointers, so string bytes are passed by reinterpreting the view's
// data.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Each symbol's index is its 6-bit value: 'A' is 0 and '/' is 63.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol value by byte; -1 outside the alphabet.
constexpr std::array<signed char, 256> make_decode_table() {
  // Every byte starts at -1, so '=' and any byte outside the alphabet are rejected when decoding.
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return t;
}
constexpr auto kDecode = make_decode_table();

// For example, ("Invalid symbol", 42, 3) gives "Invalid symbol 42, offset 3." The symbol is
// printed as its byte value.
std::string invalid_symbol(const char* what, unsigned char symbol, std::size_t offset) {
  return std::string(what) + " " + std::to_string(symbol) + ", offset " + std::to_string(offset) +
         ".";
}

// Overloads let one deleter type free both the MAC and its context.
struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

Digest sha256(std::string_view data) {
  Digest out{};
  SHA256(bytes_of(data), data.size(), out.data());
  return out;
}

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest out{};
  // libcrypto takes the key length as an int; a longer key is hashed first anyway, which gives
  // the same MAC.
  if (key.size() > INT_MAX) {
    const Digest hashed = sha256(key);
    return hmac_sha256(as_bytes(hashed), data);
  }
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(),
       out.data(), &len);
  return out;
}

// The output is one 32-byte block, so only block index 1 is ever computed. If any value exceeds
// int range, the stepwise version is used instead.
Digest pbkdf2_hmac_sha256(std::string_view password, std::string_view salt,
                          std::uint32_t iterations) {
  if (iterations > INT_MAX || password.size() > INT_MAX || salt.size() > INT_MAX) {
    return detail::pbkdf2_hmac_sha256_stepwise(password, salt, iterations);
  }
  Digest out{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                    static_cast<int>(out.size()), out.data());
  return out;
}

namespace detail {

Digest pbkdf2_hmac_sha256_stepwise(std::string_view password, std::string_view salt,
                                   std::uint32_t iterations) {
  Digest result{};
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return result;
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return result;
  // The array is mutable because the parameter constructor takes a non-const char pointer. A size
  // of 0 lets OpenSSL take the length from the string.
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};

  // U1 = HMAC(P, S || INT(1)); Uk = HMAC(P, Uk-1); the result is their XOR.
  const unsigned char block_index[4] = {0, 0, 0, 1};
  // Any libcrypto failure returns an all-zero Digest instead of an error.
  Digest u{};
  std::size_t len = 0;
  if (EVP_MAC_init(ctx.get(), bytes_of(password), password.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytes_of(salt), salt.size()) != 1 ||
      EVP_MAC_update(ctx.get(), block_index, sizeof block_index) != 1 ||
      EVP_MAC_final(ctx.get(), u.data(), &len, u.size()) != 1) {
    return Digest{};
  }
  result = u;
  // With iterations 3, the result is U1 ^ U2 ^ U3. Iterations 0 and 1 both give U1. The k != 0
  // test ends the loop when k wraps after UINT32_MAX.
  for (std::uint32_t k = 2; k <= iterations && k != 0; ++k) {
    // A null key re-arms the context with the key already set.
    if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(ctx.get(), u.data(), u.size()) != 1 ||
        EVP_MAC_final(ctx.get(), u.data(), &len, u.size()) != 1) {
      return Digest{};
    }
    for (std::size_t i = 0; i < result.size(); ++i) result[i] ^= u[i];
  }
  return result;
}

}  // namespace detail

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Four symbols for every three bytes, rounded up: 5 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[b0 >> 2]);
    out.push_back(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
    out.push_back(kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)]);
    out.push_back(kAlphabet[b2 & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  // A one-byte tail gives two symbols and "==". For example, "M" (0x4D) gives 19 ('T'), then (0x4D
  // & 3) << 4 = 16 ('Q'), so "TQ==".
  if (rest == 1) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    out.push_back(kAlphabet[b0 >> 2]);
    out.push_back(kAlphabet[(b0 & 0x03) << 4]);
    out.append("==");
  } else if (rest == 2) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    out.push_back(kAlphabet[b0 >> 2]);
    out.push_back(kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)]);
    out.push_back(kAlphabet[(b1 & 0x0f) << 2]);
    out.push_back('=');
  }
  return out;
}

Expected<std::string> base64_decode(std::string_view text) {
  // Only padded text is accepted; empty text decodes to an empty string.
  if (text.size() % 4 != 0) return fail("Invalid padding");
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // One symbol cannot carry a whole byte, so at most two '=' close the text.
  if (pad > 2) return fail("Invalid padding");
  const std::size_t symbols = text.size() - pad;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const signed char v = kDecode[c];
    if (v < 0) return fail(invalid_symbol("Invalid symbol", c, i));
    // Bits shifted out of the top of acc are never read again, since each byte comes from the low
    // bits + 8 bits. For "TQ": acc = 19 << 6 | 16 = 1232 and bits = 12. That emits 1232 >> 4 = 77
    // ('M') and leaves 4 bits.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xffu));
    }
  }
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "TR==" leaves acc & 15 = 1, so it is rejected, while "TQ==" passes.
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    return fail(invalid_symbol("Invalid last symbol", last, symbols - 1));
  }
  return out;
}

Expected<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count. A request of 0 bytes returns an empty string without calling
  // it.
  if (n > INT_MAX) return fail("random generator failure");
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return fail("random generator failure");
  }
  return out;
}

// Every byte difference is ORed together, so the time depends only on the length, not on where the
// inputs differ. A length mismatch returns at once.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace tesvo::client
