// HTTP/1.1 messages of the server side: reading one request, writing one reply, and the reply
// constructors that carry the CORS header set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"
#include "core/json.h"

namespace tesvo::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                          // upper-cased
  std::string path;                            // up to the first '?'
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  std::string body;

  const std::string* header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

struct Response {
  std::uint16_t status = 200;
  std::string reason = "OK";
  std::string content_type;  // empty: no Content-Type line
  HeaderList headers;
  std::string body;
  bool head_only = false;  // write the head but no body bytes (a reply to HEAD)
};

}  // namespace tesvo::http
