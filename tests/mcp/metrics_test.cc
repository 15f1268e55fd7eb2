// The counters as traffic moves them, in both modes' shapes: JSON-RPC text handled against a
// backend (stdio) and HTTP requests routed to a REST transport (HTTP), then read back from the
// exposition a scrape returns.
#include "mcp/metrics.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/handler.h"
#include "mcp/http_endpoint.h"
#include "mcp/tools.h"
#include "tests/support/exposition.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

using testing::label_values;
using testing::malformed_lines;
using testing::sample_value;

// Answers from a script of outcomes: a reply, a refusal, or a broken exchange.
class ScriptedBackend final : public Backend {
 public:
  // The script is consumed in order, one outcome per command. Once it runs out, every further
  // command succeeds.
  explicit ScriptedBackend(std::vector<CommandOutcome> script) : script_(std::move(script)) {}
  // Delegates to run_classified and drops the outcome, so both entry points draw from the same
  // script.
  Expected<Json> run_command(const DbCommand& command) override {
    CommandOutcome outcome = CommandOutcome::kOk;
    return run_classified(command, outcome);
  }
  // The outcome is reported through the out parameter. kOk answers {"count":3}, kError fails as a
  // database refusal would, and any other outcome fails as a broken connection would.
  Expected<Json> run_classified(const DbCommand&, CommandOutcome& outcome) override {
    outcome = next_ < script_.size() ? script_[next_++] : CommandOutcome::kOk;
    if (outcome == CommandOutcome::kOk) return Json{{"count", 3}};
    if (outcome == CommandOutcome::kError) return fail("no such collection");
    return fail("connection refused");
  }

 private:
  std::vector<CommandOutcome> script_;
  std::size_t next_ = 0;
};

// A missing series becomes a failed expectation and returns -1, so the caller's comparison also
// fails instead of the test crashing on an empty optional.
double value(const std::string& text, const std::string& series) {
  const std::optional<double> v = sample_value(text, series);
  EXPECT_TRUE(v.has_value()) << "no sample " << series;
  return v.value_or(-1);
}

// Builds a tools/call message by string concatenation. tool and arguments are pasted in verbatim,
// so arguments must already be JSON text and tool must contain no quote. For example, call(4,
// "count", "{}") gives ...,"id":4,...,"params":{"name":"count","arguments":{}}}.
std::string call(int id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + "}}";
}

TEST(Metrics, ScriptedStdioTrafficMovesEveryCounter) {
  const ServerConfig settings = testing::settings_from({});
  ScriptedBackend wire({CommandOutcome::kOk, CommandOutcome::kError,
                        CommandOutcome::kTransportError, CommandOutcome::kOk});
  Metrics metrics;
  // Wraps the scripted backend so that every command it runs is counted under backend="wire".
  CountingBackend counted(wire, BackendKind::kWire, metrics);
  RequestTrace trace;
  const RequestContext context{settings, counted, Observation{&metrics, &trace}};

  // Only messages that reach the backend consume the script: ids 1, 2 and 3 take ok, error and
  // transport error. Id 4 fails its argument check first, so list_databases (id 13) takes the
  // fourth entry, ok.
  const std::vector<std::string> traffic = {
      call(1, "count", R"({"collection":"u"})"),   // ok
      call(2, "count", R"({"collection":"u"})"),   // the database refuses: tool error
      call(3, "count", R"({"collection":"u"})"),   // transport error: tool error
      call(4, "count", R"({})"),                   // bad arguments: tool error, nothing sent
      call(5, "no_such_tool", "{}"),               // unknown tool: JSON-RPC error
      call(6, "delete", R"({"collection":"u"})"),  // a write tool while writes are off
      R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":9,"method":"resources/read"})",  // method not found
      R"({"jsonrpc":"2.0","id":10})",                           // invalid request
      R"({"id":11)",                                            // parse error
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"([{"jsonrpc":"2.0","id":12,"method":"ping"},)" + call(13, "list_databases", "{}") + "]",
  };
  // Replies are discarded; only the counters are checked.
  for (const std::string& text : traffic) {
    std::string reply;
    (void)handle_text(context, text, reply);
  }

  const std::string text = metrics.render();
  EXPECT_EQ(malformed_lines(text), std::vector<std::string>{});
  struct Case {
    std::string series;
    double expected;
  };
  // Worked from the traffic: count has one ok (id 1) and three tool errors (ids 2, 3, 4). The
  // duration count of 4 includes the call that never reached the backend. The unknown tool and the
  // refused write both fold into tool="other". tools/call is ok five times (1–4 and 13), because
  // tool errors are still JSON-RPC results, and errors twice (ids 5 and 6). ping is ok twice (7
  // and the batched 12).
  const Case cases[] = {
      {R"(tesvo_mcp_tool_calls_total{tool="count",outcome="ok"})", 1},
      {R"(tesvo_mcp_tool_calls_total{tool="count",outcome="tool_error"})", 3},
      {R"(tesvo_mcp_tool_calls_total{tool="list_databases",outcome="ok"})", 1},
      {R"(tesvo_mcp_tool_calls_total{tool="other",outcome="tool_error"})", 2},
      {R"(tesvo_mcp_tool_calls_total{tool="delete",outcome="ok"})", 0},
      {R"(tesvo_mcp_tool_call_duration_seconds_count{tool="count"})", 4},
      {R"(tesvo_mcp_tool_call_duration_seconds_bucket{tool="count",le="+Inf"})", 4},
      {R"(tesvo_mcp_rpc_requests_total{method="tools/call",outcome="ok"})", 5},
      {R"(tesvo_mcp_rpc_requests_total{method="tools/call",outcome="error"})", 2},
      {R"(tesvo_mcp_rpc_requests_total{method="ping",outcome="ok"})", 2},
      {R"(tesvo_mcp_rpc_requests_total{method="tools/list",outcome="ok"})", 1},
      // resources/read, the message without a method, the parse error and the notification.
      {R"(tesvo_mcp_rpc_requests_total{method="other",outcome="error"})", 3},
      {R"(tesvo_mcp_rpc_requests_total{method="other",outcome="ok"})", 1},
      {R"(tesvo_mcp_backend_requests_total{backend="wire",outcome="ok"})", 2},
      {R"(tesvo_mcp_backend_requests_total{backend="wire",outcome="error"})", 1},
      {R"(tesvo_mcp_backend_requests_total{backend="wire",outcome="transport_error"})", 1},
      {R"(tesvo_mcp_backend_requests_total{backend="rest",outcome="ok"})", 0},
      {R"(tesvo_mcp_build_info{version="0.43.0"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(value(text, c.series), c.expected);
  }
  // stdio mode has no server gauges.
  EXPECT_EQ(text.find("tesvo_mcp_workers_busy"), std::string::npos);
  // Seven messages are tools/call (ids 1–6 and 13), and each one leaves one trace entry, including
  // those that failed.
  EXPECT_EQ(trace.tools.size(), 7u);
}

// Builds a POST request with no headers. Callers change the method where they need another.
http::Request post(std::string path, std::string body) {
  http::Request request;
  request.method = "POST";
  request.path = std::move(path);
  request.body = std::move(body);
  return request;
}

TEST(Metrics, RestOutcomesFollowTheTransport) {
  const ServerConfig settings = testing::http_settings_from({});
  struct Case {
    std::string name;
    Expected<http::HttpReply> reply;
    std::string outcome;
    std::string tool_outcome;
  };
  const std::vector<Case> cases = {
      {"answer", http::HttpReply{200, R"({"count":4})"}, "ok", "ok"},
      {"refusal", http::HttpReply{404, R"({"message":"no"})"}, "error", "tool_error"},
      {"denied", http::HttpReply{401, R"({"message":"no"})"}, "error", "tool_error"},
      {"no reply", fail("connection refused (os error 111)"), "transport_error", "tool_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Metrics per case, so each expected counter is exactly 1.
    Metrics metrics;
    // The transport ignores everything it is given and returns the case's canned reply, or its
    // failure.
    const HttpTransport transport = [&c](std::string_view, std::string_view,
                                         const http::HeaderList&,
                                         std::string_view) { return c.reply; };
    const http::Response response =
        handle_http_request(post("/mcp/p", call(1, "count", R"({"collection":"u"})")), settings,
                            transport, Observation{&metrics, nullptr});
    // The HTTP status stays 200 whatever the upstream did. Upstream failures show up only inside
    // the JSON-RPC body as tool errors.
    EXPECT_EQ(response.status, 200);
    const std::string text = metrics.render();
    // Upstream 404 and 401 both count as "error". A failure with no reply at all counts as
    // "transport_error".
    EXPECT_EQ(value(text, R"(tesvo_mcp_backend_requests_total{backend="rest",outcome=")" +
                              c.outcome + "\"}"),
              1);
    EXPECT_EQ(value(text, R"(tesvo_mcp_tool_calls_total{tool="count",outcome=")" + c.tool_outcome +
                              "\"}"),
              1);
  }
}

TEST(Metrics, RoutesAndCodesAreCounted) {
  const ServerConfig settings = testing::http_settings_from({});
  struct Case {
    std::string method;
    std::string path;
    HttpRoute route;
  };
  // OPTIONS on any path is a preflight. Health is GET only, with or without a trailing slash. POST
  // to /mcp/health and GET to /mcp/abc both go to the MCP route, while a deeper health path or a
  // path outside /mcp is "other".
  const Case cases[] = {
      {"OPTIONS", "/anything", HttpRoute::kPreflight},
      {"GET", "/mcp/health", HttpRoute::kHealth},
      {"GET", "/mcp/health/", HttpRoute::kHealth},
      {"POST", "/mcp/health", HttpRoute::kMcp},
      {"GET", "/mcp/abc", HttpRoute::kMcp},
      {"POST", "/mcp", HttpRoute::kMcp},
      {"GET", "/mcp/health/x", HttpRoute::kOther},
      {"POST", "/other", HttpRoute::kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // post() sets the path, and the method is then overwritten for this case.
    http::Request request = post(c.path, "");
    request.method = c.method;
    EXPECT_EQ(http_route(request), c.route);
  }

  Metrics metrics;
  metrics.count_http(HttpRoute::kMcp, 200, std::chrono::milliseconds(3));
  metrics.count_http(HttpRoute::kMcp, 405, std::chrono::milliseconds(30));
  metrics.count_http(HttpRoute::kOther, 404, std::chrono::seconds(20));
  // 418 is not one of the codes given its own label, so it is counted under code="other".
  metrics.count_http(HttpRoute::kOther, 418, std::chrono::microseconds(1));
  const std::string text = metrics.render();
  EXPECT_EQ(value(text, R"(tesvo_mcp_http_requests_total{route="mcp",code="200"})"), 1);
  EXPECT_EQ(value(text, R"(tesvo_mcp_http_requests_total{route="mcp",code="405"})"), 1);
  EXPECT_EQ(value(text, R"(tesvo_mcp_http_requests_total{route="other",code="404"})"), 1);
  EXPECT_EQ(value(text, R"(tesvo_mcp_http_requests_total{route="other",code="other"})"), 1);
  // Buckets are cumulative: 3 ms falls in le=0.005 and above, 30 ms in le=0.05 and above.
  const std::string mcp = R"(tesvo_mcp_http_request_duration_seconds_bucket{route="mcp",le=")";
  // 3 ms is above the 2.5 ms bound, so the smallest bucket stays at 0.
  EXPECT_EQ(value(text, mcp + "0.0025\"}"), 0);
  EXPECT_EQ(value(text, mcp + "0.005\"}"), 1);
  EXPECT_EQ(value(text, mcp + "0.025\"}"), 1);
  EXPECT_EQ(value(text, mcp + "0.05\"}"), 2);
  EXPECT_EQ(value(text, mcp + "+Inf\"}"), 2);
  // The sum is 0.003 s + 0.030 s = 0.033 s, compared with a small tolerance for floating-point
  // rounding.
  EXPECT_NEAR(value(text, R"(tesvo_mcp_http_request_duration_seconds_sum{route="mcp"})"), 0.033,
              1e-9);
  const std::string other = R"(tesvo_mcp_http_request_duration_seconds_bucket{route="other",le=")";
  // The 20 s request lies above the 10 s bound, so le=10 holds only the 1 µs request, and +Inf
  // holds both.
  EXPECT_EQ(value(text, other + "10\"}"), 1);
  EXPECT_EQ(value(text, other + "+Inf\"}"), 2);
}

TEST(Metrics, LabelsStayInTheirFixedSetsUnderFuzzedNames) {
  const ServerConfig settings = testing::settings_from({});
  ScriptedBackend wire({});
  Metrics metrics;
  const RequestContext context{settings, wire, Observation{&metrics, nullptr}};
  // A fixed seed makes the 2000 fuzzed names the same on every run.
  std::mt19937 random(17);
  // The alphabet holds characters that would break label syntax if copied into the output: quote,
  // backslash, braces, equals, comma, newline and non-ASCII bytes.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz_/\"\\{}=,\n\xc3\xa9 0123456789";
  std::uniform_int_distribution<std::size_t> length(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  // The text size before any traffic is the baseline for the growth check below.
  const std::size_t before = metrics.render().size();
  for (int i = 0; i < 2000; ++i) {
    std::string name;
    for (std::size_t n = length(random); n > 0; --n) name += alphabet[pick(random)];
    // Sometimes a real name, so that known labels are mixed in.
    if (i % 7 == 0) name = tool_table()[static_cast<std::size_t>(i) % tool_table().size()].name;
    Json message = {{"jsonrpc", "2.0"},
                    {"id", i},
                    {"method", i % 3 == 0 ? name : "tools/call"},
                    {"params", {{"name", name}, {"arguments", Json::object()}}}};
    (void)handle_message(context, std::move(message));
  }
  const std::string text = metrics.render();
  std::set<std::string> tools = {"other"};
  for (const Tool& tool : tool_table()) tools.insert(tool.name);
  for (const std::string& v : label_values(text, "tesvo_mcp_tool_calls_total", "tool")) {
    EXPECT_TRUE(tools.count(v)) << v;
  }
  // Allowed method labels are the fixed RPC method list plus the catch-all "other".
  std::set<std::string> methods(kRpcMethods.begin(), kRpcMethods.end());
  methods.insert("other");
  for (const std::string& v : label_values(text, "tesvo_mcp_rpc_requests_total", "method")) {
    EXPECT_TRUE(methods.count(v)) << v;
  }
  // The same series as before any traffic: only the numbers changed.
  EXPECT_LT(text.size(), before + 2000);
  EXPECT_EQ(malformed_lines(text), std::vector<std::string>{});
  // Fuzzed tool names must still be counted, under "other".
  EXPECT_GT(value(text, R"(tesvo_mcp_tool_calls_total{tool="other",outcome="tool_error"})"), 0);
}

TEST(Metrics, ProcessMetricsAreThere) {
  const std::string text = process_metrics();
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds",
                           "process_cpu_seconds_total", "process_start_time_seconds"}) {
    SCOPED_TRACE(name);
    const std::optional<double> v = sample_value(text, name);
    ASSERT_TRUE(v.has_value()) << text;
    // Each value must be at least zero, with a tolerance for floating-point rounding.
    EXPECT_GT(*v, 0 - 1e-9);
  }
  // The resident size of a running test process must exceed 1 << 20 bytes (1 MiB).
  EXPECT_GT(*sample_value(text, "process_resident_memory_bytes"), 1 << 20);
  // Started after 2020 and not in the future.
  EXPECT_GT(*sample_value(text, "process_start_time_seconds"), 1.58e9);
  // The start time may not be more than a second past the current wall-clock time.
  EXPECT_LT(*sample_value(text, "process_start_time_seconds"),
            static_cast<double>(std::time(nullptr)) + 1);
}

}  // namespace
}  // namespace tesvo::mcp
