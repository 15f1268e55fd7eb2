/*
 * Builds server configurations for tests from explicit name-value entries rather than the real
 * environment, by giving read_config a lookup over a map.
 */
#include "tests/support/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace tesvo::testing {
namespace {

mcp::ServerConfig read(std::map<std::string, std::string, std::less<>> env) {
  return mcp::read_config([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace

mcp::ServerConfig settings_from(const std::vector<EnvEntry>& env) {
  // Building the map keeps the first entry of any repeated name.
  return read({env.begin(), env.end()});
}

mcp::ServerConfig http_settings_from(const std::vector<EnvEntry>& env) {
  std::map<std::string, std::string, std::less<>> vars(env.begin(), env.end());
  // emplace never overwrites, so a port the caller gave wins over this loopback default with a
  // kernel-chosen port.
  vars.emplace("TESVO_MCP_HTTP_PORT", "127.0.0.1:0");
  return read(std::move(vars));
}

std::vector<EnvEntry> switches(bool writes, const std::optional<std::string>& pin,
                               bool host_compat) {
  std::vector<EnvEntry> env;
  if (writes) env.emplace_back("TESVO_MCP_WRITES", "1");
  if (pin) env.emplace_back("TESVO_MCP_DB", *pin);
  if (host_compat) env.emplace_back("TESVO_MCP_HOST_COMPAT", "1");
  return env;
}

Json parse(std::string_view text) {
  Expected<Json> value = parse_json(text);
  // A parse failure is recorded as a test failure quoting the text, and an empty Json is returned
  // so the test can go on.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : Json();
}

}  // namespace tesvo::testing
