/*
 * Reads single members out of a tool call's arguments and returns the value, a default or a
 * failure whose text names the member. Required members fail with missing_message, identifier adds
 * a syntax check on top of required_text, and the two limit readers differ in how they treat a bad
 * value. attach_db decides the command's `db` from the argument and the request context's pin.
 */
#include "mcp/arguments.h"

#include <optional>

#include "core/text.h"
#include "mcp/limits.h"

namespace tesvo::mcp {
namespace {

// A non-negative JSON integer written without fraction or exponent. Parsed input holds such
// numbers as unsigned; values built in code may hold them as signed.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // A negative signed value, a number with a fraction and any non-number all yield nullopt.
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier(std::string_view s) {
  // "_a1" and "Ab9" pass; "1a", "a-b" and "" fail. The loop checks s[0] again, which is harmless.
  if (s.empty() || !(is_ascii_letter(s[0]) || s[0] == '_')) return false;
  for (char c : s) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace

std::string missing_message(std::string_view member) {
  std::string message = "missing '";
  message += member;
  message += '\'';
  return message;
}

Expected<const std::string*> required_text(const Json& arguments, std::string_view member) {
  const std::string* text = find_string(arguments, member);
  // An empty string is refused with the same message as an absent member.
  if (text == nullptr || text->empty()) return fail(missing_message(member));
  return text;
}

Expected<const Json*> required_value(const Json& arguments, std::string_view member) {
  const Json* value = find_member(arguments, member);
  // Only absence fails here; a JSON null is returned as a present value.
  if (value == nullptr) return fail(missing_message(member));
  return value;
}

Json defaulted_filter(const Json& arguments, std::string_view member) {
  const Json* value = find_member(arguments, member);
  return value != nullptr ? *value : Json::object();
}

void copy_optional(const Json& arguments, std::string_view member, DbCommand& command) {
  if (const Json* value = find_member(arguments, member)) command[std::string(member)] = *value;
}

Expected<const std::string*> identifier(const Json& arguments, std::string_view member) {
  auto text = required_text(arguments, member);
  if (!text) return text;
  // The double dereference unwraps the Expected and then the pointer.
  if (!is_identifier(**text)) {
    std::string message = "'";
    message += member;
    message += "' is not a valid identifier: ";
    message += quoted_form(**text);
    return fail(std::move(message));
  }
  return text;
}

Expected<std::uint64_t> find_page_size(const Json& arguments) {
  const Json* limit = find_member(arguments, "limit");
  if (limit == nullptr) return kFindDefaultLimit;
  const std::optional<std::uint64_t> n = non_negative_integer(*limit);
  if (!n) return fail("'limit' must be a non-negative integer");
  if (*n == 0) return fail("'limit' must be at least 1");
  // Any limit above kPageCap becomes kPageCap without an error, so 100000 yields kPageCap.
  return *n < kPageCap ? *n : kPageCap;
}

std::uint64_t text_search_page_size(const Json& arguments) {
  const Json* limit = find_member(arguments, "limit");
  if (limit == nullptr) return kTextSearchDefaultLimit;
  const std::optional<std::uint64_t> n = non_negative_integer(*limit);
  // Unlike find_page_size, a bad limit falls back to the default instead of failing, and 0 is
  // passed through unchanged.
  if (!n) return kTextSearchDefaultLimit;
  return *n < kPageCap ? *n : kPageCap;
}

bool flag(const Json& arguments, std::string_view member) {
  const Json* value = find_member(arguments, member);
  // The string "true" and the number 1 both yield false.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

Expected<void> attach_db(const RequestContext& context, const Json& arguments, DbCommand& command) {
  const std::string* requested = find_string(arguments, "db");
  const std::optional<std::string>& pin = context.database_pin();
  // Without a pin, the caller's db is passed through; with no db argument, the command gets no db
  // member at all.
  if (!pin) {
    if (requested != nullptr) command["db"] = *requested;
    return {};
  }
  // A pinned server accepts an absent db or one equal to the pin, and it always writes the pin.
  if (requested != nullptr && *requested != *pin) {
    return fail("this MCP server is pinned to database '" + *pin + "' (TESVO_MCP_DB); omit 'db'");
  }
  command["db"] = *pin;
  return {};
}

}  // namespace tesvo::mcp
