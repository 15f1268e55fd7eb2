// Boundaries of the three tools that reshape replies: find's full page, aggregate's row cap and
// list_collections' count threshold.
#include <gtest/gtest.h>

#include <string>

#include "mcp/dispatch.h"
#include "tests/support/fake_backend.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

using testing::FakeBackend;

// Elements of the form {"i": n} make both order and count directly comparable.
Json numbered_array(std::size_t n) {
  Json array = Json::array();
  for (std::size_t i = 0; i < n; ++i) array.push_back({{"i", i}});
  return array;
}

// Records a failure if the tool returned an error, then parses the text anyway so the caller can
// continue.
Json parse_result(const ToolResult& result) {
  EXPECT_FALSE(result.is_error) << result.text;
  return testing::parse(result.text);
}

TEST(Shaping, FindReportsTheTotalWhenThePageIsFull) {
  // full means the returned documents reach the page size. That is 50 with no limit, otherwise the
  // limit capped at 500, which is why 500 documents fill a limit of 700.
  struct Case {
    const char* arguments;
    std::size_t documents;  // what the server returns
    bool full;
  } cases[] = {
      {R"({"collection":"c"})", 49, false},
      {R"({"collection":"c"})", 50, true},
      {R"({"collection":"c"})", 60, true},  // a server that overshoots is reported as it is
      {R"({"collection":"c","limit":3})", 2, false},
      {R"({"collection":"c","limit":3})", 3, true},
      {R"({"collection":"c","limit":700})", 499, false},
      {R"({"collection":"c","limit":700})", 500, true},
      {R"({"collection":"c","limit":1})", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arguments) + " with " + std::to_string(c.documents));
    // Count replies 1234 and everything else gets c.documents elements. The lambda captures c by
    // reference, which holds for the life of this iteration.
    FakeBackend backend([&](const DbCommand& command) -> Expected<Json> {
      if (*find_string(command, "cmd") == "count") return Json{{"count", 1234}};
      return numbered_array(c.documents);
    });
    const ServerConfig settings = testing::settings_from({});
    const RequestContext context{settings, backend};
    const Json result = parse_result(dispatch_tool(context, "find", *parse_json(c.arguments)));

    const auto commands = backend.commands();
    // Only a full page triggers a second command, the count; otherwise the find is the only call.
    ASSERT_EQ(commands.size(), c.full ? 2u : 1u);
    EXPECT_EQ(result["documents"], numbered_array(c.documents));
    EXPECT_EQ(result["returned"], c.documents);
    if (!c.full) {
      // A page that is not full carries only documents and returned.
      EXPECT_EQ(result.size(), 2u);
      continue;
    }
    // The count command is compared as dumped text, so its members and their values must match
    // exactly.
    EXPECT_EQ(dump_json(commands[1]), R"({"cmd":"count","collection":"c","query":{}})");
    EXPECT_EQ(result["truncated"], true);
    EXPECT_EQ(result["total"], 1234);
    EXPECT_EQ(result["note"], "showing " + std::to_string(c.documents) +
                                  " of the total; refine the query, or raise 'limit' (cap 500) "
                                  "/ use 'skip' to page");
  }
}

TEST(Shaping, AggregateCapsRowsAt500) {
  // Row counts on both sides of the 500 boundary, and zero.
  for (std::size_t rows : {0u, 499u, 500u, 501u, 1200u}) {
    SCOPED_TRACE(rows);
    FakeBackend backend;
    backend.push_reply(numbered_array(rows));
    const ServerConfig settings = testing::settings_from({});
    const RequestContext context{settings, backend};
    const Json result = parse_result(
        dispatch_tool(context, "aggregate", {{"collection", "c"}, {"pipeline", Json::array()}}));
    // Aggregate makes no count call; its total is the number of rows the server returned.
    EXPECT_EQ(backend.command_count(), 1u);
    if (rows <= 500) {
      // At or under 500 rows the result is exactly returned plus rows, with no truncation members.
      EXPECT_EQ(result, Json({{"returned", rows}, {"rows", numbered_array(rows)}}));
      continue;
    }
    // The first 500 rows, in their order.
    EXPECT_EQ(result["rows"], numbered_array(500));
    EXPECT_EQ(result["returned"], 500);
    EXPECT_EQ(result["truncated"], true);
    EXPECT_EQ(result["total"], rows);
    EXPECT_EQ(result["note"], "showing 500 of " + std::to_string(rows) +
                                  " result rows; add a $limit / tighter $match stage");
  }
}

TEST(Shaping, ListCollectionsCountsAtMost100) {
  // 100 is the last size that still gets per-collection counts; 101 and above skip them.
  for (std::size_t n : {1u, 100u, 101u, 250u}) {
    SCOPED_TRACE(n);
    Json names = Json::array();
    for (std::size_t i = 0; i < n; ++i) names.push_back("c" + std::to_string(i));
    // Answers each count with the collection's own name, so every entry can be matched to its own
    // call.
    FakeBackend backend([&](const DbCommand& command) -> Expected<Json> {
      if (*find_string(command, "cmd") == "list_collections") return names;
      return Json{{"count", *find_string(command, "collection")}};
    });
    // The configured database shows up as db in each count command.
    const ServerConfig settings = testing::settings_from({{"TESVO_MCP_DB", "p"}});
    const RequestContext context{settings, backend};
    const ToolResult tool = dispatch_tool(context, "list_collections", Json::object());
    const Json result = parse_result(tool);
    const auto commands = backend.commands();

    if (n > 100) {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ(result["collections"], names);
      const std::string count = std::to_string(n);
      EXPECT_EQ(result["note"], count + " collections \u2014 counts skipped (would be " + count +
                                    " count calls); use the count tool per collection");
      continue;
    }
    // One list call followed by one count per name, in the order of the names.
    ASSERT_EQ(commands.size(), n + 1);
    ASSERT_EQ(result["collections"].size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = names[i];
      EXPECT_EQ(dump_json(commands[i + 1]),
                R"({"cmd":"count","collection":")" + name + R"(","db":"p","query":{}})");
      EXPECT_EQ(result["collections"][i], Json({{"count", name}, {"name", name}}));
    }
    EXPECT_FALSE(result.contains("note"));
  }
}

TEST(Shaping, ListCollectionsNoteIsExact) {
  FakeBackend backend;
  Json names = Json::array();
  // One over the threshold. The names are duplicates, which is harmless here since no counts are
  // made.
  for (int i = 0; i < 101; ++i) names.push_back("x");
  backend.push_reply(names);
  const ServerConfig settings = testing::settings_from({});
  const RequestContext context{settings, backend};
  const ToolResult result = dispatch_tool(context, "list_collections", Json::object());
  EXPECT_FALSE(result.is_error);
  EXPECT_EQ(result.text.substr(result.text.find("\"note\"")),
            "\"note\":\"101 collections \u2014 counts skipped (would be 101 count calls); use "
            "the count tool per collection\"}");
}

}  // namespace
}  // namespace tesvo::mcp
