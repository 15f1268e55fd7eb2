// One tools/call through handle_text in each protocol era, with the 2026-07-28 revision served:
// the modern request's _meta checks and result marking against the handshake-era path. The
// backend answers from memory so that the difference is the handler's own.
#include <benchmark/benchmark.h>

#include <string>

#include "core/backend.h"
#include "core/json.h"
#include "mcp/context.h"
#include "mcp/handler.h"

namespace {

using tesvo::Backend;
using tesvo::DbCommand;
using tesvo::Expected;
using tesvo::Json;

class CountBackend final : public Backend {
 public:
  Expected<Json> run_command(const DbCommand&) override { return Json{{"count", 42}}; }
};

constexpr std::string_view kLegacyCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"count","arguments":{"collection":"users","query":{"age":{"$gte":30}}}}})";
constexpr std::string_view kModernCall =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"count","arguments":{"collection":"users","query":{"age":{"$gte":30}}},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"bench","version":"1"}}}})";
constexpr std::string_view kLegacyList = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
constexpr std::string_view kModernList =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})";

const tesvo::mcp::ServerConfig& settings(bool protocol_2026) {
  static const auto make = [](bool on) {
    return tesvo::mcp::read_config([on](std::string_view name) -> std::optional<std::string> {
      if (on && name == "TESVO_MCP_PROTOCOL_2026") return "1";
      return std::nullopt;
    });
  };
  static const tesvo::mcp::ServerConfig off = make(false);
  static const tesvo::mcp::ServerConfig on = make(true);
  return protocol_2026 ? on : off;
}

void run(benchmark::State& state, std::string_view message, std::string_view must_contain,
         bool protocol_2026 = true) {
  CountBackend backend;
  const tesvo::mcp::RequestContext context{settings(protocol_2026), backend};
  std::string reply;
  if (!tesvo::mcp::handle_text(context, message, reply) ||
      reply.find(must_contain) == std::string::npos) {
    state.SkipWithError(("unexpected reply: " + reply).c_str());
    return;
  }
  for (auto _ : state) {
    reply.clear();
    benchmark::DoNotOptimize(tesvo::mcp::handle_text(context, message, reply));
    benchmark::DoNotOptimize(reply.data());
  }
}

void BM_LegacyToolsCall(benchmark::State& state) { run(state, kLegacyCall, R"(\"count\":42)"); }
// The modern request's bytes with the revision off: the _meta is parsed and ignored, which
// separates the cost of the longer message from the cost of the modern rules.
void BM_LegacyToolsCallModernBytes(benchmark::State& state) {
  run(state, kModernCall, R"(\"count\":42)", false);
}
void BM_ModernToolsCall(benchmark::State& state) {
  run(state, kModernCall, R"("resultType":"complete")");
}
void BM_LegacyToolsList(benchmark::State& state) { run(state, kLegacyList, R"("tools":[)"); }
void BM_ModernToolsList(benchmark::State& state) { run(state, kModernList, R"("ttlMs":)"); }

BENCHMARK(BM_LegacyToolsCall);
BENCHMARK(BM_LegacyToolsCallModernBytes);
BENCHMARK(BM_ModernToolsCall);
BENCHMARK(BM_LegacyToolsList);
BENCHMARK(BM_ModernToolsList);

}  // namespace

BENCHMARK_MAIN();
