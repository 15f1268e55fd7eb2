/*
 * Table-driven test of check_read_only, where each case pairs an SQL text with the exact error it
 * must produce and an empty error means the check passes. The cases probe statement splitting on
 * ';', quoting with single and double quotes, comment markers, the leading-keyword refusal and
 * Unicode white space around the keyword.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/tools.h"

namespace tesvo::mcp {
namespace {

const char kSingle[] = "sql_query takes a single statement (no ';' between statements)";

// Builds the refusal text for a rejected leading word, which the cases give upper-cased (e.g.
// "delete from t" yields 'DELETE').
std::string refused(const std::string& keyword) {
  return "sql_query is read-only ('" + keyword +
         "' refused); writes go through sql_execute, which requires TESVO_MCP_WRITES=1";
}

// Cases show that the leading word ends only at white space or '(', so "(SELECT 1)" has an empty
// word and "SELECT;" keeps its ';'.
TEST(ReadOnlyCheck, Statements) {
  struct Case {
    std::string sql;
    std::string error;  // empty: passes
  } cases[] = {
      {"select 1", ""},
      {"SELECT * FROM t ;  ", ""},
      {"  \t\nSELECT 1;\n", ""},
      {"SELECT(1)", ""},
      {"(SELECT 1)", refused("")},
      {"SELECT 1; SELECT 2", kSingle},
      {"SELECT 1;;", kSingle},
      {"SELECT 'a;b'", ""},
      {"SELECT \"a;b\" FROM t", ""},
      {"SELECT 'it''s';", ""},
      {"SELECT 'it''s'; x", kSingle},
      {"SELECT 'a'';'", ""},
      {"SELECT \"it's; fine\"", ""},
      {"SELECT 'say \"hi\"; ok'", ""},
      {"SELECT \"\"\"a;\"", ""},  // doubled double quotes flip twice
      {"SELECT '", ""},           // a quote left open runs to the end
      {"SELECT 'abc'", ""},
      {"SELECT ''; DROP TABLE t", kSingle},
      {"SELECT 1 -- ; DROP TABLE t", kSingle},
      {"SELECT 1 /* ; */", kSingle},
      {"delete from t", refused("DELETE")},
      {"drop table t; ", refused("DROP")},
      {"DROP TABLE t; DROP TABLE u", kSingle},  // the statement check comes first
      {"WITH x AS (SELECT 1) DELETE FROM t", ""},
      {"explain delete from t", ""},
      {"desc t", ""},
      {"describe t", ""},
      {"show tables", ""},
      {"values (1)", ""},
      {"table t", ""},
      {"selected 1", refused("SELECTED")},
      {"   ", refused("")},
      {"SELECT\u00a01", ""},
      {"\u3000select\u20291", ""},
      {"SELECT 1;\u00a0\u2003", ""},
      {"SELECT;", refused("SELECT;")},  // the word ends only at white space or '('

      {"SELECT;\u200b", kSingle},  // zero width space is not white space
      {"s\u00e9lect 1", refused("S\u00e9LECT")},
      {"\xffSELECT", refused("\xff"
                             "SELECT")},
      {std::string("SELECT\0;1", 9), kSingle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Expected<void> checked = check_read_only(c.sql);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      // ASSERT returns from the whole test, so one failing case skips every case after it.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tesvo::mcp
