// The program in HTTP mode, spawned as an operator starts it, spoken to over loopback.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/net.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/http_peer.h"
#include "tests/support/process.h"

namespace tesvo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RawClient;

// Returns the entry names of a directory, skipping every name that starts with '.', which drops
// "." and "..". A directory that cannot be opened, such as one under /proc for a process that has
// exited, yields an empty list rather than an error.
std::vector<std::string> directory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// The port of a listening TCP socket that the process holds, or 0 while it has none.
std::uint16_t listening_port(pid_t pid) {
  // Each entry in /proc/<pid>/fd is a symlink, and for a socket its target reads
  // "socket:[<inode>]". The inode set built here is what ties rows of the system-wide TCP table
  // back to this process.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  for (const std::string& fd : directory(proc + "/fd")) {
    char target[64] = {};
    // readlink does not append a terminator, so only n bytes are used. A failed readlink (n == -1)
    // gives an empty link, which fails the prefix test below.
    const ssize_t n = ::readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
    const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    // substr(8, size - 9) strips the 8-character prefix and the closing bracket: "socket:[12345]"
    // has 14 characters, and substr(8, 5) gives "12345".
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    // Fields are read in column order, and the inode is the tenth whitespace-separated field.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: listening
    // The local address is "HEXIP:HEXPORT", and the port is parsed as base 16: "0100007F:1F90"
    // gives 0x1F90 = 8080. The first listening socket found is returned.
    return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return 0;
}

// Reads each thread's name from /proc/<pid>/task/<tid>/comm. The kernel cuts these names to 15
// characters, which "http-worker-0" fits within.
std::vector<std::string> thread_names(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
  std::vector<std::string> names;
  for (const std::string& task : directory(tasks)) {
    std::ifstream comm(tasks + task + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HttpModeE2E, ServesHealthPingAndToolCalls) {
  testing::FakeUpstream upstream(
      [](const testing::RecordedRequest&) { return testing::json_reply(200, R"({"count":4})"); });
  // Port 0 lets the kernel pick a free port, so the test cannot know it in advance and has to find
  // it in /proc.
  auto child = ChildProcess::spawn(TESVO_MCP_BINARY, {},
                                   {"TESVO_MCP_HTTP_PORT=127.0.0.1:0", "TESVO_MCP_POOL=0",
                                    "TESVO_MCP_UPSTREAM=" + upstream.url() + "/"});
  ASSERT_TRUE(child) << child.error();

  // The program prints no line once it listens; its socket table says when.
  std::uint16_t port = 0;
  // Polls every 10 ms for up to 10 s. On timeout, the assertion prints the child's stderr.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       port == 0 && std::chrono::steady_clock::now() < deadline;) {
    port = listening_port(child->pid());
    if (port == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(port, 0) << child->errors();

  auto client = RawClient::connect(port);
  ASSERT_TRUE(client) << client.error();
  // A bare request with a query string and no Host header must still reach the health route.
  ASSERT_TRUE(client->send("GET /mcp/health?probe=1 HTTP/1.1\r\n\r\n"));
  auto health = client->read_reply();
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"ok":true,"server":"tesvo-mcp"})");
  ASSERT_TRUE(health->header("Access-Control-Allow-Origin"));

  // TESVO_MCP_POOL=0 still runs one worker. Workers are started and named before the first
  // connection is accepted, so after a reply they are all there.
  const std::vector<std::string> names = thread_names(child->pid());
  EXPECT_EQ(std::count(names.begin(), names.end(), "http-worker-0"), 1);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.rfind("http-worker-", 0) == 0; }),
            1);

  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Any path segment under /mcp reaches the JSON-RPC handler. The reply's members come out in
  // sorted key order (id, jsonrpc, result).
  ASSERT_TRUE(client->send("POST /mcp/x HTTP/1.1\r\nContent-Length: " +
                           std::to_string(ping.size()) + "\r\n\r\n" + ping));
  auto pong = client->read_reply();
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(pong->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"count",)"
      R"("arguments":{"collection":"u"}}})";
  // The path segment "abc" and the bearer token both appear in the upstream request checked below.
  // Connection: close must be echoed in the reply.
  ASSERT_TRUE(
      client->send("POST /mcp/abc HTTP/1.1\r\nAuthorization: Bearer tok\r\n"
                   "Connection: close\r\nContent-Length: " +
                   std::to_string(call.size()) + "\r\n\r\n" + call));
  auto result = client->read_reply();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result->header("Connection"), "close");
  auto parsed = parse_json(result->body);
  ASSERT_TRUE(parsed) << result->body;
  const Json* tool_result = find_member(*parsed, "result");
  ASSERT_TRUE(tool_result) << result->body;
  const Json* is_error = find_member(*tool_result, "isError");
  ASSERT_TRUE(is_error != nullptr && is_error->is_boolean()) << result->body;
  EXPECT_FALSE(is_error->get<bool>()) << result->body;

  // Exactly one upstream request shows that the tool call made one REST call. Its target starts
  // with the collection argument "u", and its query carries the path segment as db.
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target.rfind("/api/u/count?", 0), 0u) << requests[0].target;
  EXPECT_NE(requests[0].target.find("db=abc"), std::string::npos) << requests[0].target;
  ASSERT_TRUE(requests[0].header("Authorization"));
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer tok");

  // The child serves until stopped, so the test ends it explicitly.
  child->kill();
}

TEST(HttpModeE2E, StartFailureNamesTheCause) {
  std::uint16_t port = 0;
  // taken keeps this loopback port bound for the whole loop, so the program's bind to the same
  // port fails.
  auto taken = listen_loopback(port);
  ASSERT_TRUE(taken) << taken.error();
  struct Case {
    std::string bind;
    std::string failure;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port), "Address already in use (os error 98)"},
      {"127.0.0.1:http", "invalid port value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    // Runs the program to completion with empty stdin. It must exit with code 1, not be killed by
    // the timeout.
    const auto r =
        testing::run_program(TESVO_MCP_BINARY, {}, {"TESVO_MCP_HTTP_PORT=" + c.bind}, "");
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    const std::string last = "tesvo-mcp: cannot serve on " + c.bind + ": " + c.failure + "\n";
    // Only the tail of stderr is compared, so earlier output does not matter. The ASSERT_GE keeps
    // substr from being given a position past the end.
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
  }
}

}  // namespace
}  // namespace tesvo::mcp
