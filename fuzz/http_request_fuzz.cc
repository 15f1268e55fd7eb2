// Any byte stream on an accepted connection, read request after request as the keep-alive loop
// does, and each request answered by the MCP endpoint. The reader must end or hand on requests
// (never crash, hang or over-allocate), everything it hands on must be valid UTF-8 where it is
// text, and it must read the same requests however the bytes are split into reads. Every answer
// must be one of the endpoint's statuses, with a JSON body when it says so.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/json.h"
#include "core/text.h"
#include "http/message.h"
#include "mcp/http_endpoint.h"

namespace {

using tesvo::http::Request;

// More than any real client pipelines; keeps one input from running for ever.
constexpr std::size_t kMaxRequests = 64;

void check_text(const Request& r) {
  if (!tesvo::is_valid_utf8(r.method) || !tesvo::is_valid_utf8(r.path)) std::abort();
  if (r.path.find('?') != std::string::npos) std::abort();
  for (const auto& [name, value] : r.headers) {
    if (!tesvo::is_valid_utf8(name) || !tesvo::is_valid_utf8(value)) std::abort();
  }
}

bool same(const Request& a, const Request& b) {
  return a.method == b.method && a.path == b.path && a.headers == b.headers && a.body == b.body;
}

std::vector<Request> read_all(const std::string& bytes, std::size_t piece, int continue_fd) {
  tesvo::StringSource source(bytes, piece);
  tesvo::BufferedReader in(source, tesvo::http::kReadBufferBytes);
  std::vector<Request> requests;
  while (requests.size() < kMaxRequests) {
    std::optional<Request> request = tesvo::http::read_request(in, continue_fd);
    if (!request) break;
    check_text(*request);
    requests.push_back(std::move(*request));
  }
  return requests;
}

// The upstream answers every command with an empty list, so tool calls run to the end.
tesvo::Expected<tesvo::http::HttpReply> upstream(std::string_view, std::string_view,
                                                 const tesvo::http::HeaderList&, std::string_view) {
  return tesvo::http::HttpReply{200, "[]"};
}

tesvo::mcp::ServerConfig make_settings(bool strict_host) {
  return tesvo::mcp::read_config(
      [strict_host](std::string_view name) -> std::optional<std::string> {
        if (name == "TESVO_MCP_HTTP_PORT") return "127.0.0.1:0";
        if (name == "TESVO_MCP_UPSTREAM") return "http://127.0.0.1:9/";
        if (name == "TESVO_MCP_WRITES") return "1";
        if (!strict_host) return std::nullopt;
        if (name == "TESVO_MCP_HOST_COMPAT") return "1";
        if (name == "TESVO_MCP_ALLOWED_ORIGINS") return "http://localhost:3000";
        if (name == "TESVO_MCP_PROTOCOL_2026") return "1";
        return std::nullopt;
      });
}

// Answered once as the plain endpoint and once with host compatibility, an origin list and the
// 2026-07-28 revision (the only source of 400).
void answer(const Request& request) {
  static const tesvo::mcp::ServerConfig settings[] = {make_settings(false), make_settings(true)};
  for (const tesvo::mcp::ServerConfig& s : settings) {
    const tesvo::http::Response response = tesvo::mcp::handle_http_request(request, s, upstream);
    switch (response.status) {
      case 200:
      case 202:
      case 204:
      case 400:
      case 403:
      case 404:
      case 405:
        break;
      default:
        std::abort();
    }
    if (response.content_type == "application/json" && !tesvo::parse_json(response.body)) {
      std::abort();
    }
    if ((response.status == 202 || response.status == 204) && !response.body.empty()) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The interim "100 Continue" goes somewhere harmless.
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) std::abort();
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  const std::vector<Request> whole = read_all(bytes, SIZE_MAX, sink);
  const std::vector<Request> trickled = read_all(bytes, 7, sink);
  if (whole.size() != trickled.size()) std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (!same(whole[i], trickled[i])) std::abort();
    answer(whole[i]);
  }
  return 0;
}
