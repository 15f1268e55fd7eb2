// The compact writer must produce exactly what the JSON library writes; only faster.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/json.h"

namespace tesvo {
namespace {

std::string library_dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

TEST(JsonDump, MatchesTheLibrary) {
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -0.0,
      0.1,
      1e300,
      -1.5e-7,
      2.5,
      18446744073709551615ull,
      static_cast<std::int64_t>(-9223372036854775807LL - 1),
      Json::array(),
      Json::object(),
      "",
      "plain",
      "\"\\/\b\f\n\r\t",
      std::string("\0\x01\x1f\x7f", 4),
      "caf\u00e9 \u2014 \U0001F600",
      "\xff",
      "a\xc3",
      "\xed\xa0\x80",
      "\xc0\xaf",
      "\xf4\x90\x80\x80",
      "ok\xe2\x82",
      "\xe2\x82x\xf0\x9f\x98\x80",
      Json{{"b", 1}, {"a", {1, "x", nullptr}}, {"\n\xff", "k"}, {"", Json::object()}},
      Json::array({Json::array({Json::array()}), Json::object({{"x", -1}})}),
  };
  for (const Json& value : values) {
    const std::string expected = library_dump(value);
    SCOPED_TRACE(expected);
    EXPECT_EQ(dump_json(value), expected);
  }
}

TEST(JsonDump, RandomStringsMatchTheLibrary) {
  // Bytes drawn mostly from the awkward ranges: controls, quotes, and UTF-8 lead and
  // continuation bytes in every combination, so invalid sequences are common.
  const unsigned char alphabet[] = {0x00, 0x08, 0x1f, 0x20, '"',  '\\', 'a',  0x7f,
                                    0x80, 0xbf, 0xc2, 0xc3, 0xe0, 0xe2, 0xed, 0xf0,
                                    0xf4, 0xf5, 0xff, 0x82, 0xa0, 0x9f, 0x98};
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<int> length(0, 12);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    for (int i = length(random); i > 0; --i) s.push_back(static_cast<char>(alphabet[pick(random)]));
    const Json value = {{s, s}};
    ASSERT_EQ(dump_json(value), library_dump(value))
        << Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace tesvo
