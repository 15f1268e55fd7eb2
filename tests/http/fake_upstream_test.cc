// The fake upstream that REST and client tests run against: what it records and what it sends.
#include "tests/support/fake_upstream.h"

#include <gtest/gtest.h>

#include "tests/support/http_peer.h"

namespace tesvo::testing {
namespace {

TEST(FakeUpstream, RecordsRequestsAndAnswersFromScript) {
  // The script sees each recorded request and picks the reply: 404 only for target /missing,
  // otherwise 200, with the request body echoed into a JSON object, so both cases expect the same
  // reply body.
  FakeUpstream upstream([](const RecordedRequest& r) {
    return json_reply(r.target == "/missing" ? 404 : 200, "{\"echo\":\"" + r.body + "\"}");
  });
  struct Case {
    std::string bytes;
    RecordedRequest expected;
    std::uint16_t status;
  };
  // The first case checks that header order and name case are kept, values lose surrounding spaces
  // ("  1 " becomes "1"), and the target keeps its query and percent escapes. The second checks
  // that a chunked body is joined to "abc" while its Transfer-Encoding header stays recorded.
  const Case cases[] = {
      {"POST /api/x?db=a%20b HTTP/1.1\r\nHost: h\r\nX-B: 2\r\nX-A:  1 \r\n"
       "Content-Length: 3\r\n\r\nabc",
       {"POST",
        "/api/x?db=a%20b",
        {{"Host", "h"}, {"X-B", "2"}, {"X-A", "1"}, {"Content-Length", "3"}},
        "abc"},
       200},
      {"PUT /missing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       {"PUT", "/missing", {{"Transfer-Encoding", "chunked"}}, "abc"},
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto client = RawClient::connect(upstream.port());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->send(c.bytes));
    auto reply = client->read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, "{\"echo\":\"abc\"}");
    ASSERT_TRUE(client->read_to_close());  // one request per connection
    // back() is the request just sent, since each case uses a new connection and the final count
    // shows one record per case.
    const RecordedRequest got = upstream.requests().back();
    EXPECT_EQ(got.method, c.expected.method);
    EXPECT_EQ(got.target, c.expected.target);
    EXPECT_EQ(got.headers, c.expected.headers);
    EXPECT_EQ(got.body, c.expected.body);
  }
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST(FakeUpstream, RawRepliesAreSentVerbatim) {
  FakeUpstream upstream([](const RecordedRequest&) {
    UpstreamReply reply;
    // A raw reply carries no Content-Length, so the client reads to close to get all of it.
    reply.raw = "HTTP/1.1 200 OK\r\n\r\nuntil close";
    return reply;
  });
  auto client = RawClient::connect(upstream.port());
  ASSERT_TRUE(client) << client.error();
  ASSERT_TRUE(client->send("GET / HTTP/1.1\r\n\r\n"));
  auto all = client->read_to_close();
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, "HTTP/1.1 200 OK\r\n\r\nuntil close");
}

}  // namespace
}  // namespace tesvo::testing
