/*
 * Checks the JSON helpers against exact expected output. parse_json returns either a value or an
 * error string that names the problem and its line and column. dump_json writes compact text with
 * object keys sorted and non-ASCII characters left as raw UTF-8, and dump_json_to appends that
 * same text to an existing string. find_string and find_member look up object members without
 * changing the value. Each test calls the helpers directly on literal inputs, and no test depends
 * on another.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tesvo {
namespace {

// Builds `levels` opening characters followed by the same number of closing ones, so nested(3,
// '[', ']') gives "[[[]]]", an array nested three deep.
std::string nested(int levels, char open, char close) {
  return std::string(static_cast<std::size_t>(levels), open) +
         std::string(static_cast<std::size_t>(levels), close);
}

TEST(JsonParse, NestingLimitIs127Levels) {
  EXPECT_TRUE(parse_json(nested(127, '[', ']')).has_value());
  auto deep = parse_json(nested(128, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");

  std::string objects;
  // Objects count toward the same depth limit: each {"a": prefix opens one level, so 128 of them
  // exceed it. rfind with position 0 only tests for a prefix, so just the start of the message is
  // checked.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  auto deep_obj = parse_json(objects);
  ASSERT_FALSE(deep_obj.has_value());
  EXPECT_EQ(deep_obj.error().rfind("recursion limit exceeded", 0), 0u);
}

TEST(JsonParse, ErrorTexts) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"id\":2", "EOF while parsing an object at line 1 column 7"},
      {"{\"id\":1} x", "trailing characters at line 1 column 10"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul!", "expected ident at line 1 column 4"},
      {"\"a\\q\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_json(c.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(JsonParse, ValuesAndWhiteSpace) {
  // Leading and trailing space, carriage return, newline and tab are all skipped. The escapes
  // include a surrogate pair, which must combine into a single four-byte character in the dumped
  // output.
  auto r = parse_json(" {\"b\":1,\"a\":[true,false,null,-5,2.5,\"\\u00e9\\ud83d\\ude00\"]}\r\n\t ");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(dump_json(*r), "{\"a\":[true,false,null,-5,2.5,\"é😀\"],\"b\":1}");
  // Non-negative integers are held as unsigned and negative ones as signed, and the type queries
  // tell the two apart.
  EXPECT_TRUE((*r)["b"].is_number_unsigned());
  EXPECT_TRUE((*r)["a"][3].is_number_integer());
  EXPECT_FALSE((*r)["a"][3].is_number_unsigned());
  // Integers past 64 bits become floats rather than failing.
  auto big = parse_json("18446744073709551616");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(big->is_number_float());
  // Form feed is not JSON white space.
  EXPECT_FALSE(parse_json("1\f").has_value());
}

// When a key repeats, the later value replaces the earlier one even though its type differs.
TEST(JsonParse, DuplicateKeysLastWins) {
  auto r = parse_json("{\"a\":1,\"a\":{\"x\":2}}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump_json(*r), "{\"a\":{\"x\":2}}");
}

TEST(JsonDump, CompactSortedUnescapedUtf8) {
  Json j = Json::object();
  j["rows"] = Json::array({1});
  j["returned"] = 1;
  j["text"] = "é\n\x01\"\\";
  EXPECT_EQ(dump_json(j), "{\"returned\":1,\"rows\":[1],\"text\":\"é\\n\\u0001\\\"\\\\\"}");
  // dump_json_to appends rather than replacing, so the leading x must survive in front of the
  // dumped text.
  std::string out = "x";
  dump_json_to(j, out);
  EXPECT_EQ(out, "x" + dump_json(j));
}

// Each lookup returns a null pointer for a missing key, for a member of the wrong type, or when
// the value is not an object at all. size() staying at 2 shows the lookups inserted nothing.
TEST(JsonLookup, CheckedLookupsNeverInsertOrThrow) {
  const Json j = Json::parse(R"({"s":"t","n":1})");
  EXPECT_EQ(*find_string(j, "s"), "t");
  EXPECT_EQ(find_string(j, "n"), nullptr);
  EXPECT_EQ(find_string(j, "missing"), nullptr);
  EXPECT_EQ(find_member(Json::array(), "s"), nullptr);
  EXPECT_NE(find_member(j, "n"), nullptr);
  EXPECT_EQ(j.size(), 2u);
}

}  // namespace
}  // namespace tesvo
