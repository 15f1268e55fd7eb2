/*
 * Exercises the text helpers. quoted_form wraps a string in double quotes and escapes whatever
 * would not print plainly. Other tests cover the Unicode white-space set and the trimming built on
 * it, UTF-8 validation and lossy repair, character-counted prefixes, strict decimal and
 * hexadecimal 64-bit parsing, and case mapping. Every test feeds literal byte strings and compares
 * exact results.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tesvo {
namespace {

TEST(Text, QuotedForm) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"--port", "\"--port\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"it's", "\"it's\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"a\xC2\xA0"
       "b",
       "\"a\\u{a0}b\""},                         // no-break space
      {"e\xCC\x81", "\"e\\u{301}\""},            // combining acute accent
      {"\xE2\x80\xA8", "\"\\u{2028}\""},         // line separator
      {"\xE2\x80\x8B", "\"\\u{200b}\""},         // zero width space (Cf)
      {"\xF0\x9F\x98\x80 \xC3\xA9", "\"😀 é\""},  // printable stays
      {"\xEE\x80\x80", "\"\\u{e000}\""},         // private use
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoted_form(c.in), c.out);
  }
}

// The set holds the ASCII controls from tab through carriage return, space, and the Unicode
// spaces, including next line, no-break space and the line and paragraph separators. Zero width
// space, the byte order mark, a letter and 0x180E fall outside it.
TEST(Text, WhiteSpaceSetAndTrim) {
  for (char32_t c :
       std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                       0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : std::initializer_list<char32_t>{0x200B, 0x180E, 0x41, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Trimming removes white space from both ends, here a multi-byte space at the start and a
  // no-break space plus CRLF at the end, but keeps the space between a and b.
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\xC2\xA0\r\n"), "a b");
  EXPECT_TRUE(is_all_white_space("\xE3\x80\x80\t "));
  EXPECT_FALSE(is_all_white_space(" x"));
}

TEST(Text, Utf8ValidationAndLossyDecoding) {
  // The rejected inputs cover bytes that never occur in UTF-8, a truncated sequence, an encoded
  // surrogate, an overlong form and a code point above the Unicode range.
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xFF\xFE", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  // An invalid byte becomes the three-byte replacement character, and the valid bytes on either
  // side are copied unchanged.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated sequence is one replacement, not one per byte.
  EXPECT_EQ(utf8_lossy("\xE2\x82"
                       "x"),
            "\xEF\xBF\xBDx");
  // The count is in characters, not bytes, so two characters take the one-byte h plus the two-byte
  // é, three bytes in all.
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

// One leading plus sign is accepted. Any other sign, surrounding space, a doubled plus, an empty
// digit string or a value past 18446744073709551615 makes the parse fail. The output value is only
// compared when the parse succeeds.
TEST(Text, StrictUnsignedParsing) {
  struct Case {
    const char* in;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"+4", true, 4},
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-1", false, 0},
      {" 4", false, 0},
      {"4 ", false, 0},
      {"++4", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::uint64_t v = 0;
    EXPECT_EQ(parse_u64(c.in, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  std::uint64_t h = 0;
  // Hex digits may mix case, and any trailing non-hex text makes the whole parse fail.
  EXPECT_TRUE(parse_hex_u64("1aF", h));
  EXPECT_EQ(h, 0x1AFu);
  EXPECT_FALSE(parse_hex_u64("5;ext", h));
}

// unicode_upper maps beyond ASCII, so the sharp s becomes SS and the result has one more character
// than the input.
TEST(Text, CaseMapping) {
  EXPECT_EQ(unicode_upper("post"), "POST");
  EXPECT_EQ(unicode_upper("stra\xC3\x9F"
                          "e"),
            "STRASSE");
  EXPECT_EQ(unicode_lower("Content-Type"), "content-type");
  EXPECT_TRUE(equals_ignore_ascii_case("Close", "close"));
}

}  // namespace
}  // namespace tesvo
