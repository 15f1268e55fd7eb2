// The counting on the hot path in process, free of the network and of other processes' noise:
// one JSON-RPC text handled with and without an Observation, and one histogram observation.
// The pairs differ only in whether the metrics are given, so their ratio is the cost of
// counting.
#include <benchmark/benchmark.h>

#include <string>

#include "core/backend.h"
#include "mcp/context.h"
#include "mcp/handler.h"
#include "mcp/metrics.h"
#include "tests/support/settings.h"

namespace {

using tesvo::Backend;
using tesvo::DbCommand;
using tesvo::Expected;
using tesvo::Json;
using namespace tesvo::mcp;

class CountBackend final : public Backend {
 public:
  Expected<Json> run_command(const DbCommand&) override { return Json{{"count", 4}}; }
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count","arguments":{"collection":"u"}}})";

void handle(benchmark::State& state, const std::string& text, bool counted) {
  const ServerConfig settings = tesvo::testing::settings_from({});
  CountBackend inner;
  Metrics metrics;
  CountingBackend counting(inner, BackendKind::kWire, metrics);
  const RequestContext context =
      counted ? RequestContext{settings, counting, Observation{&metrics, nullptr}}
              : RequestContext{settings, inner};
  std::string reply;
  for (auto _ : state) {
    reply.clear();
    benchmark::DoNotOptimize(handle_text(context, text, reply));
  }
}

void BM_PingOff(benchmark::State& state) { handle(state, kPing, false); }
void BM_PingOn(benchmark::State& state) { handle(state, kPing, true); }
void BM_ToolCallOff(benchmark::State& state) { handle(state, kCall, false); }
void BM_ToolCallOn(benchmark::State& state) { handle(state, kCall, true); }

void BM_HistogramObserve(benchmark::State& state) {
  Histogram histogram;
  std::chrono::nanoseconds elapsed{1234567};
  for (auto _ : state) {
    histogram.observe(elapsed);
    elapsed += std::chrono::nanoseconds(7);
  }
}

void BM_Render(benchmark::State& state) {
  Metrics metrics;
  for (auto _ : state) benchmark::DoNotOptimize(metrics.render());
}

// Interleaved, so that a busy machine slows both halves of each pair alike.
BENCHMARK(BM_PingOff);
BENCHMARK(BM_PingOn);
BENCHMARK(BM_ToolCallOff);
BENCHMARK(BM_ToolCallOn);
BENCHMARK(BM_HistogramObserve);
BENCHMARK(BM_Render);

}  // namespace

BENCHMARK_MAIN();
