#include "client/frame.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/fd.h"
#include "core/net.h"

namespace tesvo::client {
namespace {

struct Pair {
  Fd client;
  Fd server;
};

Pair socket_pair(int type = SOCK_STREAM) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
  // Nothing here may block for long if the code under test misbehaves.
  for (int fd : fds) (void)set_recv_timeout(fd, std::chrono::seconds(10));
  return {Fd(fds[0]), Fd(fds[1])};
}

// Everything the peer has written so far, without waiting.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void put(int fd, std::string_view bytes) { ASSERT_TRUE(write_all(fd, bytes).has_value()); }

std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(Frame, RequestBytesArePrefixAndSortedCompactBody) {
  Json ordered = Json::object();
  ordered["query"] = {{"name", "Zoë\t"}, {"age", {{"$gt", 3}}}};
  ordered["collection"] = "users";
  ordered["cmd"] = "find";
  struct Case {
    Json command;
    std::string expected;
  } cases[] = {
      {{{"cmd", "list_databases"}}, std::string("\x18\0\0\0", 4) + "{\"cmd\":\"list_databases\"}"},
      {{{"cmd", "x"}, {"pad", std::string(280, 'a')}},
       std::string("\x2c\x01\0\0", 4) + "{\"cmd\":\"x\",\"pad\":\"" + std::string(280, 'a') +
           "\"}"},
      // Ascending byte order: "cmd" sorts before "collection".
      {ordered, std::string("\x4d\0\0\0", 4) +
                    "{\"cmd\":\"find\",\"collection\":\"users\",\"query\":{\"age\":{\"$gt\":3},"
                    "\"name\":\"Zoë\\t\"}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Pair p = socket_pair();
    put(p.server.get(), encode_frame("{\"ok\":true}"));
    auto r = client::exchange(p.client.get(), c.command);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(drain(p.server.get()), c.expected);
  }
}

TEST(Frame, PrefixAndBodyGoOutAsTwoWrites) {
  // A record socket keeps write boundaries visible.
  Pair p = socket_pair(SOCK_SEQPACKET);
  ASSERT_TRUE(write_frame(p.client.get(), "{}").has_value());
  char buf[64];
  EXPECT_EQ(::recv(p.server.get(), buf, sizeof buf, MSG_DONTWAIT), 4);
  EXPECT_EQ(std::string(buf, 4), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(::recv(p.server.get(), buf, sizeof buf, MSG_DONTWAIT), 2);
}

TEST(Frame, ReplyOutcomes) {
  enum Outcome { kValue, kServerError, kReplyFailed };
  struct Case {
    std::string name;
    std::string reply;  // raw bytes from the peer, which then hangs up
    Outcome outcome;
    std::string expected;  // compact JSON of the value, or the message
  } cases[] = {
      {"ok without data", encode_frame("{\"ok\":true}"), kValue, "null"},
      {"ok with data", encode_frame("{\"ok\":true,\"data\":[1,2]}"), kValue, "[1,2]"},
      {"ok wins over error", encode_frame("{\"error\":\"x\",\"ok\":true,\"data\":3}"), kValue, "3"},
      {"trailing newline", encode_frame("{\"ok\":true,\"data\":1}\n"), kValue, "1"},
      {"server message", encode_frame("{\"ok\":false,\"error\":\"no such collection\"}"),
       kServerError, "no such collection"},
      {"empty message", encode_frame("{\"ok\":false,\"error\":\"\"}"), kServerError, ""},
      {"ok not literal true", encode_frame("{\"ok\":1,\"error\":\"e\"}"), kServerError, "e"},
      {"ok false", encode_frame("{\"ok\":false}"), kServerError, "unknown wire error"},
      {"ok number", encode_frame("{\"ok\":1}"), kServerError, "unknown wire error"},
      {"ok text", encode_frame("{\"ok\":\"true\",\"data\":5}"), kServerError, "unknown wire error"},
      {"not an object", encode_frame("[1,2]"), kServerError, "unknown wire error"},
      {"error not text", encode_frame("{\"ok\":false,\"error\":42}"), kServerError,
       "unknown wire error"},
      {"empty body", encode_frame(""), kReplyFailed,
       "EOF while parsing a value at line 1 column 0"},
      {"stray letter", encode_frame("{\"ok\":true}x"), kReplyFailed,
       "trailing characters at line 1 column 12"},
      {"garbage", encode_frame("\xff\xfe"), kReplyFailed, "expected value at line 1 column 1"},
      {"127 levels", encode_frame("{\"ok\":true,\"data\":" + nested_arrays(126) + "}"), kValue, ""},
      {"128 levels", encode_frame("{\"ok\":true,\"data\":" + nested_arrays(127) + "}"),
       kReplyFailed, "recursion limit exceeded at line 1 column 145"},
      {"hang-up before reply", "", kReplyFailed, "failed to fill whole buffer"},
      {"hang-up inside prefix", std::string("\x10\0", 2), kReplyFailed,
       "failed to fill whole buffer"},
      {"hang-up inside body", std::string("\x10\0\0\0{\"ok\":", 10), kReplyFailed,
       "failed to fill whole buffer"},
      {"over the limit", std::string("\x01\0\0\x01", 4), kReplyFailed, "message too large"},
      {"largest length", std::string("\xff\xff\xff\xff", 4), kReplyFailed, "message too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = socket_pair();
    put(p.server.get(), c.reply);
    ::shutdown(p.server.get(), SHUT_WR);
    auto r = client::exchange(p.client.get(), {{"cmd", "ping"}});
    if (c.outcome == kValue) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      if (!c.expected.empty()) {
        EXPECT_EQ(dump_json(*r), c.expected);
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << dump_json(*r);
    EXPECT_EQ(r.error().kind,
              c.outcome == kServerError ? WireErrorKind::ServerError : WireErrorKind::ReplyFailed);
    EXPECT_EQ(r.error().message, c.expected);
  }
}

TEST(Frame, ReplyOfExactlyTheLimitIsRead) {
  Pair p = socket_pair();
  const std::string head = "{\"ok\":true,\"data\":\"";
  const std::string tail = "\"}";
  const std::string body =
      head + std::string(kMaxReplyBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), 16777216u);
  auto writer =
      std::async(std::launch::async, [&] { return write_all(p.server.get(), encode_frame(body)); });
  auto r = client::exchange(p.client.get(), {{"cmd", "big"}});
  ASSERT_TRUE(writer.get().has_value());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->is_string());
  EXPECT_EQ(r->get_ref<const std::string&>().size(), kMaxReplyBytes - head.size() - tail.size());
}

TEST(Frame, OversizedReplyIsRefusedWithoutReadingTheBody) {
  Pair p = socket_pair();
  put(p.server.get(), std::string("\x01\0\0\x01", 4) + "{\"ok\":true,\"data\":");
  auto r = client::exchange(p.client.get(), {{"cmd", "big"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WireErrorKind::ReplyFailed);
  EXPECT_EQ(r.error().message, "message too large");
  EXPECT_EQ(drain(p.client.get()), "{\"ok\":true,\"data\":");
}

TEST(Frame, WriteToAClosedPeerIsSendFailed) {
  Pair p = socket_pair();
  p.server.reset();
  auto r = client::exchange(p.client.get(), {{"cmd", "ping"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WireErrorKind::SendFailed);
  EXPECT_EQ(r.error().message, "Broken pipe (os error 32)");
}

TEST(Frame, SilentPeerEndsAtTheReceiveTimeout) {
  Pair p = socket_pair();
  ASSERT_TRUE(set_recv_timeout(p.client.get(), std::chrono::milliseconds(50)).has_value());
  auto r = client::exchange(p.client.get(), {{"cmd", "ping"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WireErrorKind::ReplyFailed);
  EXPECT_EQ(r.error().message, "Resource temporarily unavailable (os error 11)");
}

TEST(Frame, ReadFrameOrEofTellsACleanEndFromATruncatedFrame) {
  struct Case {
    std::string bytes;
    bool ok;
    std::optional<std::string> body;
    std::string error;
  } cases[] = {
      {"", true, std::nullopt, ""},
      {encode_frame("abc"), true, "abc", ""},
      {encode_frame(""), true, "", ""},
      {std::string("\x03", 1), false, std::nullopt, "failed to fill whole buffer"},
      {std::string("\x03\0\0\0ab", 6), false, std::nullopt, "failed to fill whole buffer"},
      {std::string("\x09\0\0\0", 4), false, std::nullopt, "message too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    Pair p = socket_pair();
    put(p.server.get(), c.bytes);
    p.server.reset();
    auto r = read_frame_or_eof(p.client.get(), 8);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.body);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace tesvo::client
