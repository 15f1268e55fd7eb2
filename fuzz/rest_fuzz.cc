// Any database command against the REST mapping, answered with any status and body. The request
// built for it must stay one well-formed request (nothing from the command may break out of the
// URL or add a header line), and the answer must become a result or a message, never a crash.
//
// Input: command JSON NUL status NUL body. A status starting with '!' stands for a transport
// failure whose text is the rest of that part; a missing status means 200.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "mcp/rest_backend.h"

namespace {

constexpr std::string_view kBase = "http://127.0.0.1:8080/base";

struct Reply {
  std::string_view status;
  std::string_view body;
};

bool url_byte_ok(unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; }

void check_request(std::string_view method, std::string_view url,
                   const tesvo::http::HeaderList& headers, std::string_view body) {
  if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE") {
    std::abort();
  }
  if (!url.starts_with(kBase)) std::abort();
  for (const char c : url) {
    if (!url_byte_ok(static_cast<unsigned char>(c))) std::abort();
  }
  const std::string_view path = url.substr(kBase.size());
  if (!path.starts_with("/api/") && !path.starts_with("/rest/v1/")) std::abort();
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n:") != std::string::npos) std::abort();
    if (value.find_first_of("\r\n") != std::string::npos) std::abort();
  }
  if (method == "GET" && !body.empty()) std::abort();
  // Bodies are the compact text of an object.
  if (!body.empty()) {
    auto parsed = tesvo::parse_json(body);
    if (!parsed || !parsed->is_object()) std::abort();
  }
}

tesvo::Expected<tesvo::http::HttpReply> make_reply(const Reply& reply) {
  if (reply.status.starts_with("!")) return tesvo::fail(std::string(reply.status.substr(1)));
  tesvo::http::HttpReply out;
  out.status = 200;
  std::uint64_t status = 0;
  if (!reply.status.empty() && tesvo::parse_u64(reply.status, status) && status <= 65535) {
    out.status = static_cast<std::uint16_t>(status);
  }
  out.body = std::string(reply.body);
  return out;
}

void run(const tesvo::Json& command, const Reply& reply, std::optional<std::string> token,
         std::optional<std::string> project) {
  bool sent = false;
  tesvo::mcp::RestBackend backend(
      std::string(kBase) + "//", std::move(token), std::move(project),
      [&](std::string_view method, std::string_view url, const tesvo::http::HeaderList& headers,
          std::string_view body) {
        if (sent) std::abort();  // at most one request per command
        sent = true;
        check_request(method, url, headers, body);
        return make_reply(reply);
      });
  tesvo::Expected<tesvo::Json> result = backend.run_command(command);
  // Messages reach the host inside a JSON string.
  if (!result && !tesvo::is_valid_utf8(result.error())) std::abort();
  if (result) (void)tesvo::dump_json(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\0');
  auto command = tesvo::parse_json(input.substr(0, first));
  if (!command) return 0;
  Reply reply;
  if (first != std::string_view::npos) {
    input.remove_prefix(first + 1);
    const std::size_t second = input.find('\0');
    reply.status = input.substr(0, second);
    if (second != std::string_view::npos) reply.body = input.substr(second + 1);
  }
  // Transport failures carry the client's texts, which are always valid UTF-8.
  if (reply.status.starts_with("!") && !tesvo::is_valid_utf8(reply.status)) return 0;
  run(*command, reply, std::nullopt, std::nullopt);
  run(*command, reply, "tok en", "p 1/\xc3\xa9&x=y");
  return 0;
}
