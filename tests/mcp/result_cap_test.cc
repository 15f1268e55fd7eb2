/*
 * Tests the byte cap on tool results. escaped_size must equal the length the reply's JSON writer
 * gives a string. shape_result must leave a result alone when there is no budget or it fits, cut a
 * list-shaped result to the most leading whole elements that fit and mark the page truncated, and
 * turn anything it cannot cut into an error naming the size and the budget. The last test goes
 * through dispatch_tool to check that the configured budget is applied to successful results and
 * that failure messages pass through.
 */
#include "mcp/result_cap.h"

#include <gtest/gtest.h>

#include <string>

#include "mcp/dispatch.h"
#include "tests/support/fake_backend.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

using testing::FakeBackend;

// Ten rows of the same shape and size, with quotes and a backslash so that escaping counts.
Json rows(std::size_t n = 10) {
  // Every element has the same shape and length, so a cut to N elements is predictable, and the
  // default of 10 is the "of 10" expected in the notes.
  Json array = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    array.push_back({{"i", i}, {"s", "say \"hi\" \\ " + std::string(40, 'x')}});
  }
  return array;
}

// Measures a value the same way the cap does: its dumped JSON text as it would be once escaped
// inside the reply's string.
std::uint64_t size_of(const Json& value) { return escaped_size(dump_json(value)); }

using testing::parse;

// Looks up an offered tool by name; on a miss the EXPECT records the failure and the first table
// entry is returned so the caller never dereferences null.
const Tool& tool(std::string_view name) {
  const Tool* found = offered_tool(name, true);
  EXPECT_NE(found, nullptr) << name;
  return found != nullptr ? *found : tool_table().front();
}

TEST(ResultCap, EscapedSizeMatchesTheJsonString) {
  // Covers empty text, quotes, a backslash, the control characters with short escapes, other low
  // and high single bytes, an embedded NUL and non-ASCII bytes.
  for (std::string text : {std::string(), std::string("abc"), std::string(R"({"a":"b\"c"})"),
                           std::string("back\\slash"), std::string("line\nfeed\ttab\rcr\bbs\ffeed"),
                           std::string("\x01\x1F\x7F", 3), std::string("\0", 1),
                           std::string("\xC3\xA9\xE2\x80\x94")}) {
    SCOPED_TRACE(text);
    // What the reply's JSON writer makes of the text, minus the two quotes around it.
    EXPECT_EQ(escaped_size(text), dump_json(Json(text)).size() - 2);
  }
}

TEST(ResultCap, NoBudgetOrWithinItLeavesTheTextAlone) {
  const Json value = {{"documents", rows()}, {"returned", 10}};
  const std::string text = dump_json(value);
  // No budget at all, and a budget exactly equal to the size, which shows that a result of equal
  // size counts as fitting.
  for (std::optional<std::uint64_t> budget :
       {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(size_of(value))}) {
    const ToolResult result = shape_result(tool("find"), value, budget);
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.text, text);
  }
}

// Each list-shaped result, cut to the budget: the page keeps whole elements, says how many of
// how many, and keeps the result's other members.
TEST(ResultCap, CutsAtAWholeElement) {
  // One list-shaped result together with what its cut page must look like.
  struct Case {
    const char* tool;
    Json value;
    const char* key;        // the list in the shaped page
    Json total;             // null: no total member
    Json kept_members;      // other members that must survive unchanged
    std::string unit_note;  // the note's tail after "result cut to N of M "
  };
  const std::string cap = " to stay under TESVO_MCP_MAX_RESULT_BYTES; ";
  const Case cases[] = {
      {"find",
       {{"documents", rows()}, {"returned", 10}},
       "documents",
       nullptr,
       Json::object(),
       "documents" + cap + "narrow the query or page with 'limit'/'skip'"},
      {"find",
       {{"documents", rows()},
        {"returned", 10},
        {"truncated", true},
        {"total", 1234},
        {"note", "showing 10 of the total"}},
       "documents",
       1234,
       Json::object(),
       "documents" + cap + "narrow the query or page with 'limit'/'skip'"},
      {"aggregate",
       {{"rows", rows()}, {"returned", 10}},
       "rows",
       10,
       Json::object(),
       "rows" + cap + "narrow the query or add a $limit / tighter $match stage"},
      {"aggregate",
       {{"rows", rows()}, {"returned", 10}, {"truncated", true}, {"total", 900}, {"note", "x"}},
       "rows",
       900,
       Json::object(),
       "rows" + cap + "narrow the query or add a $limit / tighter $match stage"},
      {"sql_query",
       {{"columns", {"i", "s"}}, {"rows", rows()}},
       "rows",
       10,
       {{"columns", {"i", "s"}}},
       "rows" + cap + "narrow the query or page with LIMIT/OFFSET"},
      {"sql_query", rows(), "rows", 10, Json::object(),
       "rows" + cap + "narrow the query or page with LIMIT/OFFSET"},
      {"sql_execute", rows(), "rows", 10, Json::object(),
       "rows" + cap + "narrow the query or page with LIMIT/OFFSET"},
      {"tsdb_query",
       {{"series", rows()}, {"unit", "ms"}},
       "series",
       10,
       {{"unit", "ms"}},
       "series" + cap + "narrow the time range or the tags, or raise 'interval'"},
      {"tsdb_query", rows(), "rows", 10, Json::object(),
       "rows" + cap + "narrow the time range or the tags, or raise 'interval'"},
      {"text_search", rows(), "rows", 10, Json::object(),
       "rows" + cap + "narrow the query or lower 'limit'"},
  };
  // The uncut elements, compared by index against each page to show that the cut keeps the leading
  // elements in order.
  const Json all = rows();
  for (const Case& c : cases) {
    // One byte under the full size forces at least one element out; half and a fixed 400 cut
    // deeper. Each must still keep between 1 and 9 elements.
    for (std::uint64_t budget : {size_of(c.value) - 1, size_of(c.value) / 2, std::uint64_t{400}}) {
      SCOPED_TRACE(std::string(c.tool) + " " + dump_json(c.value).substr(0, 30) + " budget " +
                   std::to_string(budget));
      const ToolResult result = shape_result(tool(c.tool), c.value, budget);
      ASSERT_FALSE(result.is_error) << result.text;
      // The limit applies to the page text after escaping, not to its raw length.
      EXPECT_LE(escaped_size(result.text), budget);
      const Json page = parse(result.text);
      const Json& list = page.at(c.key);
      const std::size_t kept = list.size();
      ASSERT_GE(kept, 1u);
      ASSERT_LT(kept, 10u);
      for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(list[i], all[i]);
      EXPECT_EQ(page.at("returned"), kept);
      EXPECT_EQ(page.at("truncated"), true);
      // The count in the note is always out of the 10 elements received, even when the input
      // already carried a larger total.
      EXPECT_EQ(page.at("note"), "result cut to " + std::to_string(kept) + " of 10 " + c.unit_note);
      // A find page without a prior total gets none; the other tools report the received count,
      // and an existing total is carried over unchanged.
      if (c.total.is_null()) {
        EXPECT_FALSE(page.contains("total"));
      } else {
        EXPECT_EQ(page.at("total"), c.total);
      }
      // Members that are not the list, such as columns or unit, must reach the page intact.
      for (const auto& [name, value] : c.kept_members.items()) EXPECT_EQ(page.at(name), value);
      // Nothing else appears.
      EXPECT_EQ(page.size(), 4u + (c.total.is_null() ? 0u : 1u) + c.kept_members.size());

      // As many as fit: one more element would not.
      Json more = page;
      // Builds the next larger page with its returned and note updated as well, because their
      // lengths change too, and shows that it no longer fits, so the cut kept as many elements as
      // possible.
      more[c.key].push_back(all[kept]);
      more["returned"] = kept + 1;
      more["note"] = "result cut to " + std::to_string(kept + 1) + " of 10 " + c.unit_note;
      EXPECT_GT(size_of(more), budget);
    }
  }
}

TEST(ResultCap, WhatCannotBeCutBecomesAnError) {
  // 300 bytes, so one such value alone is over the 100-byte budgets used below.
  const std::string big(300, 'b');
  const std::string no_boundary = "cannot be cut at a row boundary";
  struct Case {
    const char* tool;
    Json value;
    std::uint64_t budget;
    std::string why;
  } cases[] = {
      {"list_databases", Json::array({big, big}), 100, no_boundary},
      {"find", {{"documents", Json::array()}, {"returned", 0}, {"x", big}}, 100, no_boundary},
      {"find",
       {{"documents", Json::array({big})}, {"returned", 1}},
       100,
       "not even one of its documents fits"},
      {"find",
       {{"documents", Json::array({big, "s"})}, {"returned", 2}},
       100,
       "not even one of its documents fits"},
      {"text_search", Json::array({big, big}), 100, "not even one of its rows fits"},
      // Members that are not the tool's list are not cut.
      {"aggregate", {{"documents", Json::array({big, big})}}, 100, no_boundary},
      {"explain", {{"plan", big}}, 10, no_boundary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_json(c.value).substr(0, 40));
    const ToolResult result = shape_result(tool(c.tool), c.value, c.budget);
    EXPECT_TRUE(result.is_error);
    // The error gives the size of the whole uncut value, the budget and the case-specific reason,
    // in that order.
    EXPECT_EQ(result.text, "result is " + std::to_string(size_of(c.value)) +
                               " bytes, over TESVO_MCP_MAX_RESULT_BYTES (" +
                               std::to_string(c.budget) + "), and " + c.why +
                               "; narrow the query so that it returns less");
  }
}

// The dispatcher applies the context's budget to successful results only.
TEST(ResultCap, AppliedByTheDispatcher) {
  // count answers 5000 and find answers 50 rows. Every other command fails with a 2000-byte
  // message, which is larger than the 1000-byte budget, so seeing it unchanged proves failures are
  // not capped.
  FakeBackend backend([](const DbCommand& command) -> Expected<Json> {
    if (command.value("cmd", "") == "count") return Json{{"count", 5000}};
    if (command.value("cmd", "") == "find") return rows(50);
    return fail(std::string(2000, 'e'));
  });
  const ServerConfig unlimited = testing::settings_from({});
  const ServerConfig limited = testing::settings_from({{"TESVO_MCP_MAX_RESULT_BYTES", "1000"}});
  const Json find_args = {{"collection", "c"}};

  const ToolResult plain = dispatch_tool({unlimited, backend}, "find", find_args);
  ASSERT_FALSE(plain.is_error);
  // Shows that the uncapped reply really exceeds 1000, so the capped run has to cut.
  EXPECT_GT(escaped_size(plain.text), 1000u);

  const ToolResult capped = dispatch_tool({limited, backend}, "find", find_args);
  ASSERT_FALSE(capped.is_error) << capped.text;
  EXPECT_LE(escaped_size(capped.text), 1000u);
  const Json page = parse(capped.text);
  // The total from the count call survives the cut.
  EXPECT_EQ(page.at("total"), 5000);
  EXPECT_EQ(page.at("documents").size(), page.at("returned"));

  // A failure's message is not a result and passes unchanged.
  const ToolResult failed = dispatch_tool({limited, backend}, "list_tables", Json::object());
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.text, std::string(2000, 'e'));
}

}  // namespace
}  // namespace tesvo::mcp
