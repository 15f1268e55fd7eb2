// Any database command against the REST mapping, with any token and project, answered with any
// status and body. The request built for it must stay one well-formed request on the upstream
// (nothing from the command, token or project may break out of the URL or add a header line),
// and the answer must become a result or a message, never a crash.
//
// Input: token NUL project NUL command [NUL status NUL body]. An empty token or project is
// absent. The command is JSON, or else the name of a collection to find in. A status starting
// with '!' stands for a transport failure whose text is the rest of it; without a status the
// reply is 200 and its body the command text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "mcp/rest_backend.h"

namespace {

using tesvo::Json;

constexpr std::string_view kBase = "http://127.0.0.1:9/base";

void check(bool ok) {
  if (!ok) std::abort();
}

// The next NUL-terminated part, or the rest when there is no NUL; nullopt when nothing is left.
std::optional<std::string_view> next_part(std::optional<std::string_view>& input) {
  if (!input) return std::nullopt;
  const std::string_view all = *input;
  const std::size_t nul = all.find('\0');
  if (nul == std::string_view::npos) {
    input.reset();
    return all;
  }
  input = all.substr(nul + 1);
  return all.substr(0, nul);
}

std::optional<std::string> non_empty(std::optional<std::string_view> part) {
  if (!part || part->empty()) return std::nullopt;
  return std::string(*part);
}

void check_request(std::string_view method, std::string_view url,
                   const tesvo::http::HeaderList& headers, std::string_view body) {
  check(method == "GET" || method == "POST" || method == "PATCH" || method == "DELETE");
  check(url.starts_with(kBase));
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    check(c > 0x20 && c < 0x7F && c != '#');
  }
  const std::string_view path = url.substr(kBase.size());
  check(path.starts_with("/api/") || path.starts_with("/rest/v1/"));
  for (const auto& [name, value] : headers) {
    check(name.find_first_of("\r\n:") == std::string::npos);
    check(value.find_first_of("\r\n") == std::string::npos);
  }
  check(method != "GET" || body.empty());
  // Bodies are the compact text of an object.
  if (!body.empty()) {
    auto parsed = tesvo::parse_json(body);
    check(parsed && parsed->is_object());
  }
}

tesvo::Expected<tesvo::http::HttpReply> make_reply(std::optional<std::string_view> status,
                                                   std::optional<std::string_view> body,
                                                   std::string_view command_text) {
  if (status && status->starts_with("!")) {
    return tesvo::fail(tesvo::utf8_lossy(status->substr(1)));
  }
  tesvo::http::HttpReply reply;
  reply.status = 200;
  std::uint64_t code = 0;
  if (status && tesvo::parse_u64(*status, code) && code <= 65535) {
    reply.status = static_cast<std::uint16_t>(code);
  }
  reply.body = std::string(body ? *body : command_text);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<std::string_view> input(
      std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<std::string> token = non_empty(next_part(input));
  std::optional<std::string> project = non_empty(next_part(input));
  const std::string_view command_text = next_part(input).value_or("");
  const std::optional<std::string_view> status = next_part(input);
  const std::optional<std::string_view> body = next_part(input);

  Json command;
  if (auto parsed = tesvo::parse_json(command_text)) {
    command = std::move(*parsed);
  } else {
    command = Json{{"cmd", "find"}, {"collection", tesvo::utf8_lossy(command_text)}};
  }

  bool sent = false;
  tesvo::mcp::RestBackend backend(
      std::string(kBase) + "//", std::move(token), std::move(project),
      [&](std::string_view method, std::string_view url, const tesvo::http::HeaderList& headers,
          std::string_view request_body) {
        check(!sent);  // at most one request per command
        sent = true;
        check_request(method, url, headers, request_body);
        return make_reply(status, body, command_text);
      });
  tesvo::Expected<Json> result = backend.run_command(command);
  // Messages reach the host inside a JSON string.
  if (!result) check(tesvo::is_valid_utf8(result.error()));
  if (result) (void)tesvo::dump_json(*result);
  return 0;
}
