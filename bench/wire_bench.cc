// One WireBackend::run_command round trip against the in-process fake wire server, next to a
// raw blocking send/recv of the same request and reply bytes against the same server. The
// program ends by printing the ratio of the two (the client's own cost on top of the wire).
// On a busy machine, compare medians of interleaved repetitions:
//   wire_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "client/frame.h"
#include "client/wire_backend.h"
#include "core/fd.h"
#include "core/json.h"
#include "tests/support/fake_wire_server.h"

namespace {

using tesvo::Json;

const Json& command() {
  static const Json c = {{"cmd", "find"},
                         {"collection", "users"},
                         {"db", "app"},
                         {"limit", 50},
                         {"query", {{"age", {{"$gt", 30}}}, {"status", "active"}}}};
  return c;
}

tesvo::testing::FakeWireServer& server() {
  static auto* s = [] {
    auto* fake = new tesvo::testing::FakeWireServer();  // lives for the whole run
    fake->set_recording(false);
    return fake;
  }();
  return *s;
}

void BM_RunCommand(benchmark::State& state) {
  tesvo::client::WireBackend backend(server().address(), std::nullopt, std::nullopt);
  for (auto _ : state) {
    auto reply = backend.run_command(command());
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_RunCommand)->UseRealTime();

void BM_RawSendRecv(benchmark::State& state) {
  auto conn = tesvo::client::connect_wire(server().address());
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  const std::string request = tesvo::client::encode_frame(tesvo::dump_json(command()));
  // The fake echoes the command back inside the envelope.
  const std::size_t reply_size =
      tesvo::client::encode_frame(tesvo::dump_json(Json{{"ok", true}, {"data", command()}}))
          .size();
  std::string reply(reply_size, '\0');
  for (auto _ : state) {
    if (::send(conn->get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    std::size_t got = 0;
    while (got < reply_size) {
      const ssize_t n = ::recv(conn->get(), reply.data() + got, reply_size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != reply_size) {
      state.SkipWithError("short reply");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_RawSendRecv)->UseRealTime();

// Prints what the console reporter prints, then the ratio of the two benchmarks: their medians
// when repetitions were asked for, else their best runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      const double t = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") median_[name] = t;
        continue;
      }
      auto it = best_.find(name);
      if (it == best_.end() || t < it->second) best_[name] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const bool medians = median_.size() == 2;
    const auto& times = medians ? median_ : best_;
    auto wire = times.find("BM_RunCommand");
    auto raw = times.find("BM_RawSendRecv");
    if (wire == times.end() || raw == times.end() || raw->second <= 0) return;
    std::printf("run_command / raw send+recv (%s): %.2fx (%.1f us vs %.1f us per round trip)\n",
                medians ? "medians" : "best runs", wire->second / raw->second,
                wire->second / 1000.0, raw->second / 1000.0);
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
