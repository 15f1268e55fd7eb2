// The HTTP client against an in-process loopback upstream.
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "core/net.h"
#include "tests/support/fake_upstream.h"

namespace tesvo::http {
namespace {

using testing::FakeUpstream;
using testing::RecordedRequest;
using testing::UpstreamReply;

TEST(HttpClient, UrlErrors) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"HTTP://127.0.0.1/x", "only http:// URLs are supported"},
      {"HTTPS://127.0.0.1/x", "only http:// URLs are supported"},
      {"ftp://127.0.0.1/x", "only http:// URLs are supported"},
      {"https:/127.0.0.1/x", "only http:// URLs are supported"},
      {"https://127.0.0.1:/x", "invalid port"},
      {"https://127.0.0.1:70000", "invalid port"},
      {"http:/", "only http:// URLs are supported"},
      {"", "only http:// URLs are supported"},
      {"127.0.0.1:80/x", "only http:// URLs are supported"},
      {"http://127.0.0.1:/x", "invalid port"},
      {"http://127.0.0.1:99999/x", "invalid port"},
      {"http://127.0.0.1:65536", "invalid port"},
      {"http://127.0.0.1:-1/x", "invalid port"},
      {"http://127.0.0.1:+/x", "invalid port"},
      {"http://127.0.0.1:8o/x", "invalid port"},
      {"http://127.0.0.1: 80/x", "invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = http_request("GET", c.url, {}, "");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
}

TEST(HttpClient, SendsHeadAndBody) {
  // This upstream answers every request with 404, which the client hands back as a reply rather
  // than an error.
  FakeUpstream upstream(
      [](const RecordedRequest&) { return testing::json_reply(404, "{\"error\":\"nope\"}"); });
  const std::string port = std::to_string(upstream.port());
  struct Case {
    std::string method;
    std::string url;
    HeaderList headers;
    std::string body;
    std::string target;
  };
  // The second case puts a '+' before the port digits, which is accepted, and has no path, which
  // is sent as '/'. The third keeps its fragment in the target and sends both X headers in order.
  const Case cases[] = {
      {"POST",
       "http://127.0.0.1:" + port + "/api/x?y=1",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}},
       "{\"a\":1}",
       "/api/x?y=1"},
      {"GET", "http://127.0.0.1:+" + port, {}, "", "/"},
      {"DELETE",
       "http://127.0.0.1:" + port + "/rest/v1/t?id=eq.1#frag",
       {{"X", "1"}, {"X", "2"}},
       "",
       "/rest/v1/t?id=eq.1#frag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = http_request(c.method, c.url, c.headers, c.body);
    ASSERT_TRUE(reply) << reply.error();
    // Any status is a reply, not an error.
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "{\"error\":\"nope\"}");

    // requests() is read after the reply has arrived, so its last record is the request just sent.
    const RecordedRequest got = upstream.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    // The client puts Host (the address without the port), Connection: close and Content-Length,
    // even for an empty body, ahead of the caller's headers in the order given.
    HeaderList expected = {{"Host", "127.0.0.1"},
                           {"Connection", "close"},
                           {"Content-Length", std::to_string(c.body.size())}};
    expected.insert(expected.end(), c.headers.begin(), c.headers.end());
    EXPECT_EQ(got.headers, expected);
    EXPECT_EQ(got.body, c.body);
  }
}

// Each case swaps the upstream's script for raw bytes sent back as the reply, so the parser sees
// exactly these bytes. The 9000-byte line is long enough that a header line of that size is
// skipped, while a status line or chunk-size line of that size fails.
TEST(HttpClient, ReadsReplies) {
  FakeUpstream upstream;
  const std::string url = upstream.url() + "/x";
  const std::string long_line(9000, 'a');
  struct Case {
    const char* name;
    std::string raw;
    std::uint16_t status;  // 0: the call fails with `error`
    std::string body;
    std::string error;
  };
  // A Content-Length reads that many bytes, and the last readable one counts, while an unreadable
  // one clears it. With neither a length nor chunking, the body runs to the close. Chunked applies
  // only when it is the whole Transfer-Encoding value, in any letter case, and it stays on once
  // set. Chunk sizes are bare hex with no extension, and a 1xx status is returned as the status.
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", ""},
      {"content-length: 0", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 204, "", ""},
      {"header names in any case", "HTTP/1.1 200 OK\r\nCONTENT-length : 3\r\n\r\nabcdef", 200,
       "abc", ""},
      {"last content-length decides",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcdef", 200, "abcd", ""},
      {"unreadable content-length clears it",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: two\r\n\r\nabcdef", 200, "abcdef",
       ""},
      {"until close", "HTTP/1.1 200 OK\r\nX: y\r\n\r\nall of it", 200, "all of it", ""},
      {"headers cut by the close", "HTTP/1.1 500 Oops\r\nX: y", 500, "", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "B\r\n, chunked!!\r\n0\r\n\r\n",
       200, "hello, chunked!!", ""},
      {"Chunked wins over a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       200, "hello", ""},
      {"chunked set once stays",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: identity\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       200, "ok", ""},
      {"a coding list is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200,
       "2\r\nok\r\n0\r\n\r\n", ""},
      {"status words split at any white space", "HTTP/1.1 \t 404\xC2\xA0Not Found\r\n\r\n", 404, "",
       ""},
      {"status with plus", "HTTP/1.1 +201 Created\r\nContent-Length: 0\r\n\r\n", 201, "", ""},
      {"interim status taken as the status", "HTTP/1.1 100 Continue\r\n\r\nrest", 100, "rest", ""},
      {"over-long header line skipped",
       "HTTP/1.1 200 OK\r\nX-Long: " + long_line + "\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
       ""},
      {"reason where the code belongs", "HTTP/1.1 OK\r\n\r\n", 0, "", "malformed status line"},
      {"closed at once", "", 0, "", "malformed status line"},
      {"status above 65535", "HTTP/1.1 65536 Big\r\n\r\n", 0, "", "malformed status line"},
      {"over-long status line", "HTTP/1.1 200 " + long_line + "\r\n\r\n", 0, "",
       "malformed status line"},
      {"status line not UTF-8", "HTTP/1.1 200 \xFF\r\n\r\n", 0, "",
       "stream did not contain valid UTF-8"},
      {"header line not UTF-8", "HTTP/1.1 200 OK\r\nX: \xC3\r\n\r\n", 0, "",
       "stream did not contain valid UTF-8"},
      {"chunk size line not UTF-8", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\xFF\r\n",
       0, "", "stream did not contain valid UTF-8"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, "",
       "failed to fill whole buffer"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 0, "",
       "failed to fill whole buffer"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "",
       "bad chunk size"},
      {"chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello"
       "\r\n0\r\n\r\n",
       0, "", "bad chunk size"},
      {"no chunk at all", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "",
       "bad chunk size"},
      {"over-long chunk size line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(9000, '0') +
           "2\r\nok\r\n0\r\n\r\n",
       0, "", "bad chunk size"},
      {"content-length above the body limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\nabc", 0, "", "response body too large"},
      {"chunk above the body limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000001\r\nabc", 0, "",
       "response body too large"},
  };
  // One upstream serves every case, and set_script replaces its reply before each request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // raw is captured by value, so the script keeps its bytes after the loop moves on.
    upstream.set_script([raw = c.raw](const RecordedRequest&) {
      UpstreamReply reply;
      reply.raw = raw;
      return reply;
    });
    auto reply = http_request("GET", url, {}, "");
    // Status 0 marks a case that must fail with exactly the listed error.
    if (c.status == 0) {
      ASSERT_FALSE(reply) << reply->status;
      EXPECT_EQ(reply.error(), c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST(HttpClient, ConnectFailureCarriesTheSystemText) {
  // listen_loopback writes the port it picked into port. The listener is closed when its block
  // ends, so a connect made right after is refused.
  std::uint16_t port = 0;
  {
    auto listener = listen_loopback(port);
    ASSERT_TRUE(listener) << listener.error();
  }  // closed: nothing listens there any more
  auto reply = http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "");
  ASSERT_FALSE(reply);
  // The error carries the operating system's own text and code for the refused connect.
  EXPECT_EQ(reply.error(), "Connection refused (os error 111)");
}

TEST(HttpClient, HttpsDefaultsToPort443) {
  // Nothing listens on 443 here: the call fails connecting, which shows the port taken.
  auto reply = http_request("GET", "https://127.0.0.1/x", {}, "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Connection refused (os error 111)");
}

// Builds a client with the given pooling options. On failure it records a test failure and returns
// nullptr.
std::shared_ptr<HttpClient> make_client(bool keep_alive, std::size_t max_idle = 8,
                                        std::chrono::milliseconds idle = kDefaultIdleTimeout) {
  ClientOptions options;
  options.keep_alive = keep_alive;
  options.max_idle = max_idle;
  options.idle_timeout = idle;
  auto client = HttpClient::create(options);
  EXPECT_TRUE(client) << client.error();
  return client ? *client : nullptr;
}

// With keep_alive off, each request opens its own connection, so the third request arrives on the
// upstream's third connection with Connection: close, and nothing is left idle.
TEST(HttpClient, KeepAliveOffKeepsOneConnectionPerRequest) {
  FakeUpstream upstream;  // closes after every reply, as today
  auto client = make_client(false);
  for (int i = 0; i < 3; ++i) {
    auto reply = client->request("GET", upstream.url() + "/x", {{"A", "1"}}, "");
    ASSERT_TRUE(reply) << reply.error();
  }
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].connection, 3u);
  const HeaderList expected = {
      {"Host", "127.0.0.1"}, {"Connection", "close"}, {"Content-Length", "0"}, {"A", "1"}};
  EXPECT_EQ(requests[2].headers, expected);
  EXPECT_EQ(client->idle_count(), 0u);
}

TEST(HttpClient, KeepAliveReusesOneConnection) {
  // The second argument keeps upstream connections open between replies; as the loop checks, each
  // reply body here equals the request body.
  FakeUpstream upstream(nullptr, true);
  auto client = make_client(true);
  for (int i = 0; i < 5; ++i) {
    auto reply = client->request(i % 2 ? "POST" : "GET", upstream.url() + "/x", {}, "{}");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, "{}");
  }
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(upstream.connections(), 1u);
  // With keep_alive on, the client announces keep-alive, all five requests (GET and POST alike)
  // share one connection, and that connection is back in the pool afterwards.
  const HeaderList expected = {
      {"Host", "127.0.0.1"}, {"Connection", "keep-alive"}, {"Content-Length", "2"}};
  EXPECT_EQ(requests[4].headers, expected);
  EXPECT_EQ(requests[4].body, "{}");
  EXPECT_EQ(client->idle_count(), 1u);
}

// A first request that succeeds and leaves its connection idle, then a second one whose fate
// the upstream decides; a retry, when there is one, is the third request the upstream sees.
TEST(HttpClient, SecondRequestOnAKeptConnection) {
  using Then = UpstreamReply::Then;
  auto ok = [](std::string body) { return testing::json_reply(200, std::move(body)); };
  // then and raw build replies with a chosen behaviour after the reply; raw sends its bytes
  // exactly as given and keeps the connection open by default.
  auto then = [](UpstreamReply reply, Then next) {
    reply.then = next;
    return reply;
  };
  auto raw = [](std::string bytes, Then next = Then::kKeepOpen) {
    UpstreamReply reply;
    reply.raw = std::move(bytes);
    reply.then = next;
    return reply;
  };
  struct Case {
    const char* name;
    UpstreamReply first;
    std::string method;  // of the second request
    UpstreamReply second;
    std::size_t requests;     // seen by the upstream in all
    std::size_t connections;  // opened in all
    std::string error;        // empty: the second call returns the body "2"
  };
  // When a reused connection fails before any reply, only a GET is sent again on a new connection,
  // giving three requests over two connections; POST and DELETE report the failure. A reply that
  // closes, says Connection: Close, is HTTP/1.0, runs to the close, has bytes after it or has a
  // chunk missing its line ending is not pooled, so the second request opens a new connection. A
  // 204 ends after its head whatever its Content-Length says, so its connection is reused.
  const Case cases[] = {
      {"reused", ok("1"), "POST", ok("2"), 2, 1, ""},
      {"closed after the reply, noticed before reuse", then(ok("1"), Then::kClose), "POST", ok("2"),
       2, 2, ""},
      {"GET closed without a reply is sent again", ok("1"), "GET",
       then(ok("x"), Then::kCloseWithoutReply), 3, 2, ""},
      {"GET reset without a reply is sent again", ok("1"), "GET",
       then(ok("x"), Then::kResetWithoutReply), 3, 2, ""},
      {"POST closed without a reply is reported", ok("1"), "POST",
       then(ok("x"), Then::kCloseWithoutReply), 2, 1,
       "connection closed before any reply (on a reused connection; not sent again, as the "
       "upstream may have applied it)"},
      {"DELETE reset without a reply is reported", ok("1"), "DELETE",
       then(ok("x"), Then::kResetWithoutReply), 2, 1,
       "Connection reset by peer (os error 104) (on a reused connection; not sent again, as the "
       "upstream may have applied it)"},
      {"Connection: close honoured",
       raw("HTTP/1.1 200 OK\r\nConnection: Close\r\n"
           "Content-Length: 1\r\n\r\n1"),
       "GET", ok("2"), 2, 2, ""},
      {"HTTP/1.0 reply not reused", raw("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n1"), "GET",
       ok("2"), 2, 2, ""},
      {"body until the close", raw("HTTP/1.1 200 OK\r\n\r\n1", Then::kClose), "GET", ok("2"), 2, 2,
       ""},
      {"garbage after the reply", raw("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1junk"), "GET",
       ok("2"), 2, 2, ""},
      {"chunked with trailers reused",
       raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n1\r\n0\r\nX-T: y\r\n\r\n"),
       "GET", ok("2"), 2, 1, ""},
      {"chunk without its line ending not reused",
       raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n1xx\r\n0\r\n\r\n"), "GET",
       ok("2"), 2, 2, ""},
      {"204 ends after its head", raw("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n"),
       "GET", ok("2"), 2, 1, ""},
      {"body cap on a reused connection", ok("1"), "GET",
       raw("HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\n"), 2, 1,
       "response body too large"},
      {"bounded lines on a reused connection", ok("1"), "GET",
       raw("HTTP/1.1 200 " + std::string(9000, 'a') + "\r\n\r\n"), 2, 1, "malformed status line"},
      {"a reply that began is not repeated", ok("1"), "GET",
       raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12", Then::kClose), 2, 1,
       "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    FakeUpstream upstream(
        [&](const RecordedRequest&) {
          // n is the count from before the increment: the first request gets c.first, the second
          // gets c.second, and any retry gets the body "2".
          const int n = seen++;
          if (n == 0) return c.first;
          if (n == 1) return c.second;
          return testing::json_reply(200, "2");
        },
        true);
    auto client = make_client(true);
    auto first = client->request("GET", upstream.url() + "/a", {}, "");
    ASSERT_TRUE(first) << first.error();
    // serving() reaching zero shows the upstream has finished with the closed connection. The wait
    // is capped at five seconds, so a hang fails the checks instead of stalling the run.
    if (c.first.then == Then::kClose) {
      // The close must have happened before the next call looks at the connection.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (upstream.serving() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    auto second = client->request(c.method, upstream.url() + "/b", {}, "{}");
    if (c.error.empty()) {
      ASSERT_TRUE(second) << second.error();
      EXPECT_EQ(second->body, "2");
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), c.error);
    }
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), c.requests);
    // Every request after the first, a retry included, used the second call's method.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].method, c.method);
    EXPECT_EQ(upstream.connections(), c.connections);
  }
}

// max_idle is 2, so of four connections returned at about the same time only two are kept idle.
TEST(HttpClient, IdleConnectionsAreBounded) {
  constexpr int kCallers = 4;
  std::latch all_in(kCallers);
  // Every caller is held until all four are being served, so four connections are open at once.
  FakeUpstream upstream(
      [&](const RecordedRequest&) {
        // count_down followed by wait blocks each handler until all four requests have arrived,
        // which forces four separate connections.
        all_in.count_down();
        all_in.wait();
        return testing::json_reply(200, "{}");
      },
      true);
  auto client = make_client(true, 2);
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      if (!client->request("GET", upstream.url() + "/x", {}, "")) ++failures;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(upstream.connections(), 4u);
  EXPECT_EQ(client->idle_count(), 2u);
}

TEST(HttpClient, IdleConnectionsAreClosedAfterTheTimeout) {
  FakeUpstream upstream(nullptr, true);
  // With a 100 ms idle timeout, the loop polls idle_count for up to five seconds, and the count
  // must fall to zero without any further request.
  auto client = make_client(true, 8, std::chrono::milliseconds(100));
  ASSERT_TRUE(client->request("GET", upstream.url() + "/x", {}, ""));
  EXPECT_EQ(client->idle_count(), 1u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (client->idle_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(client->idle_count(), 0u);
  // The expired connection is not reused, so this request opens a second one.
  ASSERT_TRUE(client->request("GET", upstream.url() + "/x", {}, ""));
  EXPECT_EQ(upstream.connections(), 2u);
}

// read_kept_alive_reply is driven straight from an in-memory stream through a BufferedReader, with
// no socket involved.
TEST(HttpClient, ReadsTwoKeptAliveRepliesFromOneStream) {
  struct Case {
    const char* name;
    std::string bytes;
    bool first_reusable;
    std::string second;  // body of the second reply, or the error of reading it
  };
  const Case cases[] = {
      {"two replies",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 201 OK\r\nContent-Length: 1\r\n\r\nb",
       false, "b"},
      {"chunked then length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb",
       false, "b"},
      {"reply then garbage", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nagarbage", false,
       "malformed status line"},
      {"reply alone", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", true,
       "malformed status line"},
      {"interim replies skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na",
       true, "malformed status line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource source(c.bytes);
    BufferedReader in(source, kReadBufferBytes);
    // Interim 1xx replies are skipped before the final one, so the last case's first read still
    // yields the body a.
    auto first = read_kept_alive_reply(in);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->reply.body, "a");
    // Bytes already buffered behind a reply make its connection unfit for reuse.
    EXPECT_EQ(first->reusable, c.first_reusable);
    // On an empty stream, or on bytes that are not a reply, the second read fails with 'malformed
    // status line'.
    auto second = read_kept_alive_reply(in);
    EXPECT_EQ(second ? second->reply.body : second.error(), c.second);
  }
}

}  // namespace
}  // namespace tesvo::http
