// Start-up: the command line, the settings read once from the environment, and the start-up
// lines. Nothing here touches the process; main.cc feeds it and writes what it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tesvo::mcp {

inline constexpr std::string_view kVersion = "0.43.0";

enum class Mode { kStdio, kHttp };

// Plain lines as they have always been, or one JSON object a line.
enum class LogFormat { kText, kJson };

// Every setting, read once from the environment at start and never changed after: the one
// settings value that both modes and every worker share. A request's own parts (a caller's
// token, its project) travel beside it, never inside it.
struct ServerConfig {
  Mode mode = Mode::kStdio;
  std::string bind;                                // HTTP: the listening address
  std::string upstream = "http://127.0.0.1:8080";  // HTTP: base URL of the REST endpoint
  std::uint64_t pool = 8;                          // HTTP: worker threads (0 still runs one)
  std::string addr = "127.0.0.1:4444";             // stdio: wire server address
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> db;
  bool writes = false;
  // Opt-in concessions to MCP hosts that reject what the defaults send; off keeps every byte
  // of the default behaviour.
  bool host_compat = false;
  // Serve protocol revision 2026-07-28 to the requests that ask for it, beside the handshake era.
  bool protocol_2026 = false;
  // Largest successful tool result, counted as its text travels inside the reply (JSON-escaped);
  // absent: no cap.
  std::optional<std::uint64_t> max_result_bytes{};
  // HTTP: origins whose requests are served; empty: the Origin header is not looked at.
  std::vector<std::string> allowed_origins{};
  // HTTP: reuse connections to an http:// upstream (https:// ones are always reused).
  bool upstream_keepalive = false;
  // HTTP: PEM bundle trusted instead of the system's store for an https:// upstream.
  std::optional<std::string> upstream_ca{};
  // HTTP: how long a connection may stay idle before and between requests.
  std::uint64_t idle_seconds = 30;
  // HTTP: open client connections held at once.
  std::uint64_t max_connections = 10000;
  // HTTP: largest request body.
  std::uint64_t max_body_bytes = 67108864;
  // HTTP: how long requests in flight may run after SIGTERM or SIGINT.
  std::uint64_t drain_seconds = 25;
  // Both modes: where the metrics and probes listen (as `bind`); absent: no admin listener.
  std::optional<std::string> admin{};
  // Both modes: TESVO_MCP_LOG_FORMAT=json turns every log line into a JSON object.
  LogFormat log_format = LogFormat::kText;
};

// The result budget when host compatibility is on and none is set: a reply line then stays well
// under the 10 MiB a widely used client library accepts.
inline constexpr std::uint64_t kCompatResultBytes = std::uint64_t{8} << 20;

// The raw value of one environment variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads every setting for the chosen mode; never fails, bad values fall back to defaults.
ServerConfig read_config(const EnvLookup& env);

// A snapshot of the process environment, taken when called (main calls it once).
EnvLookup process_environment();

// True for "1", "on", "yes", "true" with ASCII letters in any case; no trimming.
bool writes_word(std::string_view value);
// An unsigned decimal with an optional single '+'; 8 for anything else.
std::uint64_t pool_size(std::string_view value);
// A positive unsigned decimal (optional single '+'); nullopt for 0 and anything else.
std::optional<std::uint64_t> result_bytes(std::string_view value);
// A bare port listens on every interface; a value with a colon is a whole address.
std::string listen_address(std::string_view value);
// Comma-separated, each entry trimmed of blanks and tabs, empty entries dropped.
std::vector<std::string> origin_list(std::string_view value);

// Each ends with a line feed.
std::string stdio_startup_line(const ServerConfig& config);
std::string http_startup_line(const ServerConfig& config);

// What the first program argument asks for. `run` is false when the program must end at once
// with `status`, after writing `out` to standard output and `err` to standard error.
struct ArgumentOutcome {
  bool run = true;
  int status = 0;
  std::string out;
  std::string err;
};
ArgumentOutcome examine_arguments(int argc, const char* const* argv);

// The --help text, without the line feed that follows it.
std::string_view help_text();

}  // namespace tesvo::mcp
