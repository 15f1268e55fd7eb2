// The program stopped as a service manager stops it: SIGTERM or SIGINT while requests are in
// flight, in HTTP mode and in stdio mode.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/fake_wire_server.h"
#include "tests/support/http_peer.h"
#include "tests/support/process.h"

namespace tesvo::mcp {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RawClient;

// The port of a listening TCP socket that the process holds, or 0 while it has none.
std::uint16_t listening_port(pid_t pid) {
  // Collects the socket inodes from the process's fd links, then scans its IPv4 TCP table for a
  // listening row whose inode is among them. An unreadable fd directory or no match yields 0.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[64] = {};
      const std::string path = proc + "/fd/" + entry->d_name;
      // readlink does not terminate its output, so the buffer is zeroed, one byte is left spare
      // and a failed call (n <= 0) gives an empty link.
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      // Links read "socket:[inode]": the 8-character prefix and the closing bracket are stripped.
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(dir);
  }
  std::ifstream table(proc + "/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    // Fields in the table's column order; only local, state and inode are used.
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: listening
    // The local field is hex address:port, so the part after the colon is parsed in base 16.
    return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return 0;
}

// An upstream that holds each call until released, and says when one has arrived.
class HeldUpstream {
 public:
  // The handler runs on the upstream's thread. It records the arrival, wakes waiters, then blocks
  // until release before answering with count 4.
  HeldUpstream()
      : upstream_([this](const testing::RecordedRequest&) {
          std::unique_lock lock(mu_);
          ++arrived_;
          changed_.notify_all();
          changed_.wait(lock, [this] { return released_; });
          return testing::json_reply(200, R"({"count":4})");
        }) {}
  // Releasing here lets a still-blocked handler return so upstream_ can stop during destruction.
  ~HeldUpstream() { release(); }

  std::string url() const { return upstream_.url(); }
  // Returns false if no request arrives within 10 s.
  bool wait_arrived() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [this] { return arrived_ > 0; });
  }
  void release() {
    {
      std::scoped_lock lock(mu_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
  testing::FakeUpstream upstream_;  // last: its thread stops before the members above go
};

// A count tool call, which needs the upstream and so can be held there.
const std::string kCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"count",)"
    R"("arguments":{"collection":"u"}}})";

struct HttpChild {
  ChildProcess process;
  std::uint16_t port;
};

// Port 0 on loopback lets the system pick a port, which is learned only by polling the child's
// sockets every 10 ms for up to 10 s.
std::optional<HttpChild> start_http(const std::string& upstream,
                                    std::vector<std::string> extra = {}) {
  extra.push_back("TESVO_MCP_HTTP_PORT=127.0.0.1:0");
  extra.push_back("TESVO_MCP_UPSTREAM=" + upstream);
  auto child = ChildProcess::spawn(TESVO_MCP_BINARY, {}, extra);
  if (!child) {
    ADD_FAILURE() << child.error();
    return std::nullopt;
  }
  std::uint16_t port = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       port == 0 && std::chrono::steady_clock::now() < deadline;) {
    port = listening_port(child->pid());
    if (port == 0) std::this_thread::sleep_for(10ms);
  }
  if (port == 0) {
    ADD_FAILURE() << "never listened: " << child->errors();
    return std::nullopt;
  }
  return HttpChild{std::move(*child), port};
}

// For each signal, one idle keep-alive connection that has finished a health request and one call
// held at the upstream when the signal is sent.
TEST(ShutdownE2E, HttpDrainsRequestsInFlightOnSigterm) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    HeldUpstream upstream;
    auto child = start_http(upstream.url());
    ASSERT_TRUE(child);
    auto idle = RawClient::connect(child->port);
    ASSERT_TRUE(idle) << idle.error();
    ASSERT_TRUE(idle->send("GET /mcp/health HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(idle->read_reply());
    auto calling = RawClient::connect(child->port);
    ASSERT_TRUE(calling) << calling.error();
    ASSERT_TRUE(calling->send("POST /mcp/abc HTTP/1.1\r\nContent-Length: " +
                              std::to_string(kCall.size()) + "\r\n\r\n" + kCall));
    ASSERT_TRUE(upstream.wait_arrived());

    ASSERT_EQ(::kill(child->process.pid(), signal), 0);
    // Idle connections go at once and new ones are refused while the call still runs.
    auto closed = idle->expect_closed_unanswered();
    EXPECT_TRUE(closed) << closed.error();
    // Connection attempts are retried for a while, because the listener may close shortly after
    // the signal arrives.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      refused = !RawClient::connect(child->port, 1s);
      if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    // The process is still running, because draining waits for the held call.
    EXPECT_FALSE(child->process.wait(100ms));

    upstream.release();
    auto reply = calling->read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200);
    // The drained reply tells the client the connection will not be reused.
    ASSERT_TRUE(reply->header("Connection"));
    EXPECT_EQ(*reply->header("Connection"), "close");
    // The tool result sits in the body as a JSON string, hence the escaped quotes.
    EXPECT_NE(reply->body.find(R"(\"count\":4)"), std::string::npos) << reply->body;

    const auto status = child->process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    ASSERT_TRUE(child->process.read_to_end(5s));
    // Both drain lines must appear on stderr, reporting one finished request.
    EXPECT_NE(child->process.errors().find(
                  "[http] draining: stopped accepting, finishing the requests that have "
                  "arrived\n[http] drained: requests finished 1\n"),
              std::string::npos)
        << child->process.errors();
  }
}

// The upstream is never released, so the exit comes either from the 1-second drain budget (status
// 0, one request cut) or from a second signal (status 1, no drain line checked).
TEST(ShutdownE2E, HttpDrainBudgetAndSecondSignal) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool second_signal;
    int code;
    const char* last_line;  // nullptr: none
  };
  const Case cases[] = {
      {"past the budget",
       {"TESVO_MCP_DRAIN_SECONDS=1"},
       false,
       0,
       "[http] drained: requests finished 0, cut 1\n"},
      {"second signal", {}, true, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldUpstream upstream;
    auto child = start_http(upstream.url(), c.env);
    ASSERT_TRUE(child);
    auto calling = RawClient::connect(child->port);
    ASSERT_TRUE(calling) << calling.error();
    ASSERT_TRUE(calling->send("POST /mcp/abc HTTP/1.1\r\nContent-Length: " +
                              std::to_string(kCall.size()) + "\r\n\r\n" + kCall));
    ASSERT_TRUE(upstream.wait_arrived());
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(child->process.pid(), SIGTERM), 0);
    if (c.second_signal) {
      std::this_thread::sleep_for(100ms);  // the first one is under way
      ASSERT_EQ(::kill(child->process.pid(), SIGINT), 0);
    }
    const auto status = child->process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // not the default 25 s
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, c.code);
    // In both cases the held call's connection closes without any reply.
    auto cut = calling->expect_closed_unanswered();
    EXPECT_TRUE(cut) << cut.error();
    ASSERT_TRUE(child->process.read_to_end(5s));
    if (c.last_line != nullptr) {
      const std::string& err = child->process.errors();
      // The expected line must be the very end of stderr.
      ASSERT_GE(err.size(), std::string(c.last_line).size());
      EXPECT_EQ(err.substr(err.size() - std::string(c.last_line).size()), c.last_line) << err;
    }
  }
}

// SIGTERM in stdio mode: the call being worked on is answered, then the loop ends with status
// 0; waiting for the host's next line does not keep the process alive.
TEST(ShutdownE2E, StdioEndsAfterTheReplyBeingWorkedOn) {
  // The same hold-and-release handshake as HeldUpstream, done inline for the wire server.
  std::mutex mu;
  std::condition_variable changed;
  bool arrived = false;
  bool released = false;
  testing::FakeWireServer wire;
  wire.set_handler([&](const testing::Received&) {
    std::unique_lock lock(mu);
    arrived = true;
    changed.notify_all();
    // The bounded wait keeps the handler from hanging if the test fails before releasing it.
    changed.wait_for(lock, 10s, [&] { return released; });
    return testing::FakeReply::ok(Json::array({"shop"}));
  });
  auto child = ChildProcess::spawn(TESVO_MCP_BINARY, {}, {"TESVO_ADDR=" + wire.address()});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_input(
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"list_databases","arguments":{}}})"
      "\n",
      5s));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return arrived; }));
  }
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  std::this_thread::sleep_for(100ms);  // the signal lands while the call runs
  // A line sent after the signal is not handled.
  ASSERT_TRUE(child->write_input(R"({"jsonrpc":"2.0","id":8,"method":"ping"})"
                                 "\n",
                                 5s));
  {
    // Released only after the ping has been written, so that line is already waiting when the call
    // finishes.
    std::scoped_lock lock(mu);
    released = true;
  }
  changed.notify_all();
  auto line = child->read_line(10s);
  ASSERT_TRUE(line) << child->errors();
  EXPECT_NE(line->find(R"("id":7)"), std::string::npos) << *line;
  EXPECT_NE(line->find("shop"), std::string::npos) << *line;
  const auto status = child->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  ASSERT_TRUE(child->read_to_end(5s));
  // The output is only the id 7 reply, so the ping sent after the signal got no answer.
  EXPECT_EQ(child->output(), *line);

  // A second child that has answered a ping and sits idle waiting for input; SIGTERM must still
  // end it promptly with status 0.
  auto waiting = ChildProcess::spawn(TESVO_MCP_BINARY, {}, {"TESVO_ADDR=" + wire.address()});
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_TRUE(waiting->write_input(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                                   "\n",
                                   5s));
  ASSERT_TRUE(waiting->read_line(10s));
  ASSERT_EQ(::kill(waiting->pid(), SIGTERM), 0);
  const auto ended = waiting->wait(5s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace tesvo::mcp
