// A minimal blocking HTTP/1.1 client: one request per connection, plain http only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/fd.h"
#include "http/message.h"

namespace tesvo::http {

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// Reads one whole reply (status line, headers, body) from a connection's reader; the same rules
// and error texts as http_request, without the socket.
Expected<HttpReply> read_http_reply(BufferedReader& in);

// Sends one request and reads the whole reply. The error text is what the REST mapping wraps.
Expected<HttpReply> http_request(std::string_view method, std::string_view url,
                                 const HeaderList& headers, std::string_view body);

}  // namespace tesvo::http
