// The server frame over loopback: keep-alive and close, workers in parallel, the bounded queue,
// the failure guard, and the bounds that keep a bad client from holding a worker.
#include "http/server.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/net.h"
#include "tests/support/http_peer.h"
#include "tests/support/running_server.h"

namespace tesvo::http {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::ParsedReply;
using testing::RawClient;
using testing::RunningServer;

// Answers with the method, path and body it saw.
Response echo(const Request& request) {
  Response response;
  response.content_type = "text/plain";
  response.body = request.method + " " + request.path + " " + request.body;
  return response;
}

RawClient connect_to(const RunningServer& server, std::chrono::milliseconds timeout = 10s) {
  auto client = RawClient::connect(server.port(), timeout);
  if (!client) {
    ADD_FAILURE() << client.error();
    std::abort();
  }
  return std::move(*client);
}

// The peer closed without sending a byte.
void expect_closed_unanswered(RawClient& client) {
  auto closed = client.expect_closed_unanswered();
  EXPECT_TRUE(closed) << closed.error();
}

TEST(HttpServer, KeepAliveAndClose) {
  RunningServer server(echo, 1);
  RawClient client = connect_to(server);
  ASSERT_TRUE(client.send("GET /a?q=1 HTTP/1.1\r\n\r\n"));
  auto first = client.read_reply();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->head,
            "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nServer: Tesvo-S3\r\n"
            "Content-Length: 7\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(first->body, "GET /a ");

  // Only the exact word, in any case, closes; everything else keeps the connection.
  struct Case {
    const char* header;
    bool close;
  };
  const Case cases[] = {
      {"", false},
      {"Connection: keep-alive\r\n", false},
      {"Connection: keep-alive, close\r\n", false},
      {"Connection: closed\r\n", false},
      {"connection:  cLoSe \r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    ASSERT_TRUE(client.send(std::string("POST /b HTTP/1.0\r\n") + c.header +
                            "Content-Length: 2\r\n\r\nhi"));
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "POST /b hi");
    ASSERT_TRUE(reply->header("Connection"));
    EXPECT_EQ(*reply->header("Connection"), c.close ? "close" : "keep-alive");
    if (c.close) expect_closed_unanswered(client);
  }
}

TEST(HttpServer, LargeReplyGoesChunked) {
  RunningServer server(
      [](const Request&) {
        Response response;
        response.body = std::string(2 * 1048576 + 1, 'z');
        return response;
      },
      1);
  RawClient client = connect_to(server);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->header("Content-Length"), nullptr);
  std::vector<std::size_t> sizes(8, 262144);
  sizes.push_back(1);
  EXPECT_EQ(reply->chunk_sizes, sizes);
  EXPECT_EQ(reply->body, std::string(2 * 1048576 + 1, 'z'));
}

TEST(HttpServer, InterimContinueThenBody) {
  RunningServer server(echo, 1);
  RawClient client = connect_to(server);
  ASSERT_TRUE(client.send("PUT /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  std::string interim;
  char buf[64];
  while (interim.size() < 25) {
    auto n = read_some(client.fd(), buf, 25 - interim.size());
    ASSERT_TRUE(n && *n > 0);
    interim.append(buf, *n);
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("data"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "PUT /up data");
}

// Every kind of bad request is dropped without a reply, and the one worker lives on.
TEST(HttpServer, BadRequestsCloseWithoutReply) {
  RunningServer server(echo, 1);
  std::string headers_beyond_bound = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i <= kMaxHeaderLines; ++i) headers_beyond_bound += "h: v\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"one word", "GARBAGE\r\n\r\n"},
      {"blank line", "\r\n"},
      {"request line over the limit", "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n"},
      {"too many header lines", headers_beyond_bound + "\r\n"},
      {"length above the limit", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n"},
      {"length at the limit, short body", "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\nabc"},
      {"short body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
      {"closed at once", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client = connect_to(server);
    ASSERT_TRUE(client.send(c.bytes));
    client.shutdown_write();
    expect_closed_unanswered(client);
  }
  RawClient after = connect_to(server);
  ASSERT_TRUE(after.send("GET /still HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto reply = after.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "GET /still ");
}

TEST(HttpServer, BrokenChunkedBodyIsHandedOnEmpty) {
  RunningServer server(echo, 1);
  RawClient client = connect_to(server);
  ASSERT_TRUE(client.send(
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "POST /c ");
}

// The server tells short requests from ones that wait on something by how long they have taken
// lately, and hands requests on differently for each: a test that runs both ways sends a
// request to this path first, which takes a few milliseconds.
constexpr std::string_view kSlowPath = "/slow";

Response slow_or(const Request& request, const Handler& otherwise) {
  if (request.path != kSlowPath) return otherwise(request);
  std::this_thread::sleep_for(3ms);
  return echo(request);
}

void send_slow_request(const RunningServer& server) {
  RawClient client = connect_to(server);
  ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "GET /slow ");
}

void serve_in_parallel(bool slow_first) {
  constexpr int kWorkers = 4;
  std::mutex mu;
  std::condition_variable all_in;
  int inside = 0;
  // Each request waits until all of them are being handled at once.
  RunningServer server(
      [&](const Request& request) {
        if (request.path == kSlowPath) return slow_or(request, echo);
        std::unique_lock lock(mu);
        ++inside;
        all_in.notify_all();
        const bool together = all_in.wait_for(lock, 10s, [&] { return inside >= kWorkers; });
        Response response;
        response.body = together ? "together" : "alone";
        return response;
      },
      kWorkers);
  if (slow_first) send_slow_request(server);
  std::vector<std::future<std::string>> replies;
  for (int i = 0; i < kWorkers; ++i) {
    replies.push_back(std::async(std::launch::async, [&server] {
      auto client = RawClient::connect(server.port());
      if (!client) return client.error();
      if (auto sent = client->send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"); !sent) {
        return sent.error();
      }
      auto reply = client->read_reply();
      return reply ? reply->body : reply.error();
    }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get(), "together");
}

TEST(HttpServer, WorkersServeInParallel) {
  for (const bool slow_first : {false, true}) {
    SCOPED_TRACE(slow_first);
    serve_in_parallel(slow_first);
  }
}

// Names of this process's threads that start with "http-worker-".
std::vector<std::string> worker_thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("http-worker-", 0) == 0) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(HttpServer, WorkerCountAndNames) {
  struct Case {
    std::size_t workers;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {0, {"http-worker-0"}},
      {3, {"http-worker-0", "http-worker-1", "http-worker-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    RunningServer server(echo, c.workers);
    EXPECT_EQ(worker_thread_names(), c.names);
  }
  EXPECT_EQ(worker_thread_names(), std::vector<std::string>());
}

// Holds every request in the handler until opened, counting those that came in.
class Gate {
 public:
  Response pass(const Request& request) {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return echo(request);
  }
  Handler handler() {
    return [this](const Request& request) { return pass(request); };
  }
  bool wait_entered(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  void open() {
    {
      std::scoped_lock lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

// Opens the gate when the test ends, before the server (declared earlier) waits for its
// workers.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

TEST(HttpServer, FullQueueRejectsAndLogs) {
  Gate gate;
  LogLines log;
  ServerOptions options;
  options.queue_capacity = 1;
  options.log = log.sink();
  RunningServer server(gate.handler(), 1, options);
  OpenAtEnd at_end{gate};

  // The only worker is busy; the next whole request waits in the queue, which is then full.
  RawClient busy = connect_to(server);
  ASSERT_TRUE(busy.send("GET /busy HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(gate.wait_entered(1));
  RawClient waiting = connect_to(server);
  ASSERT_TRUE(waiting.send("GET /waited HTTP/1.1\r\nConnection: close\r\n\r\n"));

  // The queued request is not observable from outside: connect until one is turned away.
  bool rejected = false;
  for (int attempt = 0; attempt < 100 && !rejected; ++attempt) {
    RawClient next = connect_to(server, 100ms);
    rejected = next.expect_closed_unanswered().has_value();
  }
  EXPECT_TRUE(rejected);
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.lines().front(), "[http] connection rejected: queue full");

  gate.open();
  auto reply = waiting.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "GET /waited ");
}

// The worker that reads a request serves it and leaves reading to whoever is free: while a
// request is held in its handler, other connections are still read, and served by the other
// worker on new and kept-alive connections alike; with one worker they are read and queued.
void long_request_leaves_reading(std::size_t workers, bool slow_first) {
  Gate gate;
  std::atomic<std::int64_t> queued{0};
  ServerOptions options;
  options.gauges.queue_depth = &queued;
  RunningServer server(
      [&gate](const Request& request) {
        return slow_or(request, [&gate](const Request& r) {
          return r.path == "/long" ? gate.pass(r) : echo(r);
        });
      },
      workers, options);
  OpenAtEnd at_end{gate};
  if (slow_first) send_slow_request(server);
  RawClient held = connect_to(server);
  ASSERT_TRUE(held.send("GET /long HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(gate.wait_entered(1));

  RawClient other = connect_to(server);
  ASSERT_TRUE(other.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n"));
  if (workers == 1) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (queued.load() == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(queued.load(), 1);
    gate.open();
  }
  for (const char* body : {"GET /a ", "GET /b "}) {
    auto reply = other.read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, body);
  }
  ASSERT_TRUE(other.send("GET /c HTTP/1.1\r\n\r\n"));
  auto again = other.read_reply();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->body, "GET /c ");

  gate.open();
  auto reply = held.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "GET /long ");
}

TEST(HttpServer, LongRequestLeavesReadingToTheOthers) {
  for (const bool slow_first : {false, true}) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(::testing::Message() << "workers " << workers << ", slow first " << slow_first);
      long_request_leaves_reading(workers, slow_first);
    }
  }
}

TEST(HttpServer, FailureGuardLogsAndWorkerLivesOn) {
  LogLines log;
  ServerOptions options;
  options.log = log.sink();
  RunningServer server(
      [](const Request& request) -> Response {
        if (request.path == "/throw") throw std::runtime_error("boom");
        if (request.path == "/int") throw 42;
        return echo(request);
      },
      1, options);

  struct Case {
    const char* path;
    const char* line;
  };
  const Case cases[] = {
      {"/throw", "[http] handler panicked: boom"},
      {"/int", "[http] handler panicked: unknown panic"},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client = connect_to(server);
    ASSERT_TRUE(client.send(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n"));
    expect_closed_unanswered(client);
    ASSERT_TRUE(log.wait_for(++logged));
    EXPECT_EQ(log.lines().back(), c.line);
  }
  RawClient client = connect_to(server);
  ASSERT_TRUE(client.send("GET /fine HTTP/1.1\r\n\r\n"));
  auto reply = client.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "GET /fine ");
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(HttpServer, IdleConnectionTimesOut) {
  ServerOptions options;
  options.idle_timeout = 200ms;
  RunningServer server(echo, 1, options);
  RawClient silent = connect_to(server, 5s);
  expect_closed_unanswered(silent);

  RawClient idle = connect_to(server, 5s);
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.read_reply());
  expect_closed_unanswered(idle);
}

// A client that trickles its head is cut off at the head deadline although it is never silent
// for long; a slow body is not, but a body that stops is. The head deadline starts with the
// head's first byte, so a connection may stay idle for longer than it between requests.
TEST(HttpServer, HeadDeadlineAndBodyTimeout) {
  ServerOptions options;
  options.idle_timeout = 20s;
  options.head_deadline = 300ms;
  options.body_timeout = 400ms;
  RunningServer server(echo, 1, options);

  RawClient trickling = connect_to(server, 5s);
  std::promise<void> done;
  std::thread sender([&trickling, finished = done.get_future()] {
    bool ok = static_cast<bool>(trickling.send("GET / HTTP/1.1\r\nx-slow: "));
    while (ok && finished.wait_for(20ms) == std::future_status::timeout) {
      ok = static_cast<bool>(trickling.send("a"));
    }
  });
  auto closed = trickling.expect_closed_unanswered();
  done.set_value();
  sender.join();
  EXPECT_TRUE(closed) << closed.error();

  RawClient slow_body = connect_to(server, 5s);
  ASSERT_TRUE(slow_body.send("POST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\n"));
  for (const char* byte : {"x", "y", "z"}) {
    std::this_thread::sleep_for(200ms);  // the body outlasts the head deadline
    ASSERT_TRUE(slow_body.send(byte));
  }
  auto reply = slow_body.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "POST /b xyz");

  std::this_thread::sleep_for(500ms);  // idle for longer than the head deadline
  ASSERT_TRUE(slow_body.send("GET /again HTTP/1.1\r\n\r\n"));
  auto again = slow_body.read_reply();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->body, "GET /again ");

  for (const char* framing :
       {"Content-Length: 10\r\n\r\nabc", "Transfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    SCOPED_TRACE(framing);
    RawClient stalled = connect_to(server, 5s);
    ASSERT_TRUE(stalled.send(std::string("POST /s HTTP/1.1\r\n") + framing));
    expect_closed_unanswered(stalled);
  }
}

TEST(HttpServer, PipelinedRequestsAreServedInOrder) {
  RunningServer server(echo, 2);
  RawClient client = connect_to(server);
  ASSERT_TRUE(
      client.send("GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
                  "POST /3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
                  "GET /4 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  for (const char* body : {"GET /1 ", "POST /2 hi", "POST /3 x", "GET /4 "}) {
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, body);
  }
  expect_closed_unanswered(client);
}

TEST(HttpServer, ClientGoneMidReply) {
  RunningServer server(
      [](const Request& request) {
        Response response;
        response.body = request.path == "/big" ? std::string(8 << 20, 'b') : "small";
        return response;
      },
      1);
  {
    RawClient leaving = connect_to(server);
    ASSERT_TRUE(leaving.send("GET /big HTTP/1.1\r\n\r\n"));
    char buf[1024];
    ASSERT_TRUE(read_some(leaving.fd(), buf, sizeof buf));  // the reply has begun
  }
  RawClient next = connect_to(server);
  ASSERT_TRUE(next.send("GET /small HTTP/1.1\r\n\r\n"));
  auto reply = next.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "small");
}

// Answers with the size of the body it saw, for bodies too large to echo.
Response body_size(const Request& request) {
  Response response;
  response.body = request.path + " " + std::to_string(request.body.size());
  return response;
}

// Sends `bytes` on its own thread; the future is ready once every byte has been taken.
std::future<bool> send_in_background(RawClient& client, std::string bytes) {
  return std::async(std::launch::async, [&client, bytes = std::move(bytes)] {
    return static_cast<bool>(client.send(bytes));
  });
}

// Silent, idle, trickling and half-sent connections wait without a worker: with one worker and
// every one of them open, a new connection is answered at once.
TEST(HttpServer, NoConnectionHoldsAWorkerWhileItWaits) {
  RunningServer server(echo, 1);
  std::vector<RawClient> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(connect_to(server));  // silent
  for (int i = 0; i < 5; ++i) {                                        // idle keep-alive
    RawClient idle = connect_to(server);
    ASSERT_TRUE(idle.send("GET /idle HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(idle.read_reply());
    waiting.push_back(std::move(idle));
  }
  std::vector<RawClient> half_sent;
  for (const char* part : {"GET /head HTTP/1.1\r\nx-slow: a",
                           "POST /body HTTP/1.1\r\n"
                           "Content-Length: 6\r\n\r\nabc"}) {
    RawClient client = connect_to(server);
    ASSERT_TRUE(client.send(part));
    half_sent.push_back(std::move(client));
  }

  // Well inside every timeout (30 s): a worker held by any of the above would not answer.
  RawClient probe = connect_to(server, 5s);
  ASSERT_TRUE(probe.send("GET /mcp/health HTTP/1.1\r\n\r\n"));
  auto reply = probe.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "GET /mcp/health ");

  // The half-sent ones are served once the rest of their bytes arrive.
  ASSERT_TRUE(half_sent[0].send("\r\n\r\n"));
  ASSERT_TRUE(half_sent[1].send("def"));
  for (auto [client, body] :
       {std::pair{&half_sent[0], "GET /head "}, std::pair{&half_sent[1], "POST /body abcdef"}}) {
    auto got = client->read_reply();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, body);
  }
}

// Out of descriptors, a connection waiting to be accepted cannot be taken: the server neither
// retries at once without end nor floods its log, and takes the connection once a descriptor
// is free again.
TEST(HttpServer, OutOfDescriptorsTheListenerRests) {
  LogLines log;
  ServerOptions options;
  options.log = log.sink();
  RunningServer server(echo, 1, options);
  // A round trip first, so that the worker thread has started: a thread starting, or a
  // sanitizer checking it, may itself need a descriptor. Kept open, so that no descriptor of
  // the server's is freed while the test counts them.
  RawClient first = connect_to(server);
  ASSERT_TRUE(first.send("GET /first HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(first.read_reply());
  Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket.valid());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor in this process
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto client = RawClient::connect_socket(std::move(socket), server.port());
  std::this_thread::sleep_for(300ms);  // several ticks at the limit
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_TRUE(client) << client.error();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.front().rfind("[http] accept error: ", 0), 0u) << lines.front();
  ASSERT_TRUE(client->send("GET /after HTTP/1.1\r\n\r\n"));
  auto reply = client->read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "GET /after ");
}

TEST(HttpServer, ConnectionLimit) {
  LogLines log;
  ServerOptions options;
  options.max_connections = 2;
  options.log = log.sink();
  RunningServer server(echo, 1, options);

  std::vector<RawClient> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connect_to(server));
    ASSERT_TRUE(held.back().send("GET /held HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(held.back().read_reply());
  }
  // Beyond the limit: closed without a reply, and one line for a burst of them.
  for (int i = 0; i < 3; ++i) {
    RawClient over = connect_to(server);
    ASSERT_TRUE(over.send("GET /over HTTP/1.1\r\n\r\n"));
    expect_closed_unanswered(over);
  }
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[http] connection rejected: too many connections"});

  // A connection that ends makes room.
  held.front().close();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawClient next = connect_to(server, 5s);
    if (!next.send("GET /room HTTP/1.1\r\n\r\n")) continue;
    auto reply = next.read_reply();
    served = reply && reply->body == "GET /room ";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST(HttpServer, BodyLimitInBothFramings) {
  ServerOptions options;
  options.max_body_bytes = 10;
  RunningServer server(echo, 1, options);
  struct Case {
    const char* name;
    std::string request;
    std::optional<std::string> body;  // nullopt: closed without a reply
  };
  const Case cases[] = {
      {"length at the limit", "Content-Length: 10\r\n\r\n0123456789", "0123456789"},
      {"length above the limit", "Content-Length: 11\r\n\r\n0123456789a", std::nullopt},
      {"chunks up to the limit",
       "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", "0123456789"},
      // Chunks beyond it end the chunked body, which goes on empty; the next request follows.
      {"chunks beyond the limit", "Transfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n7\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client = connect_to(server);
    ASSERT_TRUE(client.send("POST /l HTTP/1.1\r\n" + c.request));
    if (!c.body) {
      expect_closed_unanswered(client);
      continue;
    }
    auto reply = client.read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "POST /l " + *c.body);
  }
}

// Bodies held across connections are bounded: past the budget a client's socket is not read
// until bytes are released, and it is answered then rather than refused. The oldest body being
// read always goes on.
TEST(HttpServer, SharedBodyBudgetMakesReadersWait) {
  constexpr std::size_t kBudget = 1 << 20;
  Gate gate;
  ServerOptions options;
  options.body_budget = kBudget;
  RunningServer server(
      [&gate](const Request& r) {
        (void)gate.pass(r);
        return body_size(r);
      },
      1, options);
  OpenAtEnd at_end{gate};

  // A: a whole budget of body, held by the worker in the handler.
  RawClient a = connect_to(server);
  ASSERT_TRUE(a.send("POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(kBudget) + "\r\n\r\n" +
                     std::string(kBudget, 'a')));
  ASSERT_TRUE(gate.wait_entered(1));
  // B: the oldest body being read, unfinished; the interim reply shows its head was read.
  RawClient b = connect_to(server);
  ASSERT_TRUE(b.send("POST /b HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n"));
  std::string interim;
  while (interim.size() < 25) {
    char buf[25];
    auto n = read_some(b.fd(), buf, 25 - interim.size());
    ASSERT_TRUE(n && *n > 0);
    interim.append(buf, *n);
  }
  ASSERT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(b.send("0123456789"));
  // C: far more than the socket buffers hold; it cannot all be sent while nothing is read.
  constexpr std::size_t kLarge = 32 << 20;
  RawClient c = connect_to(server, 20s);
  auto c_sent =
      send_in_background(c, "POST /c HTTP/1.1\r\nContent-Length: " + std::to_string(kLarge) +
                                "\r\n\r\n" + std::string(kLarge, 'c'));
  EXPECT_EQ(c_sent.wait_for(1s), std::future_status::timeout);

  gate.open();
  auto a_reply = a.read_reply();
  ASSERT_TRUE(a_reply) << a_reply.error();
  EXPECT_EQ(a_reply->body, "/a " + std::to_string(kBudget));
  ASSERT_TRUE(b.send("0123456789"));
  auto b_reply = b.read_reply();
  ASSERT_TRUE(b_reply) << b_reply.error();
  EXPECT_EQ(b_reply->body, "/b 20");
  ASSERT_EQ(c_sent.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(c_sent.get());
  auto c_reply = c.read_reply();
  ASSERT_TRUE(c_reply) << c_reply.error();
  EXPECT_EQ(c_reply->body, "/c " + std::to_string(kLarge));
}

// Connects until the listener is gone; false if it is still there after a few seconds.
bool refused_soon(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (!RawClient::connect(port, 1s)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(HttpServer, DrainFinishesRequestsAndClosesIdleConnections) {
  Gate gate;
  LogLines log;
  ServerOptions options;
  options.log = log.sink();
  RunningServer server(
      [&gate](const Request& r) { return r.path == "/busy" ? gate.pass(r) : echo(r); }, 2, options);
  const std::uint16_t port = server.port();
  OpenAtEnd at_end{gate};

  RawClient busy = connect_to(server);
  ASSERT_TRUE(busy.send("POST /busy HTTP/1.1\r\nContent-Length: 1\r\n\r\nb"));
  ASSERT_TRUE(gate.wait_entered(1));
  RawClient idle = connect_to(server);
  ASSERT_TRUE(idle.send("GET /idle HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.read_reply());
  RawClient fresh = connect_to(server);  // its request comes after the drain began

  server.drain();
  ASSERT_TRUE(fresh.send("GET /late HTTP/1.1\r\n\r\n"));
  auto late = fresh.read_reply();
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->body, "GET /late ");
  ASSERT_TRUE(late->header("Connection"));
  EXPECT_EQ(*late->header("Connection"), "close");
  expect_closed_unanswered(fresh);
  // The idle keep-alive connection is closed at once, not after its idle timeout.
  expect_closed_unanswered(idle);
  EXPECT_TRUE(refused_soon(port));
  EXPECT_FALSE(server.wait_finished(100ms));  // the busy request still runs

  gate.open();
  auto reply = busy.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "POST /busy b");
  ASSERT_TRUE(reply->header("Connection"));
  EXPECT_EQ(*reply->header("Connection"), "close");
  expect_closed_unanswered(busy);
  EXPECT_TRUE(server.wait_finished(5s));
  const std::vector<std::string> expected = {
      "[http] draining: stopped accepting, finishing the requests that have arrived",
      "[http] drained: requests finished 2"};
  EXPECT_EQ(log.lines(), expected);
}

TEST(HttpServer, DrainPastItsBudgetCutsWhatIsLeft) {
  Gate gate;
  LogLines log;
  ServerOptions options;
  options.log = log.sink();
  options.drain_timeout = 300ms;
  RunningServer server(gate.handler(), 1, options);
  OpenAtEnd at_end{gate};

  RawClient running = connect_to(server);
  ASSERT_TRUE(running.send("GET /running HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(gate.wait_entered(1));
  RawClient queued = connect_to(server);
  ASSERT_TRUE(queued.send("GET /queued HTTP/1.1\r\n\r\n"));
  RawClient partial = connect_to(server);
  ASSERT_TRUE(partial.send("GET /partial HTTP/1.1\r\n"));

  server.drain();
  EXPECT_TRUE(server.wait_finished(5s));  // with the handler still blocked
  expect_closed_unanswered(partial);
  ASSERT_TRUE(log.wait_for(2));
  EXPECT_EQ(log.lines().back(), "[http] drained: requests finished 0, cut 2");
}

TEST(HttpServer, StartFailures) {
  std::uint16_t port = 0;
  auto taken = listen_loopback(port);
  ASSERT_TRUE(taken) << taken.error();
  struct Case {
    std::string bind;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(port), "Address already in use (os error 98)"},
      {"127.0.0.1:http", "invalid port value"},
      {"127.0.0.1:65536", "invalid port value"},
      {"8080", "invalid socket address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    auto server = HttpServer::start(c.bind, 1, echo);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), c.error);
  }
}

}  // namespace
}  // namespace tesvo::http
