#include "mcp/arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/fake_backend.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

using testing::parse;

TEST(Arguments, FindPageSize) {
  struct Case {
    const char* arguments;
    std::optional<std::uint64_t> size;  // nullopt: the error below
    const char* error;
  } cases[] = {
      {R"({})", 50, ""},
      {R"({"limit":1})", 1, ""},
      {R"({"limit":499})", 499, ""},
      {R"({"limit":500})", 500, ""},
      {R"({"limit":501})", 500, ""},
      {R"({"limit":10000})", 500, ""},
      {R"({"limit":18446744073709551615})", 500, ""},
      {R"({"limit":0})", std::nullopt, "'limit' must be at least 1"},
      {R"({"limit":-0})", std::nullopt, "'limit' must be at least 1"},
      {R"({"limit":-1})", std::nullopt, "'limit' must be a non-negative integer"},
      {R"({"limit":5.0})", std::nullopt, "'limit' must be a non-negative integer"},
      {R"({"limit":5e0})", std::nullopt, "'limit' must be a non-negative integer"},
      {R"({"limit":18446744073709551616})", std::nullopt, "'limit' must be a non-negative integer"},
      {R"({"limit":"5"})", std::nullopt, "'limit' must be a non-negative integer"},
      {R"({"limit":null})", std::nullopt, "'limit' must be a non-negative integer"},
      {R"({"limit":true})", std::nullopt, "'limit' must be a non-negative integer"},
      {R"({"limit":[5]})", std::nullopt, "'limit' must be a non-negative integer"},
      {R"({"limit":{}})", std::nullopt, "'limit' must be a non-negative integer"},
      {R"([{"limit":0}])", 50, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto size = find_page_size(parse(c.arguments));
    if (c.size) {
      ASSERT_TRUE(size.has_value()) << size.error();
      EXPECT_EQ(*size, *c.size);
    } else {
      ASSERT_FALSE(size.has_value());
      EXPECT_EQ(size.error(), c.error);
    }
  }
  // Values built in code rather than parsed hold small integers as signed.
  EXPECT_EQ(*find_page_size(Json{{"limit", 7}}), 7u);
  EXPECT_FALSE(find_page_size(Json{{"limit", -7}}).has_value());
}

TEST(Arguments, TextSearchPageSizeNeverFails) {
  struct Case {
    const char* arguments;
    std::uint64_t size;
  } cases[] = {
      {R"({})", 10},
      {R"({"limit":0})", 0},
      {R"({"limit":1})", 1},
      {R"({"limit":500})", 500},
      {R"({"limit":9999})", 500},
      {R"({"limit":-3})", 10},
      {R"({"limit":"20"})", 10},
      {R"({"limit":2.5})", 10},
      {R"({"limit":null})", 10},
      {R"({"limit":[]})", 10},
      {R"("limit")", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(text_search_page_size(parse(c.arguments)), c.size);
  }
}

TEST(Arguments, RequiredTextAndIdentifier) {
  struct Case {
    const char* arguments;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"table":"_t1"})", ""},
      {R"({"table":"T"})", ""},
      {R"({"table":"a_very_long_name_without_any_limit_0123456789"})", ""},
      {R"({})", "missing 'table'"},
      {R"({"table":""})", "missing 'table'"},
      {R"({"table":7})", "missing 'table'"},
      {R"({"table":null})", "missing 'table'"},
      {R"({"Table":"t"})", "missing 'table'"},
      {R"({"table":"1t"})", "'table' is not a valid identifier: \"1t\""},
      {R"({"table":"a-b"})", "'table' is not a valid identifier: \"a-b\""},
      {R"({"table":"my table"})", "'table' is not a valid identifier: \"my table\""},
      {R"({"table":"t;"})", "'table' is not a valid identifier: \"t;\""},
      {R"({"table":"caf\u00e9"})", "'table' is not a valid identifier: \"caf\u00e9\""},
      {R"({"table":"t\"\n"})", "'table' is not a valid identifier: \"t\\\"\\n\""},
      {R"({"table":" t"})", "'table' is not a valid identifier: \" t\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Json arguments = parse(c.arguments);
    const auto table = identifier(arguments, "table");
    if (*c.error == '\0') {
      ASSERT_TRUE(table.has_value()) << table.error();
      EXPECT_EQ(*table, find_string(arguments, "table"));
    } else {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error(), c.error);
    }
  }
}

TEST(Arguments, ValuesFiltersAndFlags) {
  const Json args = parse(R"({"n":null,"q":[1],"t":true,"f":false,"s":"true","one":1})");
  EXPECT_EQ(*required_value(args, "n").value(), Json(nullptr));
  EXPECT_EQ(required_value(args, "x").error(), "missing 'x'");
  EXPECT_EQ(defaulted_filter(args, "q"), parse("[1]"));
  EXPECT_EQ(defaulted_filter(args, "n"), Json(nullptr));
  EXPECT_EQ(defaulted_filter(args, "absent"), Json::object());
  EXPECT_EQ(defaulted_filter(Json::array(), "q"), Json::object());

  Json command = Json::object();
  copy_optional(args, "n", command);
  copy_optional(args, "absent", command);
  EXPECT_EQ(dump_json(command), R"({"n":null})");

  EXPECT_TRUE(flag(args, "t"));
  for (const char* member : {"f", "s", "one", "n", "absent"}) {
    EXPECT_FALSE(flag(args, member)) << member;
  }
}

TEST(Arguments, DatabaseRule) {
  const std::string pinned_message =
      "this MCP server is pinned to database 'p' (TESVO_MCP_DB); omit 'db'";
  struct Case {
    std::optional<std::string> pin;
    const char* arguments;
    const char* command;  // after the rule; empty when it fails
  } cases[] = {
      {std::nullopt, R"({"db":"d"})", R"({"cmd":"x","db":"d"})"},
      {std::nullopt, R"({"db":""})", R"({"cmd":"x","db":""})"},
      {std::nullopt, R"({})", R"({"cmd":"x"})"},
      {std::nullopt, R"({"db":5})", R"({"cmd":"x"})"},
      {std::nullopt, R"({"db":null})", R"({"cmd":"x"})"},
      {std::nullopt, R"(["db"])", R"({"cmd":"x"})"},
      {"p", R"({})", R"({"cmd":"x","db":"p"})"},
      {"p", R"({"db":5})", R"({"cmd":"x","db":"p"})"},
      {"p", R"({"db":{"p":1}})", R"({"cmd":"x","db":"p"})"},
      {"p", R"({"db":"p"})", R"({"cmd":"x","db":"p"})"},
      {"p", R"({"db":"P"})", ""},
      {"p", R"({"db":""})", ""},
      {"p", R"({"db":"p "})", ""},
      {"p", R"("p")", R"({"cmd":"x","db":"p"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pin.value_or("(no pin)")) + " " + c.arguments);
    testing::FakeBackend backend;
    const ServerConfig settings = testing::settings_from(testing::switches(false, c.pin));
    const RequestContext context{settings, backend};
    Json command = {{"cmd", "x"}};
    const auto attached = attach_db(context, parse(c.arguments), command);
    if (*c.command == '\0') {
      ASSERT_FALSE(attached.has_value());
      EXPECT_EQ(attached.error(), pinned_message);
    } else {
      ASSERT_TRUE(attached.has_value()) << attached.error();
      EXPECT_EQ(dump_json(command), c.command);
    }
  }
}

}  // namespace
}  // namespace tesvo::mcp
