// The program with its admin listener on, in both modes, as an operator runs it: scripted
// traffic moves the counters a scrape reads, readiness follows the backend, and the JSON log
// lines parse and carry no secret.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/net.h"
#include "tests/support/exposition.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/fake_wire_server.h"
#include "tests/support/http_peer.h"
#include "tests/support/process.h"

namespace tesvo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::FakeReply;
using testing::FakeWireServer;
using testing::RawClient;
using testing::sample_value;

constexpr auto kWait = 10s;

// The port the program logged for its admin listener (its JSON or text line), or 0.
std::uint16_t admin_port(ChildProcess& child) {
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       std::chrono::steady_clock::now() < deadline;) {
    const std::string& err = child.errors();
    const std::size_t at = err.find("admin on ");
    const std::size_t end = at == std::string::npos ? at : err.find_first_of("\"\n", at);
    if (end != std::string::npos) {
      const std::string address = err.substr(at + 9, end - at - 9);
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
    }
    (void)child.read_line(20ms);  // collects standard error while it waits
  }
  return 0;
}

// Every TCP port the process listens on.
std::set<std::uint16_t> listening_ports(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[64] = {};
      const std::string path = proc + "/fd/" + entry->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::set<std::uint16_t> ports;
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A" || inodes.count(inode) == 0) continue;
    ports.insert(
        static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
  }
  return ports;
}

Expected<testing::ParsedReply> get(std::uint16_t port, std::string_view path) {
  auto client = RawClient::connect(port);
  if (!client) return Unexpected(std::move(client.error()));
  if (auto sent = client->send("GET " + std::string(path) + " HTTP/1.1\r\n\r\n"); !sent) {
    return Unexpected(std::move(sent.error()));
  }
  return client->read_reply();
}

std::string scrape(std::uint16_t admin) {
  auto reply = get(admin, "/metrics");
  EXPECT_TRUE(reply) << reply.error();
  if (!reply) return {};
  EXPECT_EQ(reply->status, 200);
  return reply->body;
}

// Polls /readyz until it answers `status`; false after `timeout`.
bool wait_ready_status(std::uint16_t admin, std::uint16_t status, std::chrono::seconds timeout) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline;) {
    auto reply = get(admin, "/readyz");
    if (reply && reply->status == status) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

double value(const std::string& text, const std::string& series) {
  const std::optional<double> v = sample_value(text, series);
  EXPECT_TRUE(v.has_value()) << "no sample " << series << "\n" << text;
  return v.value_or(-1);
}

// Listens again on a port that a fake peer held, so the backend comes back where it was.
Expected<Fd> relisten(std::uint16_t port) {
  auto addrs = resolve_socket_addr("127.0.0.1:" + std::to_string(port));
  if (!addrs) return Unexpected(std::move(addrs.error()));
  return listen_any(*addrs, 16);
}

std::string call(int id, std::string_view tool, std::string_view arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + "}}";
}

constexpr std::string_view kToken = "tok-7c1e-secret";
constexpr std::string_view kPassword = "pw-hunter2-secret";

TEST(AdminE2E, HttpModeCountsTrafficLogsJsonAndFollowsTheUpstream) {
  std::optional<testing::FakeUpstream> upstream(
      std::in_place, [](const testing::RecordedRequest& r) {
        if (r.target.rfind("/api/bad/", 0) == 0)
          return testing::json_reply(404, R"({"message":"no"})");
        if (r.target.rfind("/api/gone/", 0) == 0) {
          testing::UpstreamReply cut;
          cut.raw = "";  // closed without a reply
          return cut;
        }
        return testing::json_reply(200, R"({"count":4})");
      });
  const std::uint16_t upstream_port = upstream->port();
  auto child = ChildProcess::spawn(
      TESVO_MCP_BINARY, {},
      {"TESVO_MCP_HTTP_PORT=127.0.0.1:0", "TESVO_MCP_POOL=2", "TESVO_MCP_ADMIN=127.0.0.1:0",
       "TESVO_MCP_LOG_FORMAT=json", "TESVO_MCP_UPSTREAM=" + upstream->url()});
  ASSERT_TRUE(child) << child.error();
  const std::uint16_t admin = admin_port(*child);
  ASSERT_NE(admin, 0) << child->errors();
  std::uint16_t port = 0;
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       port == 0 && std::chrono::steady_clock::now() < deadline;) {
    for (std::uint16_t p : listening_ports(child->pid())) {
      if (p != admin) port = p;
    }
    if (port == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(port, 0) << child->errors();
  ASSERT_TRUE(wait_ready_status(admin, 200, kWait));

  // Every request carries a token, a password in its query and (for POSTs) in its body.
  const std::string secret_body_args =
      R"({"collection":"u","query":{"password":")" + std::string(kPassword) + "\"}}";
  struct Request {
    std::string method;
    std::string path;
    std::string body;
  };
  const std::vector<Request> traffic = {
      {"POST", "/mcp/p", call(1, "count", secret_body_args)},            // ok
      {"POST", "/mcp/p", call(2, "count", secret_body_args)},            // ok
      {"POST", "/mcp/p", call(3, "count", R"({"collection":"bad"})")},   // tool error
      {"POST", "/mcp/p", call(4, "count", R"({"collection":"gone"})")},  // transport error
      {"POST", "/mcp/p", call(5, "drop_everything", "{}")},              // unknown tool
      {"POST", "/mcp/p", R"({"id":6,"method":"nope"})"},                 // protocol error
      {"POST", "/mcp/p", "{\"id\":7"},                                   // parse error
      {"POST", "/mcp/p", R"({"id":8,"method":"ping"})"},
      {"GET", "/mcp/health", ""},
      {"OPTIONS", "/mcp/p", ""},
      {"GET", "/mcp/p", ""},
      {"GET", "/elsewhere", ""},
  };
  auto client = RawClient::connect(port);
  ASSERT_TRUE(client) << client.error();
  for (const Request& r : traffic) {
    SCOPED_TRACE(r.method + " " + r.body);
    const std::string head = r.method + " " + r.path + "?password=" + std::string(kPassword) +
                             " HTTP/1.1\r\nAuthorization: Bearer " + std::string(kToken) +
                             "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    ASSERT_TRUE(client->send(head + r.body));
    auto reply = client->read_reply();
    ASSERT_TRUE(reply) << reply.error();
  }

  const std::string text = scrape(admin);
  EXPECT_EQ(testing::malformed_lines(text), std::vector<std::string>{});
  struct Case {
    std::string series;
    double expected;
  };
  const Case cases[] = {
      {R"(tesvo_mcp_http_requests_total{route="mcp",code="200"})", 8},
      {R"(tesvo_mcp_http_requests_total{route="mcp",code="405"})", 1},
      {R"(tesvo_mcp_http_requests_total{route="health",code="200"})", 1},
      {R"(tesvo_mcp_http_requests_total{route="preflight",code="204"})", 1},
      {R"(tesvo_mcp_http_requests_total{route="other",code="404"})", 1},
      {R"(tesvo_mcp_http_request_duration_seconds_count{route="mcp"})", 9},
      {R"(tesvo_mcp_rpc_requests_total{method="tools/call",outcome="ok"})", 4},
      {R"(tesvo_mcp_rpc_requests_total{method="tools/call",outcome="error"})", 1},
      {R"(tesvo_mcp_rpc_requests_total{method="ping",outcome="ok"})", 1},
      {R"(tesvo_mcp_rpc_requests_total{method="other",outcome="error"})", 2},
      {R"(tesvo_mcp_tool_calls_total{tool="count",outcome="ok"})", 2},
      {R"(tesvo_mcp_tool_calls_total{tool="count",outcome="tool_error"})", 2},
      {R"(tesvo_mcp_tool_calls_total{tool="other",outcome="tool_error"})", 1},
      {R"(tesvo_mcp_tool_call_duration_seconds_count{tool="count"})", 4},
      {R"(tesvo_mcp_backend_requests_total{backend="rest",outcome="ok"})", 2},
      {R"(tesvo_mcp_backend_requests_total{backend="rest",outcome="error"})", 1},
      {R"(tesvo_mcp_backend_requests_total{backend="rest",outcome="transport_error"})", 1},
      // Our keep-alive connection is open; no worker is busy while the admin thread answers.
      {"tesvo_mcp_connections_open", 1},
      {"tesvo_mcp_workers_busy", 0},
      {"tesvo_mcp_queue_depth", 0},
      {R"(tesvo_mcp_build_info{version="0.43.0"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(value(text, c.series), c.expected);
  }
  EXPECT_GT(value(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(value(text, "process_open_fds"), 3);
  client->close();

  // The upstream goes away: unready within the 3 s freshness plus a check interval; back when
  // something listens on its port again.
  upstream.reset();
  EXPECT_TRUE(wait_ready_status(admin, 503, 8s));
  auto reason = get(admin, "/readyz");
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->body.find("backend unreachable"), std::string::npos) << reason->body;
  auto back = relisten(upstream_port);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(wait_ready_status(admin, 200, 5s));
  auto live = get(admin, "/livez");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);

  child->kill();
  (void)child->read_to_end(kWait);  // what the pipe still holds
  // Every line is one JSON object; no secret in any of them; one access line per request.
  std::istringstream lines(child->errors());
  std::string line;
  std::size_t access_lines = 0;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find(kToken), std::string::npos);
    EXPECT_EQ(line.find(kPassword), std::string::npos);
    EXPECT_EQ(line.find("password="), std::string::npos);
    const Expected<Json> parsed = parse_json(line);
    ASSERT_TRUE(parsed) << parsed.error();
    if (parsed->value("msg", "") != "request") continue;
    ++access_lines;
    for (const char* member : {"method", "path", "status", "duration_ms", "bytes_in", "bytes_out",
                               "rpc", "tools", "peer", "ts", "level"}) {
      EXPECT_TRUE(parsed->contains(member)) << member;
    }
    EXPECT_EQ((*parsed)["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ((*parsed)["path"].get<std::string>().find('?'), std::string::npos);
  }
  EXPECT_EQ(access_lines, traffic.size());
  EXPECT_NE(child->errors().find(R"("rpc":["tools/call"],"status":200,"tools":["count"])"),
            std::string::npos)
      << child->errors();
}

TEST(AdminE2E, StdioModeCountsWireCommandsAndFollowsTheDatabase) {
  std::optional<FakeWireServer> server(std::in_place);
  server->push(FakeReply::ok(Json::array({"shop", "logs"})));
  server->push(FakeReply::error("no such collection: c"));
  server->push(FakeReply::hang_up());
  const std::uint16_t db_port = server->port();
  auto child =
      ChildProcess::spawn(TESVO_MCP_BINARY, {},
                          {"TESVO_ADDR=" + server->address(), "TESVO_MCP_ADMIN=127.0.0.1:0",
                           "TESVO_PASSWORD=" + std::string(kPassword)});
  ASSERT_TRUE(child) << child.error();
  const std::uint16_t admin = admin_port(*child);
  ASSERT_NE(admin, 0) << child->errors();
  // Text logs: the start-up line is today's, then the admin line.
  EXPECT_EQ(child->errors().rfind("tesvo-mcp 0.43.0: Tesvo at 127.0.0.1:", 0), 0u);

  const std::vector<std::string> traffic = {
      call(1, "list_databases", "{}"),            // ok
      call(2, "count", R"({"collection":"c"})"),  // the database refuses
      call(3, "count", R"({"collection":"c"})"),  // the connection closes: transport error
      call(4, "no_such_tool", "{}"),              // unknown tool
      R"({"jsonrpc":"2.0","id":5,"method":"ping"})",
      R"({"id":6,"method":"tools/list"})",
      "[1]",  // a batch holding one invalid request
  };
  for (const std::string& t : traffic) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(child->write_input(t + "\n", kWait));
    ASSERT_TRUE(child->read_line(kWait));
  }
  const std::string text = scrape(admin);
  const struct {
    std::string series;
    double expected;
  } cases[] = {
      {R"(tesvo_mcp_tool_calls_total{tool="list_databases",outcome="ok"})", 1},
      {R"(tesvo_mcp_tool_calls_total{tool="count",outcome="tool_error"})", 2},
      {R"(tesvo_mcp_tool_calls_total{tool="other",outcome="tool_error"})", 1},
      {R"(tesvo_mcp_backend_requests_total{backend="wire",outcome="ok"})", 1},
      {R"(tesvo_mcp_backend_requests_total{backend="wire",outcome="error"})", 1},
      {R"(tesvo_mcp_backend_requests_total{backend="wire",outcome="transport_error"})", 1},
      {R"(tesvo_mcp_rpc_requests_total{method="tools/call",outcome="ok"})", 3},
      {R"(tesvo_mcp_rpc_requests_total{method="tools/call",outcome="error"})", 1},
      {R"(tesvo_mcp_rpc_requests_total{method="ping",outcome="ok"})", 1},
      {R"(tesvo_mcp_rpc_requests_total{method="tools/list",outcome="ok"})", 1},
      {R"(tesvo_mcp_rpc_requests_total{method="other",outcome="error"})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(value(text, c.series), c.expected);
  }
  EXPECT_EQ(text.find("tesvo_mcp_connections_open"), std::string::npos);

  ASSERT_TRUE(wait_ready_status(admin, 200, kWait));
  server.reset();
  EXPECT_TRUE(wait_ready_status(admin, 503, 8s));
  auto back = relisten(db_port);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(wait_ready_status(admin, 200, 5s));
  child->kill();
  (void)child->read_to_end(kWait);
  EXPECT_EQ(child->errors().find(kPassword), std::string::npos);
}

TEST(AdminE2E, AnAdminAddressThatCannotListenStopsTheStart) {
  std::uint16_t taken = 0;
  auto holder = listen_loopback(taken);
  ASSERT_TRUE(holder);
  for (const bool http : {false, true}) {
    std::vector<std::string> env = {"TESVO_MCP_ADMIN=127.0.0.1:" + std::to_string(taken)};
    if (http) env.push_back("TESVO_MCP_HTTP_PORT=127.0.0.1:0");
    const testing::RunResult run = testing::run_program(TESVO_MCP_BINARY, {}, env, "", kWait);
    EXPECT_TRUE(run.status.exited);
    EXPECT_EQ(run.status.code, 1);
    EXPECT_NE(
        run.err.find("tesvo-mcp: cannot serve admin on 127.0.0.1:" + std::to_string(taken) + ": "),
        std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace tesvo::mcp
