// The REST side of the development database: the /api/ and /rest/v1/ routes mapped onto the same
// commands the wire server runs, with bearer tokens and {"error": ...} bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "devdb/auth.h"
#include "devdb/engine.h"
#include "http/message.h"

namespace tesvo::devdb {

// "%41b" -> "Ab"; a '%' not followed by two hexadecimal digits fails.
Expected<std::string> percent_decode(std::string_view text);

// "a=1&b=%20" -> {("a","1"), ("b"," ")}; keys may repeat.
Expected<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

http::Response handle_rest(const http::Request& request, Engine& engine,
                           const Credentials& credentials);

}  // namespace tesvo::devdb
