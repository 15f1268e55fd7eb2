// A WireBackend::run_command round trip against the in-process fake wire server, next to a raw
// blocking send/recv of the same request and reply bytes against the same server.
// BM_Paired alternates the two within each iteration, so both see the same load on the machine,
// and reports the median of each and their ratio (the client's own cost on top of the wire).
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// The same bytes run_command sends and receives, over a plain connection.
class RawClient {
 public:
  bool open(benchmark::State& state) {
    auto conn = tesvo::client::connect_wire(server().address());
    if (!conn) {
      state.SkipWithError(conn.error().c_str());
      return false;
    }
    fd_ = std::move(*conn);
    request_ = tesvo::client::encode_frame(tesvo::dump_json(command()));
    // The fake echoes the command back inside the envelope.
    reply_.resize(
        tesvo::client::encode_frame(tesvo::dump_json(Json{{"ok", true}, {"data", command()}}))
            .size());
    return true;
  }

  bool round_trip() {
    if (::send(fd_.get(), request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      return false;
    }
    std::size_t got = 0;
    while (got < reply_.size()) {
      const ssize_t n = ::recv(fd_.get(), reply_.data() + got, reply_.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(reply_.data());
    return true;
  }

 private:
  tesvo::Fd fd_;
  std::string request_;
  std::string reply_;
};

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
  RawClient raw;
  if (!raw.open(state)) return;
  for (auto _ : state) {
    if (!raw.round_trip()) {
      state.SkipWithError("raw round trip failed");
      break;
    }
  }
}
BENCHMARK(BM_RawSendRecv)->UseRealTime();

double median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_Paired(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  tesvo::client::WireBackend backend(server().address(), std::nullopt, std::nullopt);
  RawClient raw;
  if (!raw.open(state)) return;
  std::vector<double> wire_us;
  std::vector<double> raw_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reply = backend.run_command(command());
    const auto t1 = Clock::now();
    const bool raw_ok = raw.round_trip();
    const auto t2 = Clock::now();
    if (!reply || !raw_ok) {
      state.SkipWithError(reply ? "raw round trip failed" : reply.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
    wire_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    raw_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double w = median(wire_us);
  const double r = median(raw_us);
  state.counters["run_command_us"] = w;
  state.counters["raw_us"] = r;
  state.counters["ratio"] = r > 0 ? w / r : 0;
}
BENCHMARK(BM_Paired)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
