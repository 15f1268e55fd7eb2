/*
 * Checks the client's hashing, key derivation, base64, random and comparison helpers against fixed
 * vectors and against each other. Digests are compared as lowercase hex text, so a mismatch prints
 * as readable characters.
 */
#include "client/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace tesvo::client {
namespace {

// Turns each byte into two lowercase hex digits, high nibble first: a byte of 0xab gives "ab", so
// a 32-byte digest becomes 64 characters.
std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

TEST(Crypto, KnownDigests) {
  // FIPS 180-2, RFC 4231 cases 2 and 6 (a key longer than the block), RFC 7914 section 11.
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac_sha256(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // One iteration checks the first derivation step alone; the 80000-iteration case checks that
  // every later step's result is folded into the output.
  EXPECT_EQ(hex(pbkdf2_hmac_sha256("passwd", "salt", 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  EXPECT_EQ(hex(pbkdf2_hmac_sha256("Password", "NaCl", 80000)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

TEST(Crypto, StepwisePbkdf2MatchesLibrary) {
  // The stepwise form must agree with the library call; counts 1, 2 and 3 cover no chaining, one
  // chained step and several, and the salt starts with non-text bytes.
  for (std::uint32_t iterations : {1u, 2u, 3u, 1000u}) {
    SCOPED_TRACE(iterations);
    EXPECT_EQ(hex(detail::pbkdf2_hmac_sha256_stepwise("pencil", "\x01\x02salt", iterations)),
              hex(pbkdf2_hmac_sha256("pencil", "\x01\x02salt", iterations)));
  }
}

TEST(Base64, EncodesAndDecodesRfcVectors) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto back = base64_decode(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(Base64, StrictDecoderNamesTheFault) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"Zg", "Invalid padding"},  // padding is required
      {"Zg=", "Invalid padding"},
      {"Zg==\n", "Invalid padding"},
      {"Z===", "Invalid padding"},  // one symbol cannot hold a byte
      {"====", "Invalid padding"},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Z=g=", "Invalid symbol 61, offset 1."},  // '=' only at the end
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // bits beyond the data
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Crypto, RandomBytesHaveTheLengthAndVary) {
  auto a = random_bytes(16);
  auto b = random_bytes(16);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 16u);
  // Two 16-byte draws match with odds of 1 in 2^128, so a failure here means the source repeats
  // itself.
  EXPECT_NE(*a, *b);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("xbc", "abc"));
  // Unequal lengths compare unequal even when one string is a prefix of the other.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
  // The embedded zero byte shows that the whole length is compared, not the text up to the first
  // zero.
  EXPECT_FALSE(constant_time_equal(std::string("a\0", 2), "a"));
}

}  // namespace
}  // namespace tesvo::client
