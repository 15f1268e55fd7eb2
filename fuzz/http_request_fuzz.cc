// Any byte stream on an accepted connection, read request after request as the server does, and
// each request answered by the MCP endpoint. The server's reading path assembles requests from
// bytes as they arrive; fed the input whole, a byte at a time, and split in two at every byte
// boundary, it must hand on exactly the requests (and interim replies) that the blocking reader
// reads from the whole input, then end where it ends. Nothing may crash, hang or over-allocate,
// everything handed on must be valid UTF-8 where it is text, and every answer must be one of
// the endpoint's statuses, with a JSON body when it says so.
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

// Small enough that fuzz inputs reach it, next to the default.
constexpr std::uint64_t kSmallMaxBody = 16;
// Every split point is tried for inputs up to this size; longer ones only whole and bytewise.
constexpr std::size_t kMaxSplitInput = 512;

struct Outcome {
  std::vector<Request> requests;
  std::size_t continues = 0;
};

// The reference: the blocking reader over the whole input.
Outcome read_blocking(const std::string& bytes, std::uint64_t max_body) {
  tesvo::StringSource source(bytes);
  tesvo::BufferedReader in(source, tesvo::http::kReadBufferBytes);
  Outcome out;
  const tesvo::http::ContinueWriter count = [&out] {
    ++out.continues;
    return true;
  };
  while (out.requests.size() < kMaxRequests) {
    std::optional<Request> request = tesvo::http::read_request(in, count, max_body);
    if (!request) break;
    check_text(*request);
    out.requests.push_back(std::move(*request));
  }
  return out;
}

// The server's path: the assembler fed `bytes` cut at `cuts` (ascending), then the end.
Outcome assemble(const std::string& bytes, const std::vector<std::size_t>& cuts,
                 std::uint64_t max_body) {
  tesvo::http::RequestAssembler assembler(max_body);
  Outcome out;
  const tesvo::http::ContinueWriter count = [&out] {
    ++out.continues;
    return true;
  };
  std::size_t pos = 0;
  std::size_t next_cut = 0;
  bool ended = false;
  while (out.requests.size() < kMaxRequests) {
    switch (assembler.advance(count)) {
      case tesvo::http::RequestAssembler::Progress::kReady:
        out.requests.push_back(assembler.take_request());
        continue;
      case tesvo::http::RequestAssembler::Progress::kEnd:
        return out;
      case tesvo::http::RequestAssembler::Progress::kNeedMore:
        break;
    }
    if (pos == bytes.size()) {
      if (ended) std::abort();  // at the end of the stream every request is decided
      assembler.end_of_stream();
      ended = true;
      continue;
    }
    const std::size_t until = next_cut < cuts.size() ? cuts[next_cut++] : bytes.size();
    assembler.append(std::string_view(bytes).substr(pos, until - pos));
    pos = until;
  }
  return out;
}

void expect_same(const Outcome& a, const Outcome& b) {
  if (a.requests.size() != b.requests.size() || a.continues != b.continues) std::abort();
  for (std::size_t i = 0; i < a.requests.size(); ++i) {
    if (!same(a.requests[i], b.requests[i])) std::abort();
  }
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
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  for (const std::uint64_t max_body : {tesvo::http::kDefaultMaxBodyBytes, kSmallMaxBody}) {
    const Outcome whole = read_blocking(bytes, max_body);
    expect_same(whole, assemble(bytes, {}, max_body));
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < bytes.size(); ++i) every_byte.push_back(i);
    expect_same(whole, assemble(bytes, every_byte, max_body));
    if (max_body == kSmallMaxBody && bytes.size() <= kMaxSplitInput) {
      for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        expect_same(whole, assemble(bytes, {cut}, max_body));
      }
    }
    if (max_body == tesvo::http::kDefaultMaxBodyBytes) {
      for (const Request& request : whole.requests) answer(request);
    }
  }
  return 0;
}
