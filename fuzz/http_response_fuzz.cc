// Any reply from the REST upstream: the client's reader must return a reply or one of its error
// texts (never crash, hang or over-allocate), and the outcome must not depend on how the bytes
// are split into reads.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/fd.h"
#include "core/text.h"
#include "http/client.h"

namespace {

tesvo::Expected<tesvo::http::HttpReply> read_reply(const std::string& bytes, std::size_t piece) {
  tesvo::StringSource source(bytes, piece);
  tesvo::BufferedReader in(source, tesvo::http::kReadBufferBytes);
  return tesvo::http::read_http_reply(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = read_reply(bytes, SIZE_MAX);
  const auto trickled = read_reply(bytes, 5);
  if (whole.has_value() != trickled.has_value()) std::abort();
  if (!whole) {
    // The text reaches the MCP host inside a JSON string.
    if (whole.error() != trickled.error() || !tesvo::is_valid_utf8(whole.error())) std::abort();
    return 0;
  }
  if (whole->status != trickled->status || whole->body != trickled->body) std::abort();
  // Every body byte came from the input: nothing is invented or duplicated.
  if (whole->body.size() > size) std::abort();
  return 0;
}
