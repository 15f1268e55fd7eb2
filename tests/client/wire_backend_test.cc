/*
 * Tests WireBackend against a fake server: connections are opened lazily and kept in a pool for
 * reuse, and each new connection is authenticated when both user and password are set. Failures
 * are handled by kind: a server error keeps the connection, a broken reply closes it without a
 * retry, and a failed connect, write or authentication gets one more try on a new connection.
 * Other tests check address parsing, the options set on new sockets, how many idle connections are
 * kept and which one is reused first, and several threads sharing one backend. Unless a test sets
 * a handler or queues a reply, the fake server echoes each command back as the reply data.
 */
#include "client/wire_backend.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/crypto.h"
#include "client/frame.h"
#include "client/scram.h"
#include "core/net.h"
#include "tests/support/fake_wire_server.h"

namespace tesvo::client {
namespace {

using testing::FakeReply;
using testing::FakeScram;
using testing::FakeWireServer;
using testing::Received;
using namespace std::chrono_literals;

// Passed for both user and password, so no authentication is attempted.
constexpr auto kNoUser = std::nullopt;

// Commands (not authentication frames) as the server saw them: "cmd@connection".
std::vector<std::string> commands_seen(const FakeWireServer& server) {
  // Connection numbers count from 1 in the order the server accepted them; a frame without a
  // string "cmd" shows as "?".
  std::vector<std::string> out;
  for (const Received& r : server.received()) {
    const std::string* cmd = find_string(r.json, "cmd");
    out.push_back((cmd ? *cmd : std::string("?")) + "@" + std::to_string(r.connection));
  }
  return out;
}

using Seen = std::vector<std::string>;

// A connector that counts its calls and otherwise does the real thing.
struct CountingConnector {
  // Shared so that every copy of the returned connector updates the same count, which the test can
  // read after the backend has taken its copy.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  WireBackend::Connector connector() const {
    // Captures the shared pointer by value, so the counter lives as long as the connector, not
    // just the struct.
    return [calls = calls](const std::string& addr) {
      ++*calls;
      return connect_wire(addr);
    };
  }
};

// Lets handler threads wait for each other, with a bounded wait.
class Gate {
 public:
  explicit Gate(int needed) : needed_(needed) {}
  // Returns false if not enough threads arrived within ten seconds, letting a handler reply with
  // an error instead of hanging the test.
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    // The thread that completes the count wakes all the others; later arrivals, after open or a
    // full count, pass straight through.
    if (++arrived_ >= needed_) cv_.notify_all();
    // The predicate guards against spurious wakeups and against a notify sent before this thread
    // waited.
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= needed_; });
  }
  // Lets every waiter through at once, whether or not enough threads arrived.
  void open() {
    std::scoped_lock lock(mu_);
    arrived_ = needed_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int needed_;
  int arrived_ = 0;
};

TEST(WireBackend, ConnectsLazilyAndReusesOneConnection) {
  FakeWireServer server;
  CountingConnector counter;
  WireBackend backend(server.address(), kNoUser, kNoUser, counter.connector());
  // No connection is made by construction alone.
  EXPECT_EQ(*counter.calls, 0);
  for (int i = 0; i < 3; ++i) {
    auto r = backend.run_command({{"cmd", "count"}, {"n", i}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(dump_json(*r), "{\"cmd\":\"count\",\"n\":" + std::to_string(i) + "}");
  }
  // Three commands in a row share one connection, opened on the first.
  EXPECT_EQ(*counter.calls, 1);
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(commands_seen(server), (Seen{"count@1", "count@1", "count@1"}));
}

TEST(WireBackend, AuthenticatesEachNewConnectionOnceWhenBothCredentialsAreSet) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    Seen seen;
  } cases[] = {
      {"ada", "s3cret", {"authenticate@1", "authenticate_continue@1", "find@1", "find@1"}},
      {"ada", std::nullopt, {"find@1", "find@1"}},
      {std::nullopt, "s3cret", {"find@1", "find@1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen.size());
    // The server demands authentication only where the client is expected to offer it.
    std::optional<FakeWireServer> holder;
    // The server demands authentication only when both credentials are given, matching when the
    // client offers it.
    if (c.user && c.password) {
      holder.emplace(FakeScram{"ada", "s3cret"});
    } else {
      holder.emplace();
    }
    FakeWireServer& server = *holder;
    WireBackend backend(server.address(), c.user, c.password);
    for (int i = 0; i < 2; ++i) {
      auto r = backend.run_command({{"cmd", "find"}});
      ASSERT_TRUE(r.has_value()) << r.error();
    }
    EXPECT_EQ(commands_seen(server), c.seen);
  }
}

TEST(WireBackend, ReproducesThePublishedScramExampleAgainstTheFakeServer) {
  auto salt = base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");
  ASSERT_TRUE(salt.has_value());
  // Fixed salt, iteration count and server nonce make the exchange byte-identical to the published
  // example.
  FakeWireServer server(FakeScram{"user", "pencil", *salt, 4096, "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0"});
  auto fd = connect_wire(server.address());
  ASSERT_TRUE(fd.has_value()) << fd.error();
  Connection conn(std::move(*fd));
  auto auth = scram_authenticate(conn, "user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  ASSERT_TRUE(auth.has_value()) << auth.error().message;
  auto frames = server.received();
  // Only the two authentication frames were sent, since no command followed.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].body,
            "{\"cmd\":\"authenticate_continue\",\"payload\":\"c=biws,r=rOprNGfwEbeRWgbNEkqO%"
            "hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=\"}");
}

// A rejected proof counts as a failed connection attempt, so it is tried once more on a second
// connection before the error is returned.
TEST(WireBackend, WrongPasswordFailsTwiceOnTwoNewConnections) {
  FakeWireServer server(FakeScram{"ada", "s3cret"});
  WireBackend backend(server.address(), "ada", "guess");
  auto r = backend.run_command({{"cmd", "find"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "authentication failed");
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(commands_seen(server), (Seen{"authenticate@1", "authenticate_continue@1",
                                         "authenticate@2", "authenticate_continue@2"}));
  // Neither failed connection is kept.
  EXPECT_TRUE(server.wait_closed(2));
}

TEST(WireBackend, ServerErrorKeepsTheConnection) {
  FakeWireServer server;
  // Queued replies answer the next commands in order; once they run out, the server goes back to
  // echoing.
  server.push(FakeReply::error("no such collection"));
  server.push(FakeReply::envelope(Json{{"ok", false}}));
  WireBackend backend(server.address(), kNoUser, kNoUser);
  auto first = backend.run_command({{"cmd", "a"}});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "no such collection");
  auto second = backend.run_command({{"cmd", "b"}});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "unknown wire error");
  // The third command still works on connection 1, showing that neither error cost the connection.
  ASSERT_TRUE(backend.run_command({{"cmd", "c"}}).has_value());
  EXPECT_EQ(commands_seen(server), (Seen{"a@1", "b@1", "c@1"}));
  EXPECT_EQ(server.closed(), 0u);
}

// Each case makes the first reply fail in a different way; the command is not resent and the
// connection is dropped.
TEST(WireBackend, FailedReplyIsNotRetriedAndCostsTheConnection) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;
  } cases[] = {
      {"hang-up", FakeReply::hang_up(), "failed to fill whole buffer"},
      {"reset", FakeReply::hang_up().then_reset(), "Connection reset by peer (os error 104)"},
      {"cut body", FakeReply::raw(std::string("\x20\0\0\0{\"ok\"", 9)).then_close(),
       "failed to fill whole buffer"},
      {"too large", FakeReply::raw(std::string("\x01\0\0\x01", 4) + "{\"ok\":true}"),
       "message too large"},
      {"garbage", FakeReply::body("\x01\x02garbage"), "expected value at line 1 column 1"},
      {"trailing", FakeReply::body("{\"ok\":true} {}"), "trailing characters at line 1 column 13"},
  };
  // Not const, because each case's reply is moved into its server.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWireServer server;
    server.push(std::move(c.reply));
    WireBackend backend(server.address(), kNoUser, kNoUser);
    auto r = backend.run_command({{"cmd", "insert"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // One accept only: a failed reply is not retried.
    EXPECT_EQ(server.accepted(), 1u);
    // The broken connection is closed, and the next command opens a new one.
    EXPECT_TRUE(server.wait_closed(1));
    ASSERT_TRUE(backend.run_command({{"cmd", "next"}}).has_value());
    EXPECT_EQ(commands_seen(server), (Seen{"insert@1", "next@2"}));
  }
}

// A write failure on a reused connection is retried once on a new connection, and the command then
// succeeds.
TEST(WireBackend, FailedWriteOnAStaleConnectionIsRetriedOnce) {
  FakeWireServer server;
  WireBackend backend(server.address(), kNoUser, kNoUser);
  ASSERT_TRUE(backend.run_command({{"cmd", "a"}}).has_value());
  // The idle connection is reset under the client's feet; its next write fails at once.
  server.drop_connections(/*reset=*/true);
  // Waiting for the close makes sure the reset has taken effect before the next write.
  ASSERT_TRUE(server.wait_closed(1));
  auto r = backend.run_command({{"cmd", "b"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(commands_seen(server), (Seen{"a@1", "b@2"}));
}

TEST(WireBackend, SecondFailedWriteIsReported) {
  // Every connection handed out has a peer that is already gone.
  std::atomic<int> calls = 0;
  // The address is never used because the connector ignores it.
  WireBackend backend("unused:1", kNoUser, kNoUser, [&](const std::string&) -> Expected<Fd> {
    ++calls;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail("socketpair");
    // The peer end is closed when the lambda returns, so every write on the returned socket fails.
    Fd peer(fds[1]);
    return Fd(fds[0]);
  });
  auto r = backend.run_command({{"cmd", "a"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
  // One attempt plus one retry: the second write failure is returned, not retried again.
  EXPECT_EQ(calls, 2);
}

TEST(WireBackend, UnreachableServerCostsTwoConnectionAttempts) {
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose a free port, written back into `port`.
    auto listener = listen_loopback(port);
    ASSERT_TRUE(listener.has_value());
  }  // closed again: nothing listens on `port` now
  CountingConnector counter;
  WireBackend backend("127.0.0.1:" + std::to_string(port), kNoUser, kNoUser, counter.connector());
  auto r = backend.run_command({{"cmd", "a"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Connection refused (os error 111)");
  // A refused connect is also tried once more before the error is returned.
  EXPECT_EQ(*counter.calls, 2);
}

// Every address must be host:port with a decimal port that fits 16 bits; 65536 is one past the
// largest.
TEST(WireBackend, AddressErrors) {
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {"localhost", "invalid socket address"},  {"", "invalid socket address"},
      {"127.0.0.1:http", "invalid port value"}, {"127.0.0.1:65536", "invalid port value"},
      {"127.0.0.1:", "invalid port value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    WireBackend backend(c.addr, kNoUser, kNoUser);
    auto r = backend.run_command({{"cmd", "a"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(WireBackend, HostNameGoesThroughTheResolver) {
  FakeWireServer server;
  // "localhost" may resolve to ::1 first, where nothing listens; the next address is tried.
  WireBackend backend("localhost:" + std::to_string(server.port()), kNoUser, kNoUser);
  auto r = backend.run_command({{"cmd", "a"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(WireBackend, NewConnectionsAreConfigured) {
  FakeWireServer server;
  auto conn = connect_wire(server.address());
  ASSERT_TRUE(conn.has_value()) << conn.error();
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  // New connections have TCP_NODELAY set, so small frames go out without delay.
  ASSERT_EQ(::getsockopt(conn->get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  timeval tv{};
  len = sizeof tv;
  ASSERT_EQ(::getsockopt(conn->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  // A 30-second receive timeout bounds how long a silent server can hold a command.
  EXPECT_EQ(tv.tv_sec, 30);
  EXPECT_EQ(tv.tv_usec, 0);
}

// Runs `commands` at once on their own threads; each gets a reply only when the handler lets it.
std::vector<Expected<Json>> run_together(WireBackend& backend, const std::vector<Json>& commands) {
  std::vector<std::future<Expected<Json>>> futures;
  for (const Json& c : commands) {
    futures.push_back(
        std::async(std::launch::async, [&backend, c] { return backend.run_command(c); }));
  }
  std::vector<Expected<Json>> out;
  // Every future is waited on here, so no task outlives the backend reference it holds.
  for (auto& f : futures) out.push_back(f.get());
  return out;
}

TEST(WireBackend, KeepsAtMostFourIdleConnections) {
  FakeWireServer server;
  // Five commands must all be held at the server at once, which takes five connections.
  auto gate = std::make_shared<Gate>(5);
  server.set_handler([gate](const Received& r) {
    // Holding every reply until all five commands are in forces five connections.
    if (!gate->arrive_and_wait()) return FakeReply::error("gate timed out");
    return FakeReply::ok(r.json);
  });
  WireBackend backend(server.address(), kNoUser, kNoUser);
  std::vector<Json> five(5, Json{{"cmd", "hold"}});
  for (auto& r : run_together(backend, five)) ASSERT_TRUE(r.has_value()) << r.error();
  // Five accepts: busy connections are never shared.
  EXPECT_EQ(server.accepted(), 5u);
  // The fifth connection released found four idle ones and was closed.
  ASSERT_TRUE(server.wait_closed(1));
  // Of the five released connections, four stay idle and the last is closed.
  EXPECT_EQ(server.closed(), 1u);

  // The four kept connections serve four commands at once without a new connection.
  auto gate4 = std::make_shared<Gate>(4);
  server.set_handler([gate4](const Received& r) {
    if (!gate4->arrive_and_wait()) return FakeReply::error("gate timed out");
    return FakeReply::ok(r.json);
  });
  std::vector<Json> four(4, Json{{"cmd", "hold"}});
  for (auto& r : run_together(backend, four)) ASSERT_TRUE(r.has_value()) << r.error();
  // No new accept: all four commands were served by the idle connections.
  EXPECT_EQ(server.accepted(), 5u);
  EXPECT_EQ(server.closed(), 1u);
}

TEST(WireBackend, MostRecentlyReleasedConnectionIsReusedFirst) {
  FakeWireServer server;
  // Both a and b must be at the server together, so each gets its own connection.
  auto both_in = std::make_shared<Gate>(2);
  // Only b waits here and it alone never fills the count, so b's reply waits until open() is
  // called.
  auto release_b = std::make_shared<Gate>(2);
  server.set_handler([both_in, release_b](const Received& r) {
    const std::string* cmd = find_string(r.json, "cmd");
    if (cmd != nullptr && (*cmd == "a" || *cmd == "b")) {
      if (!both_in->arrive_and_wait()) return FakeReply::error("gate timed out");
      if (*cmd == "b" && !release_b->arrive_and_wait()) return FakeReply::error("gate timed out");
    }
    return FakeReply::ok(r.json);
  });
  WireBackend backend(server.address(), kNoUser, kNoUser);
  auto a = std::async(std::launch::async, [&] { return backend.run_command({{"cmd", "a"}}); });
  auto b = std::async(std::launch::async, [&] { return backend.run_command({{"cmd", "b"}}); });
  // a finishes first, so its connection is released before b's.
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(a.get().has_value());
  release_b->open();  // b's connection is released after a's
  ASSERT_TRUE(b.get().has_value());

  // With two idle connections, c should take b's, the one released last.
  ASSERT_TRUE(backend.run_command({{"cmd", "c"}}).has_value());
  auto frames = server.received();
  ASSERT_EQ(frames.size(), 3u);
  // The server's order of a and b is not fixed, so the frame for b is looked up.
  const std::size_t conn_of_b =
      find_string(frames[0].json, "cmd") != nullptr && *find_string(frames[0].json, "cmd") == "b"
          ? frames[0].connection
          : frames[1].connection;
  EXPECT_EQ(frames[2].connection, conn_of_b);
  // c opened no new connection.
  EXPECT_EQ(server.accepted(), 2u);
}

TEST(WireBackend, ManyThreadsShareOneBackend) {
  FakeScram scram{"ada", "s3cret"};
  // Fewer iterations make each authentication cheaper without changing the exchange.
  scram.iterations = 64;  // keeps the sanitizer run quick
  FakeWireServer server(scram);
  WireBackend backend(server.address(), "ada", "s3cret");
  constexpr int kThreads = 4;
  constexpr int kCommands = 50;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&backend, t] {
      int good = 0;
      for (int i = 0; i < kCommands; ++i) {
        const Json command{{"cmd", "echo"}, {"thread", t}, {"i", i}};
        auto r = backend.run_command(command);
        // Counts only replies equal to the command, so a reply delivered to the wrong thread
        // counts as a failure.
        if (r && *r == command) ++good;
      }
      return good;
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), kCommands);
  // Four threads never hold more than four connections, and four fit in the idle stack.
  EXPECT_LE(server.accepted(), static_cast<std::size_t>(kThreads));
  // No connection was closed, so no released connection found the idle pool already full.
  EXPECT_EQ(server.closed(), 0u);
}

}  // namespace
}  // namespace tesvo::client
