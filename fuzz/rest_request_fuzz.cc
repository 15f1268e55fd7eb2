// The REST request builder and reply rule over arbitrary commands, tokens, projects and replies:
// no crash, the request stays on the upstream, and no byte that ends a request target or a
// header line gets through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "mcp/rest_backend.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesvo;
  using namespace tesvo::mcp;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Layout: token '\0' project '\0' command-or-collection.
  const std::size_t a = input.find('\0');
  const std::size_t b = a == std::string_view::npos ? a : input.find('\0', a + 1);
  std::string token(input.substr(0, a));
  std::string project =
      a == std::string_view::npos ? "" : std::string(input.substr(a + 1, b - a - 1));
  std::string_view rest = b == std::string_view::npos ? input : input.substr(b + 1);

  Json command;
  if (auto parsed = parse_json(rest)) {
    command = std::move(*parsed);
  } else {
    command = Json{{"cmd", "find"}, {"collection", std::string(rest)}};
  }
  const RestTarget target{"http://127.0.0.1:9", token, project};
  auto plan = plan_rest_command(command, target);
  if (!plan || !plan->request) return 0;
  const RestRequest& request = *plan->request;
  check(request.url.rfind("http://127.0.0.1:9/", 0) == 0);
  for (const char ch : request.url) {
    const auto c = static_cast<unsigned char>(ch);
    check(c > 0x20 && c < 0x7F && c != '#');
  }
  for (const auto& [name, value] : request.headers) {
    check(value.find_first_of("\r\n") == std::string::npos);
  }
  const std::uint16_t status = static_cast<std::uint16_t>(size * 37 % 600);
  (void)interpret_rest_reply(request, http::HttpReply{status, std::string(rest)});
  return 0;
}
