// The one JSON value model and the rules every parser entry shares: a nesting limit, only JSON
// white space after the value, last duplicate key wins, and error texts naming line and column.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"

namespace tesvo {

using Json = nlohmann::json;

// Arrays and objects counted together; 127 levels parse, 128 do not.
constexpr int kMaxJsonDepth = 127;

// Parses one JSON value. The error text names the fault and its position, for example
// "EOF while parsing a value at line 1 column 0" or "trailing characters at line 1 column 9".
// It is always valid UTF-8, whatever the input.
Expected<Json> parse_json(std::string_view text);

// Compact serialisation: no white space, object members in ascending byte order of their keys,
// non-ASCII written as UTF-8. Never throws (invalid UTF-8 in a string becomes U+FFFD).
std::string dump_json(const Json& value);
void dump_json_to(const Json& value, std::string& out);

// Checked lookups for untrusted values: nullptr when `object` is not an object, the member is
// absent, or (for the typed forms) it has another type.
const Json* find_member(const Json& object, std::string_view key);
const std::string* find_string(const Json& object, std::string_view key);

}  // namespace tesvo
