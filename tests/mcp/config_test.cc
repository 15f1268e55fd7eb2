/*
 * Tests the configuration parsers. writes_word, pool_size, result_bytes and origin_list each turn
 * one environment value into a setting, and read_config combines them through an EnvLookup
 * callback. read_config picks HTTP mode when TESVO_MCP_HTTP_PORT holds a usable value and stdio
 * mode otherwise, and each mode reads its own variables. lookup_in builds the callback over a map
 * and can record every name asked for, which lets VariablesReadPerMode pin down exactly what each
 * mode reads. Further cases cover the startup line of each mode and examine_arguments, which
 * decides from argv whether to run or to print version, help or an error with an exit status.
 */
#include "mcp/config.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace tesvo::mcp {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lambda captures env by reference, so the map must outlive it; each test here calls it
// straight away. The asked pointer is copied and, when null, nothing is recorded. std::less<> lets
// find take the string_view without building a std::string.
EnvLookup lookup_in(const Env& env, std::set<std::string>* asked = nullptr) {
  return [&env, asked](std::string_view name) -> std::optional<std::string> {
    if (asked != nullptr) asked->insert(std::string(name));
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Accepts only 1, on, yes and true, in any ASCII case and never trimmed. Blanks, a trailing
// newline, other words and non-ASCII bytes all read as off.
TEST(Config, WritesWord) {
  for (const char* on : {"1", "on", "yes", "true", "TRUE", "Yes", "ON", "tRuE"}) {
    EXPECT_TRUE(writes_word(on)) << on;
  }
  for (const char* off : {"", "0", "2", "enable", " 1", "1 ", " true", "y", "no", "false", "yes\n",
                          "\xC3\xBF"
                          "es"}) {
    EXPECT_FALSE(writes_word(off)) << off;
  }
}

// Takes an optional plus sign and then decimal digits, leading zeros included, up to UINT64_MAX.
// Anything else falls back to 8, including overflow, a minus sign (even on zero), blanks, hex and
// non-ASCII digits. Zero is accepted as 0.
TEST(Config, PoolSize) {
  struct Case {
    const char* value;
    std::uint64_t pool;
  } cases[] = {
      {"+4", 4},
      {"4", 4},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 8},  // one past the 64-bit maximum
      {"", 8},
      {"+", 8},
      {"-", 8},
      {"-1", 8},
      {"-0", 8},
      {"++4", 8},
      {"four", 8},
      {" 4", 8},
      {"4 ", 8},
      {"4\n", 8},
      {"0x10", 8},
      {"\xEF\xBC\x94", 8},  // fullwidth 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(pool_size(c.value), c.pool);
  }
}

// Follows the same digit rules as pool_size, except that zero is refused too. A refused value
// gives nullopt, which ReadFromEnvironment shows to mean no cap; exponents and unit suffixes are
// refused.
TEST(Config, ResultBytes) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"1", 1},
      {"+4096", 4096},
      {"8388608", 8388608},
      {"18446744073709551615", UINT64_MAX},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1e6", std::nullopt},
      {"8M", std::nullopt},
      {" 10", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(result_bytes(c.value), c.bytes);
  }
}

// Splits on commas, trims spaces and tabs from each piece and drops empty pieces; a blank inside a
// piece is kept.
TEST(Config, OriginList) {
  using List = std::vector<std::string>;
  struct Case {
    const char* value;
    List origins;
  } cases[] = {
      {"", {}},
      {",, ,\t", {}},
      {"http://localhost:3000", {"http://localhost:3000"}},
      {" http://a:1 ,\thttps://b ,", {"http://a:1", "https://b"}},
      // Compared exactly later, so case and paths are kept as written.
      {"HTTP://A,http://a/x", {"HTTP://A", "http://a/x"}},
      {"http://a b", {"http://a b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(origin_list(c.value), c.origins);
  }
}

// Each case edits a default ServerConfig, and every field is then compared on its own so a failure
// names the field.
TEST(Config, ReadFromEnvironment) {
  struct Case {
    const char* what;
    Env env;
    ServerConfig want;
  };
  // Stdio expectations start from the defaults untouched.
  const auto stdio = [](auto&& edit) {
    ServerConfig c;
    edit(c);
    return c;
  };
  const auto http = [](const char* bind, auto&& edit) {
    ServerConfig c;
    c.mode = Mode::kHttp;
    c.bind = bind;
    edit(c);
    return c;
  };
  // Leaves the defaults as they are, for cases where every value given should be ignored or
  // treated as unset.
  const auto same = [](ServerConfig&) {};
  const Case cases[] = {
      {"nothing set", {}, stdio(same)},
      {"stdio settings",
       {{"TESVO_ADDR", "db.internal:5555"},
        {"TESVO_USER", "ann"},
        {"TESVO_PASSWORD", "pw"},
        {"TESVO_MCP_DB", "shop"},
        {"TESVO_MCP_WRITES", "Yes"}},
       stdio([](ServerConfig& c) {
         c.addr = "db.internal:5555";
         c.user = "ann";
         c.password = "pw";
         c.db = "shop";
         c.writes = true;
       })},
      {"user without password", {{"TESVO_USER", "ann"}}, stdio([](ServerConfig& c) {
         // A user is taken without a password, and the password keeps its default.
         c.user = "ann";
       })},
      {"empty values where empty means unset",
       {{"TESVO_USER", ""},
        {"TESVO_PASSWORD", ""},
        {"TESVO_MCP_DB", ""},
        {"TESVO_MCP_WRITES", ""},
        {"TESVO_MCP_HTTP_PORT", ""}},
       stdio(same)},
      {"empty address is kept", {{"TESVO_ADDR", ""}}, stdio([](ServerConfig& c) { c.addr = ""; })},
      {"values are not trimmed",
       {{"TESVO_ADDR", " h:1 "}, {"TESVO_MCP_DB", " "}},
       stdio([](ServerConfig& c) {
         // String settings are neither trimmed nor checked beyond UTF-8. An empty address is kept
         // as "", while empty user, password, db, writes and port values count as unset.
         c.addr = " h:1 ";
         c.db = " ";
       })},
      {"not UTF-8 counts as unset",
       {{"TESVO_ADDR", "h\xFF:1"},
        {"TESVO_USER", "\xC3"},
        {"TESVO_MCP_WRITES", "1\xFF"},
        {"TESVO_MCP_HTTP_PORT", "80\xFF"}},
       stdio(same)},
      {"writes word with a blank", {{"TESVO_MCP_WRITES", " true"}}, stdio(same)},
      {"2026 revision in stdio mode",
       {{"TESVO_MCP_PROTOCOL_2026", "ON"}},
       stdio([](ServerConfig& c) { c.protocol_2026 = true; })},
      {"2026 revision in HTTP mode",
       {{"TESVO_MCP_HTTP_PORT", "1"}, {"TESVO_MCP_PROTOCOL_2026", "True"}},
       http("0.0.0.0:1", [](ServerConfig& c) { c.protocol_2026 = true; })},
      {"2026 revision off for other words",
       {{"TESVO_MCP_PROTOCOL_2026", "2026"}, {"TESVO_MCP_HOST_COMPAT", "0"}},
       stdio(same)},
      {"bare port", {{"TESVO_MCP_HTTP_PORT", "8080"}}, http("0.0.0.0:8080", same)},
      {"host and port unchanged",
       {{"TESVO_MCP_HTTP_PORT", "localhost:8080"}},
       http("localhost:8080", same)},
      {"IPv6 literal unchanged", {{"TESVO_MCP_HTTP_PORT", "[::1]:0"}}, http("[::1]:0", same)},
      {"port not validated", {{"TESVO_MCP_HTTP_PORT", "http"}}, http("0.0.0.0:http", same)},
      {"HTTP settings",
       {{"TESVO_MCP_HTTP_PORT", "9"},
        {"TESVO_MCP_UPSTREAM", "http://rest:1"},
        {"TESVO_MCP_POOL", "+4"},
        {"TESVO_MCP_DB", "proj"},
        {"TESVO_MCP_WRITES", "on"}},
       http("0.0.0.0:9",
            [](ServerConfig& c) {
              // "+4" goes through the pool_size rules and becomes 4.
              c.upstream = "http://rest:1";
              c.pool = 4;
              c.db = "proj";
              c.writes = true;
            })},
      {"empty upstream is kept",
       {{"TESVO_MCP_HTTP_PORT", "9"}, {"TESVO_MCP_UPSTREAM", ""}},
       http("0.0.0.0:9", [](ServerConfig& c) { c.upstream = ""; })},
      {"upstream not UTF-8",
       {{"TESVO_MCP_HTTP_PORT", "9"}, {"TESVO_MCP_UPSTREAM", "\xFE"}},
       http("0.0.0.0:9", same)},
      {"pool zero",
       {{"TESVO_MCP_HTTP_PORT", "9"}, {"TESVO_MCP_POOL", "0"}},
       http("0.0.0.0:9", [](ServerConfig& c) { c.pool = 0; })},
      {"pool unusable",
       {{"TESVO_MCP_HTTP_PORT", "9"}, {"TESVO_MCP_POOL", "4\xFF"}},
       http("0.0.0.0:9", same)},
      {"stdio variables ignored in HTTP mode",
       {{"TESVO_MCP_HTTP_PORT", "9"},
        {"TESVO_ADDR", "x:1"},
        {"TESVO_USER", "u"},
        {"TESVO_PASSWORD", "p"}},
       http("0.0.0.0:9", same)},
      {"HTTP variables ignored in stdio mode",
       {{"TESVO_MCP_UPSTREAM", "http://rest:1"},
        {"TESVO_MCP_POOL", "3"},
        {"TESVO_MCP_ALLOWED_ORIGINS", "http://a"}},
       stdio(same)},
      {"host compatibility brings a result budget",
       {{"TESVO_MCP_HOST_COMPAT", "On"}},
       stdio([](ServerConfig& c) {
         // Host compatibility with no usable budget set brings kCompatResultBytes as the cap.
         c.host_compat = true;
         c.max_result_bytes = kCompatResultBytes;
       })},
      {"an explicit budget wins over the compatibility default",
       {{"TESVO_MCP_HOST_COMPAT", "1"}, {"TESVO_MCP_MAX_RESULT_BYTES", "+1000"}},
       stdio([](ServerConfig& c) {
         // A usable explicit budget replaces the compatibility default.
         c.host_compat = true;
         c.max_result_bytes = 1000;
       })},
      {"a budget without compatibility",
       {{"TESVO_MCP_MAX_RESULT_BYTES", "65536"}},
       stdio([](ServerConfig& c) { c.max_result_bytes = 65536; })},
      {"unusable budgets mean no cap",
       {{"TESVO_MCP_MAX_RESULT_BYTES", "0"}, {"TESVO_MCP_HOST_COMPAT", " 1"}},
       stdio(same)},
      {"budget not UTF-8 with compatibility on",
       {{"TESVO_MCP_MAX_RESULT_BYTES", "9\xFF"}, {"TESVO_MCP_HOST_COMPAT", "yes"}},
       stdio([](ServerConfig& c) {
         // A budget that is not UTF-8 counts as unset, so the compatibility default still applies.
         c.host_compat = true;
         c.max_result_bytes = kCompatResultBytes;
       })},
      {"compatibility words follow the writes rule",
       {{"TESVO_MCP_HOST_COMPAT", "2"}, {"TESVO_MCP_WRITES", "TRUE"}},
       stdio([](ServerConfig& c) { c.writes = true; })},
      {"HTTP switches",
       {{"TESVO_MCP_HTTP_PORT", "127.0.0.1:9"},
        {"TESVO_MCP_HOST_COMPAT", "true"},
        {"TESVO_MCP_MAX_RESULT_BYTES", "77"},
        {"TESVO_MCP_ALLOWED_ORIGINS", "http://localhost:6274, https://app.example"}},
       http("127.0.0.1:9",
            [](ServerConfig& c) {
              // The origin list is split and trimmed by the origin_list rules.
              c.host_compat = true;
              c.max_result_bytes = 77;
              c.allowed_origins = {"http://localhost:6274", "https://app.example"};
            })},
      {"origins not UTF-8 are unset",
       {{"TESVO_MCP_HTTP_PORT", "9"}, {"TESVO_MCP_ALLOWED_ORIGINS", "http://a\xFF"}},
       http("0.0.0.0:9", same)},
      {"upstream keep-alive and CA file",
       {{"TESVO_MCP_HTTP_PORT", "9"},
        {"TESVO_MCP_UPSTREAM_KEEPALIVE", "On"},
        {"TESVO_MCP_UPSTREAM_CA", "/etc/tesvo/ca.pem"}},
       http("0.0.0.0:9",
            [](ServerConfig& c) {
              // Keep-alive is switched by a writes word, and the CA path is kept as written.
              c.upstream_keepalive = true;
              c.upstream_ca = "/etc/tesvo/ca.pem";
            })},
      {"keep-alive follows the writes rule, an empty CA file is unset",
       {{"TESVO_MCP_HTTP_PORT", "9"},
        {"TESVO_MCP_UPSTREAM_KEEPALIVE", " 1"},
        {"TESVO_MCP_UPSTREAM_CA", ""}},
       http("0.0.0.0:9", same)},
      {"upstream settings are not read in stdio mode",
       {{"TESVO_MCP_UPSTREAM_KEEPALIVE", "1"}, {"TESVO_MCP_UPSTREAM_CA", "/ca.pem"}},
       stdio(same)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lookup is used at once, while c.env is still alive.
    const ServerConfig got = read_config(lookup_in(c.env));
    EXPECT_EQ(got.mode, c.want.mode);
    EXPECT_EQ(got.bind, c.want.bind);
    EXPECT_EQ(got.upstream, c.want.upstream);
    EXPECT_EQ(got.pool, c.want.pool);
    EXPECT_EQ(got.addr, c.want.addr);
    EXPECT_EQ(got.user, c.want.user);
    EXPECT_EQ(got.password, c.want.password);
    EXPECT_EQ(got.db, c.want.db);
    EXPECT_EQ(got.writes, c.want.writes);
    EXPECT_EQ(got.host_compat, c.want.host_compat);
    EXPECT_EQ(got.protocol_2026, c.want.protocol_2026);
    EXPECT_EQ(got.max_result_bytes, c.want.max_result_bytes);
    EXPECT_EQ(got.allowed_origins, c.want.allowed_origins);
    EXPECT_EQ(got.upstream_keepalive, c.want.upstream_keepalive);
    EXPECT_EQ(got.upstream_ca, c.want.upstream_ca);
  }
}

// Each mode reads only its own variables.
TEST(Config, VariablesReadPerMode) {
  // The stdio set has 11 names and the HTTP set 17. Both include TESVO_MCP_HTTP_PORT, because it
  // decides the mode. A set records only which names were asked, not their order or how often.
  std::set<std::string> asked;
  const Env stdio_env;
  (void)read_config(lookup_in(stdio_env, &asked));
  EXPECT_EQ(asked,
            (std::set<std::string>{
                "TESVO_MCP_HTTP_PORT", "TESVO_ADDR", "TESVO_USER", "TESVO_PASSWORD", "TESVO_MCP_DB",
                "TESVO_MCP_WRITES", "TESVO_MCP_HOST_COMPAT", "TESVO_MCP_MAX_RESULT_BYTES",
                "TESVO_MCP_PROTOCOL_2026", "TESVO_MCP_ADMIN", "TESVO_MCP_LOG_FORMAT"}));
  asked.clear();
  const Env http_env = {{"TESVO_MCP_HTTP_PORT", "1"}};
  (void)read_config(lookup_in(http_env, &asked));
  EXPECT_EQ(asked,
            (std::set<std::string>{
                "TESVO_MCP_HTTP_PORT", "TESVO_MCP_UPSTREAM", "TESVO_MCP_POOL", "TESVO_MCP_DB",
                "TESVO_MCP_WRITES", "TESVO_MCP_HOST_COMPAT", "TESVO_MCP_MAX_RESULT_BYTES",
                "TESVO_MCP_ALLOWED_ORIGINS", "TESVO_MCP_UPSTREAM_KEEPALIVE",
                "TESVO_MCP_UPSTREAM_CA", "TESVO_MCP_PROTOCOL_2026", "TESVO_MCP_IDLE_SECONDS",
                "TESVO_MCP_MAX_CONNECTIONS", "TESVO_MCP_MAX_BODY_BYTES", "TESVO_MCP_DRAIN_SECONDS",
                "TESVO_MCP_ADMIN", "TESVO_MCP_LOG_FORMAT"}));
}

// The service limits of HTTP mode: positive decimals (the drain may be 0), defaults otherwise.
TEST(Config, ServiceLimits) {
  // Each limit takes a positive decimal and otherwise keeps its default. The second case shows
  // that the drain alone accepts 0.
  struct Case {
    Env env;
    std::uint64_t idle, connections, body, drain;
  } cases[] = {
      {{}, 30, 10000, 67108864, 25},
      {{{"TESVO_MCP_IDLE_SECONDS", "75"},
        {"TESVO_MCP_MAX_CONNECTIONS", "+20"},
        {"TESVO_MCP_MAX_BODY_BYTES", "1048576"},
        {"TESVO_MCP_DRAIN_SECONDS", "0"}},
       75,
       20,
       1048576,
       0},
      {{{"TESVO_MCP_IDLE_SECONDS", "0"},
        {"TESVO_MCP_MAX_CONNECTIONS", "-1"},
        {"TESVO_MCP_MAX_BODY_BYTES", "64M"},
        {"TESVO_MCP_DRAIN_SECONDS", " 5"}},
       30,
       10000,
       67108864,
       25},
      {{{"TESVO_MCP_IDLE_SECONDS", "18446744073709551616"}, {"TESVO_MCP_DRAIN_SECONDS", "1.5"}},
       30,
       10000,
       67108864,
       25},
  };
  for (Case& c : cases) {
    // Adding the port puts every case into HTTP mode, where these limits are read.
    c.env.emplace("TESVO_MCP_HTTP_PORT", "8080");
    const ServerConfig got = read_config(lookup_in(c.env));
    // The case index comes from pointer distance into the array, since the cases have no names.
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    EXPECT_EQ(got.idle_seconds, c.idle);
    EXPECT_EQ(got.max_connections, c.connections);
    EXPECT_EQ(got.max_body_bytes, c.body);
    EXPECT_EQ(got.drain_seconds, c.drain);
  }
}

// The stdio line shows the address, SCRAM only when a user is set (a password alone stays no
// auth), the db pin and the write state. The HTTP line shows bind and upstream, says the project
// comes from the path unless TESVO_MCP_DB fixes it, and never shows TESVO_ADDR. An empty address
// or upstream leaves a doubled space.
TEST(Config, StartupLines) {
  struct Case {
    Env env;
    std::string line;
  } cases[] = {
      {{}, "tesvo-mcp 0.43.0: Tesvo at 127.0.0.1:4444 (no auth), read-only tools\n"},
      {{{"TESVO_USER", "ann"}},
       "tesvo-mcp 0.43.0: Tesvo at 127.0.0.1:4444 (SCRAM), read-only tools\n"},
      {{{"TESVO_PASSWORD", "pw"}},
       "tesvo-mcp 0.43.0: Tesvo at 127.0.0.1:4444 (no auth), read-only tools\n"},
      {{{"TESVO_ADDR", ""}, {"TESVO_MCP_DB", "shop"}, {"TESVO_MCP_WRITES", "1"}},
       "tesvo-mcp 0.43.0: Tesvo at  (no auth), pinned to db 'shop', WRITE TOOLS ENABLED\n"},
      {{{"TESVO_MCP_HTTP_PORT", "8080"}},
       "tesvo-mcp: HTTP transport on 0.0.0.0:8080 \u2192 REST http://127.0.0.1:8080, project "
       "from /mcp/<ref>, read-only tools\n"},
      {{{"TESVO_MCP_HTTP_PORT", "h:1"},
        {"TESVO_MCP_UPSTREAM", ""},
        {"TESVO_MCP_DB", "p1"},
        {"TESVO_MCP_WRITES", "TRUE"},
        {"TESVO_ADDR", "not-shown:1"}},
       "tesvo-mcp: HTTP transport on h:1 \u2192 REST , fixed to project 'p1', WRITE TOOLS "
       "ENABLED\n"},
      // The compatibility settings leave both lines as they are.
      {{{"TESVO_MCP_HOST_COMPAT", "1"}, {"TESVO_MCP_MAX_RESULT_BYTES", "5"}},
       "tesvo-mcp 0.43.0: Tesvo at 127.0.0.1:4444 (no auth), read-only tools\n"},
      {{{"TESVO_MCP_HTTP_PORT", "8080"},
        {"TESVO_MCP_HOST_COMPAT", "1"},
        {"TESVO_MCP_ALLOWED_ORIGINS", "http://a"}},
       "tesvo-mcp: HTTP transport on 0.0.0.0:8080 \u2192 REST http://127.0.0.1:8080, project "
       "from /mcp/<ref>, read-only tools\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ServerConfig config = read_config(lookup_in(c.env));
    // The line function is picked by the mode that read_config chose.
    EXPECT_EQ(config.mode == Mode::kHttp ? http_startup_line(config) : stdio_startup_line(config),
              c.line);
  }
}

// Only the first argument decides. Version or help prints to out with status 0 and ignores the
// rest; anything else, even when a valid flag follows, gives status 2 and a message on err. The
// message quotes the argument with escapes, and the last case expects the byte that is not UTF-8
// to appear rewritten rather than copied.
TEST(Config, ExamineArguments) {
  const std::string help = std::string(help_text()) + "\n";
  struct Case {
    std::vector<const char*> args;
    bool run;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, true, 0, "", ""},
      {{"-V"}, false, 0, "tesvo-mcp 0.43.0\n", ""},
      {{"--version"}, false, 0, "tesvo-mcp 0.43.0\n", ""},
      {{"-V", "extra"}, false, 0, "tesvo-mcp 0.43.0\n", ""},
      {{"-h"}, false, 0, help, ""},
      {{"--help", "-V"}, false, 0, help, ""},
      {{"extra", "-V"}, false, 2, "", "tesvo-mcp: unknown argument \"extra\" (try --help)\n"},
      {{"--Version"}, false, 2, "", "tesvo-mcp: unknown argument \"--Version\" (try --help)\n"},
      {{"-v"}, false, 2, "", "tesvo-mcp: unknown argument \"-v\" (try --help)\n"},
      {{""}, false, 2, "", "tesvo-mcp: unknown argument \"\" (try --help)\n"},
      {{"a\"b\\\t"}, false, 2, "", "tesvo-mcp: unknown argument \"a\\\"b\\\\\\t\" (try --help)\n"},
      {{"x\xFF"}, false, 2, "", "tesvo-mcp: unknown argument \"x\xEF\xBF\xBD\" (try --help)\n"},
  };
  for (const Case& c : cases) {
    // argv gets the program name in front and a null terminator at the end; argc counts neither
    // the terminator nor anything after it.
    std::vector<const char*> argv = {"tesvo-mcp"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(nullptr);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const ArgumentOutcome got = examine_arguments(static_cast<int>(argv.size() - 1), argv.data());
    EXPECT_EQ(got.run, c.run);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
}  // namespace tesvo::mcp
