// The HTTP-mode Backend: each database command becomes at most one request to the hosted REST
// endpoint, and the reply becomes the command's result or the message the MCP host sees.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/backend.h"
#include "core/expected.h"
#include "core/json.h"
#include "http/client.h"
#include "http/message.h"

namespace tesvo::mcp {

// The seam to the HTTP client, so the mapping can run against a recorder instead of a socket.
using HttpTransport = std::function<Expected<http::HttpReply>(
    std::string_view method, std::string_view url, const http::HeaderList& headers,
    std::string_view body)>;

// Where and as whom a command is sent.
struct RestTarget {
  std::string base_url;                // no trailing '/'
  std::optional<std::string> token;    // the caller's bearer token
  std::optional<std::string> project;  // sent as the `db` query parameter
};

// Which transport-error text a failed request gets.
enum class RestRequestKind { kGet, kPost, kPatch, kDelete, kTsdbGet };

struct RestRequest {
  RestRequestKind kind = RestRequestKind::kGet;
  std::string method;
  std::string path;  // without base_url and query string
  std::string url;
  http::HeaderList headers;
  std::string body;
  bool unwrap_collections = false;  // list_collections answers {"collections": [...]}
};

// A command either needs a request, or is answered on the spot (list_databases).
struct RestPlan {
  std::optional<RestRequest> request;
  Json local_result;  // the answer when there is no request
};

// Percent-encodes a query value: A-Z a-z 0-9 - . _ ~ are copied, every other byte is %XX.
std::string percent_encode(std::string_view value);

// Encodes the bytes of a path segment that would otherwise change the request's shape: control
// characters, space, non-ASCII, '?' and '#'. '/' and everything else stay as they are.
std::string encode_path_segment(std::string_view segment);

// The pure half of run_command: the request a command becomes, or its failure message. No I/O.
Expected<RestPlan> plan_rest_command(const DbCommand& command, const RestTarget& target);

// The other pure half: the command's result from the transport's outcome.
Expected<Json> interpret_rest_reply(const RestRequest& request,
                                    const Expected<http::HttpReply>& reply);

// `upstream` with every trailing '/' removed.
std::string strip_trailing_slashes(std::string_view upstream);

class RestBackend final : public Backend {
 public:
  // `upstream` may end in '/'; those are dropped. The default transport is the HTTP client.
  RestBackend(std::string_view upstream, std::optional<std::string> token,
              std::optional<std::string> project, HttpTransport transport = &http::http_request);

  Expected<Json> run_command(const DbCommand& command) override;
  // A request that got no reply is a transport error; a reply that reports a failure, or a
  // command that could not be mapped, is an error.
  Expected<Json> run_classified(const DbCommand& command, CommandOutcome& outcome) override;

  const RestTarget& target() const { return target_; }

 private:
  RestTarget target_;
  HttpTransport transport_;
};

}  // namespace tesvo::mcp
