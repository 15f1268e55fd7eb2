// The argument rules that the tools share, each written once, and the database rule that
// attaches the target database to every command a tool sends. Arguments are untrusted: a value
// that is not an object behaves as an object without members.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/backend.h"
#include "core/expected.h"
#include "core/json.h"
#include "mcp/context.h"

namespace tesvo::mcp {

// "missing '<member>'" for every unusable required member.
std::string missing_message(std::string_view member);

// Present, a string and not empty; the text is used exactly as given.
Expected<const std::string*> required_text(const Json& arguments, std::string_view member);

// Present, any value (null included).
Expected<const Json*> required_value(const Json& arguments, std::string_view member);

// The member's value when present (any value), otherwise an empty object.
Json defaulted_filter(const Json& arguments, std::string_view member);

// Copies the member into `command` under the same name when present.
void copy_optional(const Json& arguments, std::string_view member, DbCommand& command);

// A required text made of an ASCII letter or '_' followed by ASCII letters, digits and '_';
// such a name can be placed into SQL text without quoting.
Expected<const std::string*> identifier(const Json& arguments, std::string_view member);

// `limit` of find: 50 when absent, at least 1, silently capped at 500.
Expected<std::uint64_t> find_page_size(const Json& arguments);

// `limit` of text_search: a non-negative integer capped at 500 (0 stays 0), otherwise 10.
std::uint64_t text_search_page_size(const Json& arguments);

// True only for the JSON value true.
bool flag(const Json& arguments, std::string_view member);

// Adds `db` to the command from the call's `db` argument or the context's pin. The argument
// counts only when it is a string; a pinned server refuses a different one.
Expected<void> attach_db(const RequestContext& context, const Json& arguments, DbCommand& command);

}  // namespace tesvo::mcp
