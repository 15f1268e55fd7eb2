// The server frame over loopback: keep-alive and close, workers in parallel, the bounded queue,
// the failure guard, and the bounds that keep a bad client from holding a worker.
#include "http/server.h"

#include <dirent.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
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
      {"length above the limit", "POST / HTTP/1.1\r\nContent-Length: 5368709121\r\n\r\n"},
      {"huge length, short body", "POST / HTTP/1.1\r\nContent-Length: 5368709120\r\n\r\nabc"},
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

TEST(HttpServer, WorkersServeInParallel) {
  constexpr int kWorkers = 4;
  std::mutex mu;
  std::condition_variable all_in;
  int inside = 0;
  // Each request waits until all of them are being handled at once.
  RunningServer server(
      [&](const Request&) {
        std::unique_lock lock(mu);
        ++inside;
        all_in.notify_all();
        const bool together = all_in.wait_for(lock, 10s, [&] { return inside >= kWorkers; });
        Response response;
        response.body = together ? "together" : "alone";
        return response;
      },
      kWorkers);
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

TEST(HttpServer, FullQueueRejectsAndLogs) {
  LogLines log;
  ServerOptions options;
  options.queue_capacity = 1;
  options.log = log.sink();
  RunningServer server(echo, 1, options);

  // The only worker holds a keep-alive connection; the next one waits in the queue.
  RawClient holding = connect_to(server);
  ASSERT_TRUE(holding.send("GET /held HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(holding.read_reply());
  RawClient waiting = connect_to(server);
  ASSERT_TRUE(waiting.send("GET /waited HTTP/1.1\r\nConnection: close\r\n\r\n"));

  RawClient rejected = connect_to(server);
  expect_closed_unanswered(rejected);
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[http] connection rejected: queue full"});

  holding.close();
  auto reply = waiting.read_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->body, "GET /waited ");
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

// A client that trickles its head is cut off at the head deadline although every single read
// is well within the receive timeout; a slow body is not.
TEST(HttpServer, HeadDeadline) {
  ServerOptions options;
  options.idle_timeout = 20s;
  options.head_deadline = 300ms;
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
