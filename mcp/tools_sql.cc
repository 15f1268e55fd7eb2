/*
 * Runs SQL statements and time-series queries. sql_query passes its statement through
 * check_read_only before sending it. That check combines a quote-aware scan for a ';' followed by
 * anything but white space with the upper-cased first word, which must be one of kReadingKeywords.
 * sql_execute sends any statement unchecked; the tool table gates it instead as a destructive
 * tool. tsdb_query builds a time-series command and forwards its options as given.
 */
#include <array>
#include <string>
#include <string_view>

#include "core/text.h"
#include "mcp/arguments.h"
#include "mcp/tools.h"

namespace tesvo::mcp {
namespace {

// Compared exactly with leading_keyword's upper-cased result; a word that merely starts with one
// of these does not match.
constexpr std::array<std::string_view, 8> kReadingKeywords = {
    "SELECT", "WITH", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "VALUES", "TABLE"};

// True when nothing but white space follows `pos`.
bool only_white_space_from(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    // next_char moves pos past each character it returns, which is what ends the loop.
    if (!is_white_space(next_char(s, pos))) return false;
  }
  return true;
}

// Everything up to the first ';' outside quotes; the rest must be white space. Comments are not
// recognised, so a ';' inside one counts: the test errs on the side of refusing.
Expected<void> check_single_statement(std::string_view sql) {
  bool in_single = false;
  bool in_double = false;
  std::size_t pos = 0;
  while (pos < sql.size()) {
    const char32_t c = next_char(sql, pos);
    if (c == '"') {
      // Inside a single-quoted string a '"' is plain text and does not toggle.
      if (!in_single) in_double = !in_double;
    } else if (c == '\'') {
      if (in_double) continue;
      if (!in_single) {
        in_single = true;
      } else if (pos < sql.size() && sql[pos] == '\'') {
        ++pos;  // '' is an escaped quote: the string goes on
      } else {
        in_single = false;
      }
    } else if (c == ';' && !in_single && !in_double) {
      // For example, "SELECT 1;  " passes, while "SELECT 1; DROP t" is refused.
      if (!only_white_space_from(sql, pos)) {
        return fail("sql_query takes a single statement (no ';' between statements)");
      }
      return {};
    }
  }
  // No ';' outside quotes was found, so the text counts as one statement; this includes text that
  // ends inside an open quote.
  return {};
}

// The first word, up to white space or '(', with its ASCII letters upper-cased.
std::string leading_keyword(std::string_view sql) {
  std::size_t pos = 0;
  std::size_t start = 0;
  // start keeps the position before each character, so the loop stops with start on the first
  // character that is not white space.
  while (pos < sql.size()) {
    start = pos;
    if (!is_white_space(next_char(sql, pos))) break;
    start = pos;
  }
  std::size_t end = start;
  pos = start;
  while (pos < sql.size()) {
    const char32_t c = next_char(sql, pos);
    if (is_white_space(c) || c == '(') break;
    // For example, "  select(1)" yields "SELECT". Empty or all-white input yields an empty
    // keyword, which matches no reading keyword.
    end = pos;
  }
  return ascii_upper(sql.substr(start, end - start));
}

DbCommand sql_command_from(const Json& arguments, const std::string& sql) {
  DbCommand command = sql_command(sql);
  copy_optional(arguments, "params", command);
  return command;
}

}  // namespace

Expected<void> check_read_only(std::string_view sql) {
  if (auto single = check_single_statement(sql); !single) return single;
  std::string keyword = leading_keyword(sql);
  for (std::string_view reading : kReadingKeywords) {
    // The statement passes only when its first word is a reading keyword and the single-statement
    // check succeeded.
    if (keyword == reading) return {};
  }
  return fail("sql_query is read-only ('" + keyword +
              "' refused); writes go through sql_execute, which requires TESVO_MCP_WRITES=1");
}

ToolOutcome sql_query_tool(const RequestContext& context, const Json& arguments) {
  const auto sql = required_text(arguments, "sql");
  if (!sql) return Unexpected(sql.error());
  if (auto read_only = check_read_only(**sql); !read_only) {
    return Unexpected(std::move(read_only.error()));
  }
  DbCommand command = sql_command_from(arguments, **sql);
  return send_command(context, arguments, command);
}

ToolOutcome sql_execute_tool(const RequestContext& context, const Json& arguments) {
  const auto sql = required_text(arguments, "sql");
  if (!sql) return Unexpected(sql.error());
  // No read-only check here: reaching this function means the write gate let the tool through.
  DbCommand command = sql_command_from(arguments, **sql);
  return send_command(context, arguments, command);
}

ToolOutcome tsdb_query_tool(const RequestContext& context, const Json& arguments) {
  const auto measurement = required_text(arguments, "measurement");
  if (!measurement) return Unexpected(measurement.error());
  const auto field = required_text(arguments, "field");
  if (!field) return Unexpected(field.error());

  DbCommand command = Json::object();
  command["cmd"] = "tsdb";
  command["engine"] = "tsdb";
  command["op"] = "query";
  command["measurement"] = **measurement;
  command["field"] = **field;
  // Their meaning (and validation) is the time-series engine's.
  for (const char* option : {"tags", "start", "end", "interval", "group_by", "agg", "p"}) {
    copy_optional(arguments, option, command);
  }
  return send_command(context, arguments, command);
}

}  // namespace tesvo::mcp
