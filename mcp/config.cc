#include "mcp/config.h"

#include <map>

#include "core/text.h"

extern char** environ;

namespace tesvo::mcp {
namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:4444";
constexpr std::string_view kDefaultUpstream = "http://127.0.0.1:8080";
constexpr std::uint64_t kDefaultPool = 8;

// The dashes and the ellipsis are written as escapes so that they cannot be mistaken for ASCII
// in an editor; the text is 727 bytes.
constexpr std::string_view kHelp =
    "tesvo-mcp \u2014 MCP (Model Context Protocol) server for Tesvo\n"
    "\n"
    "An MCP host (Claude Code, Claude Desktop, Cursor, \u2026) launches this and speaks\n"
    "JSON-RPC over stdin/stdout. Running it by hand does nothing visible: it waits\n"
    "for a host to talk to it.\n"
    "\n"
    "  claude mcp add tesvo -e TESVO_ADDR=127.0.0.1:4444 -- tesvo-mcp\n"
    "\n"
    "Environment:\n"
    "  TESVO_ADDR         server to connect to (default 127.0.0.1:4444)\n"
    "  TESVO_USER         SCRAM username \u2014 a Read-role account keeps it read-only\n"
    "  TESVO_PASSWORD     SCRAM password\n"
    "  TESVO_MCP_DB       pin every call to one database\n"
    "  TESVO_MCP_WRITES   1 to offer the write tools (off by default)\n"
    "\n"
    "Options:\n"
    "  -V, --version      print the version and exit\n"
    "  -h, --help         print this help and exit";

// A variable is usable when it is set and valid UTF-8.
std::optional<std::string> usable(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// For the variables where an empty value counts as unset.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = usable(env, name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The switches that share the writes word rule.
bool switch_setting(const EnvLookup& env, std::string_view name) {
  const std::optional<std::string> value = usable(env, name);
  return value && writes_word(*value);
}

bool writes_setting(const EnvLookup& env) { return switch_setting(env, "TESVO_MCP_WRITES"); }

// Read in both modes: the result budget, the switch that brings a default budget with it, and
// the second protocol era.
void read_compat_settings(const EnvLookup& env, ServerConfig& config) {
  config.protocol_2026 = switch_setting(env, "TESVO_MCP_PROTOCOL_2026");
  config.host_compat = switch_setting(env, "TESVO_MCP_HOST_COMPAT");
  const std::optional<std::string> budget = usable(env, "TESVO_MCP_MAX_RESULT_BYTES");
  config.max_result_bytes = budget ? result_bytes(*budget) : std::nullopt;
  if (!config.max_result_bytes && config.host_compat) config.max_result_bytes = kCompatResultBytes;
}

// Read in both modes: what an operator watches.
void read_operating_settings(const EnvLookup& env, ServerConfig& config) {
  const std::optional<std::string> admin = non_empty(env, "TESVO_MCP_ADMIN");
  if (admin) config.admin = listen_address(*admin);
  const std::optional<std::string> format = usable(env, "TESVO_MCP_LOG_FORMAT");
  if (format && ascii_lower(*format) == "json") config.log_format = LogFormat::kJson;
}

}  // namespace

bool writes_word(std::string_view value) {
  const std::string word = ascii_lower(value);
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

std::uint64_t pool_size(std::string_view value) {
  std::uint64_t n = 0;
  return parse_u64(value, n) ? n : kDefaultPool;
}

std::optional<std::uint64_t> result_bytes(std::string_view value) {
  std::uint64_t n = 0;
  if (!parse_u64(value, n) || n == 0) return std::nullopt;
  return n;
}

std::string listen_address(std::string_view value) {
  if (value.find(':') != std::string_view::npos) return std::string(value);
  return "0.0.0.0:" + std::string(value);
}

std::vector<std::string> origin_list(std::string_view value) {
  std::vector<std::string> origins;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view entry = value.substr(pos, comma - pos);
    const std::size_t first = entry.find_first_not_of(" \t");
    entry = first == std::string_view::npos ? std::string_view() : entry.substr(first);
    entry = entry.substr(0, entry.find_last_not_of(" \t") + 1);
    if (!entry.empty()) origins.emplace_back(entry);
    pos = comma + 1;
  }
  return origins;
}

ServerConfig read_config(const EnvLookup& env) {
  ServerConfig config;
  const std::optional<std::string> port = non_empty(env, "TESVO_MCP_HTTP_PORT");
  if (!port) {
    config.mode = Mode::kStdio;
    config.addr = usable(env, "TESVO_ADDR").value_or(std::string(kDefaultAddr));
    config.user = non_empty(env, "TESVO_USER");
    config.password = non_empty(env, "TESVO_PASSWORD");
    config.db = non_empty(env, "TESVO_MCP_DB");
    config.writes = writes_setting(env);
    read_compat_settings(env, config);
    read_operating_settings(env, config);
    return config;
  }
  config.mode = Mode::kHttp;
  // A value with a colon is a whole address (host or IPv6 literal with a port); a bare value is
  // a port on every interface. It is not checked here: a bad one fails when binding.
  config.bind = listen_address(*port);
  config.upstream = usable(env, "TESVO_MCP_UPSTREAM").value_or(std::string(kDefaultUpstream));
  config.writes = writes_setting(env);
  config.db = non_empty(env, "TESVO_MCP_DB");
  const std::optional<std::string> pool = usable(env, "TESVO_MCP_POOL");
  config.pool = pool ? pool_size(*pool) : kDefaultPool;
  read_compat_settings(env, config);
  const std::optional<std::string> origins = usable(env, "TESVO_MCP_ALLOWED_ORIGINS");
  if (origins) config.allowed_origins = origin_list(*origins);
  config.upstream_keepalive = switch_setting(env, "TESVO_MCP_UPSTREAM_KEEPALIVE");
  config.upstream_ca = non_empty(env, "TESVO_MCP_UPSTREAM_CA");
  // Service limits: a value that is not a positive decimal keeps the default (the drain may be
  // 0: cut at once).
  const auto positive = [&env](std::string_view name, std::uint64_t fallback) {
    const std::optional<std::string> value = usable(env, name);
    return value ? result_bytes(*value).value_or(fallback) : fallback;
  };
  config.idle_seconds = positive("TESVO_MCP_IDLE_SECONDS", config.idle_seconds);
  config.max_connections = positive("TESVO_MCP_MAX_CONNECTIONS", config.max_connections);
  config.max_body_bytes = positive("TESVO_MCP_MAX_BODY_BYTES", config.max_body_bytes);
  if (const std::optional<std::string> drain = usable(env, "TESVO_MCP_DRAIN_SECONDS")) {
    std::uint64_t seconds = 0;
    if (parse_u64(*drain, seconds)) config.drain_seconds = seconds;
  }
  read_operating_settings(env, config);
  return config;
}

EnvLookup process_environment() {
  std::map<std::string, std::string, std::less<>> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The first definition wins, as with getenv.
    vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string stdio_startup_line(const ServerConfig& config) {
  std::string line = "tesvo-mcp ";
  line += kVersion;
  line += ": Tesvo at ";
  line += config.addr;
  // Only the user decides the label: a password alone changes nothing on the wire.
  line += config.user ? " (SCRAM)" : " (no auth)";
  if (config.db) line += ", pinned to db '" + *config.db + "'";
  line += config.writes ? ", WRITE TOOLS ENABLED" : ", read-only tools";
  line += '\n';
  return line;
}

std::string http_startup_line(const ServerConfig& config) {
  std::string line = "tesvo-mcp: HTTP transport on ";
  line += config.bind;
  line += " \u2192 REST ";
  line += config.upstream;
  line += config.db ? ", fixed to project '" + *config.db + "'" : ", project from /mcp/<ref>";
  line += config.writes ? ", WRITE TOOLS ENABLED" : ", read-only tools";
  line += '\n';
  return line;
}

ArgumentOutcome examine_arguments(int argc, const char* const* argv) {
  ArgumentOutcome outcome;
  if (argc < 2 || argv[1] == nullptr) return outcome;
  const std::string_view arg(argv[1]);
  outcome.run = false;
  if (arg == "-V" || arg == "--version") {
    outcome.out = "tesvo-mcp " + std::string(kVersion) + "\n";
    return outcome;
  }
  if (arg == "-h" || arg == "--help") {
    outcome.out = std::string(help_text()) + "\n";
    return outcome;
  }
  outcome.status = 2;
  // An argument that is not UTF-8 is quoted with U+FFFD in place of its bad bytes.
  outcome.err = "tesvo-mcp: unknown argument " + quoted_form(utf8_lossy(arg)) + " (try --help)\n";
  return outcome;
}

std::string_view help_text() { return kHelp; }

}  // namespace tesvo::mcp
