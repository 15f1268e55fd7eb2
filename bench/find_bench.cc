// A find returning 500 documents of about 1 KB each, through the whole request path, next to
// parsing and serialising the same payload with the JSON layer alone. The ratio of the two is
// what the server adds on top of the unavoidable JSON work.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "client/wire_backend.h"
#include "core/backend.h"
#include "core/fd.h"
#include "core/json.h"
#include "mcp/context.h"
#include "mcp/handler.h"
#include "mcp/stdio.h"
#include "tests/support/fake_wire_server.h"

namespace {

using tesvo::Backend;
using tesvo::DbCommand;
using tesvo::Expected;
using tesvo::Json;

constexpr std::size_t kDocuments = 500;

// About 1 KB of JSON per document: a mix of short and long strings, numbers and nesting.
std::string make_payload() {
  Json documents = Json::array();
  for (std::size_t i = 0; i < kDocuments; ++i) {
    Json doc = Json::object();
    doc["_id"] = "65f1c0de" + std::to_string(1000000 + i);
    doc["name"] = "customer " + std::to_string(i);
    doc["email"] = "customer" + std::to_string(i) + "@example.org";
    doc["age"] = 18 + i % 60;
    doc["balance"] = static_cast<double>(i) * 13.37;
    doc["active"] = i % 3 != 0;
    doc["tags"] = Json::array({"alpha", "beta", "gamma", "delta"});
    doc["address"] = {{"street", "1200 Long Avenue"},
                      {"city", "Springfield"},
                      {"zip", "12345"},
                      {"geo", {{"lat", 40.7128}, {"lon", -74.006}}}};
    doc["history"] = Json::array();
    for (int k = 0; k < 6; ++k) {
      doc["history"].push_back({{"at", 1700000000000 + k * 86400000},
                                {"event", "login"},
                                {"ip", "192.168.10." + std::to_string(k)}});
    }
    doc["bio"] = std::string(260, 'x') + " \"quoted\" caf\u00e9 \u2014 done";
    documents.push_back(std::move(doc));
  }
  return tesvo::dump_json(documents);
}

const std::string& payload() {
  static const std::string text = make_payload();
  return text;
}

// Answers the way a real backend does: it parses the reply bytes for every command.
class ParsingBackend : public Backend {
 public:
  Expected<Json> run_command(const DbCommand& command) override {
    const std::string* cmd = tesvo::find_string(command, "cmd");
    if (cmd != nullptr && *cmd == "count") return tesvo::parse_json(R"({"count":12345})");
    return tesvo::parse_json(payload());
  }
};

constexpr const char* kCountReply = R"({"ok":true,"data":{"count":12345}})";

constexpr const char* kRequestLine =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"find",)"
    R"("arguments":{"collection":"customers","query":{"active":true},"limit":500}}})";

void BM_JsonParseAndDump(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    auto value = tesvo::parse_json(text);
    std::string out = tesvo::dump_json(*value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseAndDump)->Unit(benchmark::kMicrosecond);

// The library's own parser, for reference.
void BM_LibraryParseAndDump(benchmark::State& state) {
  const std::string& text = payload();
  for (auto _ : state) {
    Json value = Json::parse(text);
    std::string out = value.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryParseAndDump)->Unit(benchmark::kMicrosecond);

// Checks once that the call really returns a full page, so that a refused call or a short
// page cannot pass for a fast one.
bool returns_full_page(const tesvo::mcp::RequestContext& context) {
  const std::optional<Json> reply =
      tesvo::mcp::handle_message(context, *tesvo::parse_json(kRequestLine));
  const std::string text = tesvo::dump_json(*reply);
  return text.find(R"(\"returned\":500)") != std::string::npos &&
         text.find(R"("isError":false)") != std::string::npos;
}

// One request line in, one reply line out, through the stdio loop: the line read and parsed,
// handle_message, dispatch, the backend reply parsed, the result shaped and serialised, the reply
// serialised and written (to /dev/null).
void run_find_through_stdio(benchmark::State& state, Backend& backend) {
  static const tesvo::mcp::ServerConfig settings =
      tesvo::mcp::read_config([](std::string_view) { return std::optional<std::string>(); });
  const tesvo::mcp::RequestContext context{settings, backend};
  if (!returns_full_page(context)) {
    state.SkipWithError("the find call did not return 500 documents");
    return;
  }
  const tesvo::Fd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const std::string line = std::string(kRequestLine) + "\n";
  for (auto _ : state) {
    tesvo::StringSource input(line);
    tesvo::mcp::run_stdio_loop(context, input, sink.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

void BM_FindThroughStdio(benchmark::State& state) {
  ParsingBackend backend;
  run_find_through_stdio(state, backend);
}
BENCHMARK(BM_FindThroughStdio)->Unit(benchmark::kMicrosecond);

// The same with the wire client against an in-process wire database on loopback. CPU time is
// this thread's: the database's own work runs on its threads.
void BM_FindThroughWire(benchmark::State& state) {
  tesvo::testing::FakeWireServer server;
  server.set_recording(false);
  const std::string find_reply = R"({"ok":true,"data":)" + payload() + "}";
  server.set_handler([&](const tesvo::testing::Received& frame) {
    const std::string* cmd = tesvo::find_string(frame.json, "cmd");
    if (cmd != nullptr && *cmd == "count") return tesvo::testing::FakeReply::body(kCountReply);
    return tesvo::testing::FakeReply::body(find_reply);
  });
  tesvo::client::WireBackend backend(server.address(), std::nullopt, std::nullopt);
  run_find_through_stdio(state, backend);
}
BENCHMARK(BM_FindThroughWire)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
