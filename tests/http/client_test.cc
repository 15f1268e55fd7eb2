// The HTTP client against an in-process loopback upstream.
#include "http/client.h"

#include <gtest/gtest.h>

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
      {"https://127.0.0.1/x", "only http:// URLs are supported"},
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

    const RecordedRequest got = upstream.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    HeaderList expected = {{"Host", "127.0.0.1"},
                           {"Connection", "close"},
                           {"Content-Length", std::to_string(c.body.size())}};
    expected.insert(expected.end(), c.headers.begin(), c.headers.end());
    EXPECT_EQ(got.headers, expected);
    EXPECT_EQ(got.body, c.body);
  }
}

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.set_script([raw = c.raw](const RecordedRequest&) {
      UpstreamReply reply;
      reply.raw = raw;
      return reply;
    });
    auto reply = http_request("GET", url, {}, "");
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
  std::uint16_t port = 0;
  {
    auto listener = listen_loopback(port);
    ASSERT_TRUE(listener) << listener.error();
  }  // closed: nothing listens there any more
  auto reply = http_request("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace tesvo::http
