// End-to-end calls per second against the development database, in one run: find, count and
// aggregate sent to tesvo-devdb directly over the wire, and the same three as MCP tool calls
// through tesvo-mcp in stdio mode (JSON-RPC line in, wire command out, reply line back).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "client/frame.h"
#include "core/json.h"
#include "core/net.h"
#include "tests/support/process.h"

namespace {

using tesvo::Fd;
using tesvo::Json;
using tesvo::testing::ChildProcess;
using namespace std::chrono_literals;

// Keeps TESVO_MCP_BINARY up to and including its last '/' and appends the server's name, so
// "build/tesvo-mcp" gives "build/tesvo-devdb". With no '/' at all, rfind returns npos, npos + 1
// wraps to 0, and the result is the bare name.
std::string devdb_binary() {
  std::string mcp = TESVO_MCP_BINARY;
  return mcp.substr(0, mcp.rfind('/') + 1) + "tesvo-devdb";
}

// One tesvo-devdb with the demo data for the whole run.
struct Devdb {
  std::unique_ptr<ChildProcess> child;
  std::string addr;
};

Devdb& devdb() {
  // Built on the first call from any benchmark and never deleted, so one server serves every
  // benchmark in the run and stays until main kills it.
  static Devdb* d = [] {
    auto* out = new Devdb;
    std::uint16_t port = 0;
    {
      auto probe = tesvo::listen_loopback(port);  // a free port, released again at once
      // Without a free port there is nothing to start the server on, so the whole run stops.
      if (!probe) std::abort();
    }
    out->addr = "127.0.0.1:" + std::to_string(port);
    auto child =
        ChildProcess::spawn(devdb_binary(), {"--demo", "--wire", out->addr, "--rest", "off"}, {});
    if (!child) {
      std::fprintf(stderr, "cannot start tesvo-devdb: %s\n", child.error().c_str());
      std::abort();
    }
    out->child = std::make_unique<ChildProcess>(std::move(*child));
    for (int i = 0; i < 200; ++i) {  // at most ten seconds for the server to listen
      auto addrs = tesvo::resolve_socket_addr(out->addr);
      // The server counts as ready once a connection to its address succeeds. Until then, each
      // failed try waits 50 ms.
      if (addrs && tesvo::connect_any(*addrs)) return out;
      std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "tesvo-devdb did not start listening\n");
    std::abort();
  }();
  return *d;
}

const Json kFind = {
    {"cmd", "find"}, {"collection", "orders"}, {"query", {{"status", "delivered"}}}, {"limit", 50}};
const Json kCount = {
    {"cmd", "count"}, {"collection", "orders"}, {"query", {{"total", {{"$gt", 20}}}}}};
const Json kAggregate = {
    {"cmd", "aggregate"},
    {"collection", "orders"},
    {"pipeline",
     Json::array(
         {Json{{"$group",
                {{"_id", "$status"}, {"n", {{"$sum", 1}}}, {"revenue", {{"$sum", "$total"}}}}}},
          Json{{"$sort", {{"revenue", -1}}}}})}};

// Opens one connection per benchmark and reuses it for every iteration, so connection setup stays
// out of the measured calls.
void direct(benchmark::State& state, const Json& cmd) {
  auto addrs = tesvo::resolve_socket_addr(devdb().addr);
  auto fd = tesvo::connect_any(*addrs);
  if (!fd) {
    state.SkipWithError("cannot connect");
    return;
  }
  // Each request is a small frame followed by a wait for its reply, so the socket is set not to
  // hold small writes back.
  tesvo::set_nodelay(fd->get());
  tesvo::client::Connection conn(std::move(*fd));
  for (auto _ : state) {
    auto r = tesvo::client::exchange(conn, cmd);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  // Counting one item per iteration makes the report show calls per second.
  state.SetItemsProcessed(state.iterations());
}

void through_mcp(benchmark::State& state, const char* tool, const Json& args) {
  // Starts a fresh tesvo-mcp for each benchmark, pointed at the shared server through TESVO_ADDR.
  auto child = ChildProcess::spawn(TESVO_MCP_BINARY, {}, {"TESVO_ADDR=" + devdb().addr});
  if (!child) {
    state.SkipWithError("cannot start tesvo-mcp");
    return;
  }
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  // The initialize request must come first, and its reply line is read and dropped. Failing either
  // step within five seconds skips the benchmark.
  if (!child->write_input(init, 5000ms) || !child->read_line(5000ms)) {
    state.SkipWithError("tesvo-mcp did not answer initialize");
    return;
  }
  // The same request line, with the same id, is sent on every iteration.
  const std::string call =
      tesvo::dump_json(Json{{"jsonrpc", "2.0"},
                            {"id", 1},
                            {"method", "tools/call"},
                            {"params", {{"name", tool}, {"arguments", args}}}}) +
      "\n";
  for (auto _ : state) {
    if (!child->write_input(call, 5000ms)) {
      state.SkipWithError("write failed");
      return;
    }
    auto line = child->read_line(5000ms);
    // A reply counts only if it contains "isError":false. A tool error or a missing line within
    // five seconds ends the benchmark with that text as its message.
    if (!line || line->find("\"isError\":false") == std::string::npos) {
      state.SkipWithError(line ? line->c_str() : "no reply");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Closes the server's input, then waits up to five seconds for it to exit.
  child->close_input();
  (void)child->wait(5000ms);
}

void BM_DirectFind(benchmark::State& s) { direct(s, kFind); }
void BM_DirectCount(benchmark::State& s) { direct(s, kCount); }
void BM_DirectAggregate(benchmark::State& s) { direct(s, kAggregate); }
void BM_McpFind(benchmark::State& s) {
  through_mcp(s, "find", Json{{"collection", "orders"}, {"query", {{"status", "delivered"}}}});
}
void BM_McpCount(benchmark::State& s) {
  through_mcp(s, "count", Json{{"collection", "orders"}, {"query", {{"total", {{"$gt", 20}}}}}});
}
void BM_McpAggregate(benchmark::State& s) {
  // Takes the pipeline from kAggregate, so both paths run the same aggregation.
  through_mcp(s, "aggregate", Json{{"collection", "orders"}, {"pipeline", kAggregate["pipeline"]}});
}

// Real time is measured because the work happens in other processes, which this thread's CPU time
// would not include.
BENCHMARK(BM_DirectFind)->UseRealTime();
BENCHMARK(BM_DirectCount)->UseRealTime();
BENCHMARK(BM_DirectAggregate)->UseRealTime();
BENCHMARK(BM_McpFind)->UseRealTime();
BENCHMARK(BM_McpCount)->UseRealTime();
BENCHMARK(BM_McpAggregate)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  devdb().child->kill();  // by its PID, the one process this run started for the server
  return 0;
}
