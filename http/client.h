// A minimal blocking HTTP/1.1 client: one request per connection, plain http only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "http/message.h"

namespace tesvo::http {

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// Sends one request and reads the whole reply. The error text is what the REST mapping wraps.
Expected<HttpReply> http_request(std::string_view method, std::string_view url,
                                 const HeaderList& headers, std::string_view body);

}  // namespace tesvo::http
