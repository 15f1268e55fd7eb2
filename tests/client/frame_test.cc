#include "client/frame.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "core/net.h"

namespace tesvo::client {
namespace {

struct Pair {
  Connection client;
  Fd server;
};

Pair socket_pair(int type = SOCK_STREAM) {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
  // Nothing here may block for long if the code under test misbehaves.
  for (int fd : fds) (void)set_recv_timeout(fd, std::chrono::seconds(10));
  return {Connection(Fd(fds[0])), Fd(fds[1])};
}

// How a frame read over a byte string came out: the bodies in order, then "eof" for a clean end
// between frames or "error: <message>".
std::vector<std::string> read_all(const std::string& bytes, std::size_t piece,
                                  std::size_t capacity = kReadBufferBytes) {
  StringSource source(bytes, piece);
  BufferedReader in(source, capacity);
  std::vector<std::string> out;
  for (;;) {
    auto frame = read_frame_or_eof(in);
    if (!frame) {
      out.push_back("error: " + frame.error());
      return out;
    }
    if (!*frame) {
      out.push_back("eof");
      return out;
    }
    out.push_back(std::move(**frame));
  }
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
    auto r = client::exchange(p.client, c.command);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(drain(p.server.get()), c.expected);
  }
}

TEST(Frame, PrefixAndBodyGoOutAsTwoWrites) {
  // A record socket keeps write boundaries visible.
  Pair p = socket_pair(SOCK_SEQPACKET);
  ASSERT_TRUE(write_frame(p.client.fd(), "{}").has_value());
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
    auto r = client::exchange(p.client, {{"cmd", "ping"}});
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
  auto r = client::exchange(p.client, {{"cmd", "big"}});
  ASSERT_TRUE(writer.get().has_value());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(r->is_string());
  EXPECT_EQ(r->get_ref<const std::string&>().size(), kMaxReplyBytes - head.size() - tail.size());
}

TEST(Frame, OversizedReplyIsRefusedWithoutReadingTheBody) {
  Pair p = socket_pair();
  put(p.server.get(), std::string("\x01\0\0\x01", 4) + "{\"ok\":true,\"data\":");
  auto r = client::exchange(p.client, {{"cmd", "big"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WireErrorKind::ReplyFailed);
  EXPECT_EQ(r.error().message, "message too large");
  // What arrived stays untaken, in the reader or still in the socket.
  EXPECT_EQ(std::string(p.client.reader().buffered()) + drain(p.client.fd()),
            "{\"ok\":true,\"data\":");
}

TEST(Frame, WriteToAClosedPeerIsSendFailed) {
  Pair p = socket_pair();
  p.server.reset();
  auto r = client::exchange(p.client, {{"cmd", "ping"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WireErrorKind::SendFailed);
  EXPECT_EQ(r.error().message, "Broken pipe (os error 32)");
}

TEST(Frame, SilentPeerEndsAtTheReceiveTimeout) {
  Pair p = socket_pair();
  ASSERT_TRUE(set_recv_timeout(p.client.fd(), std::chrono::milliseconds(50)).has_value());
  auto r = client::exchange(p.client, {{"cmd", "ping"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WireErrorKind::ReplyFailed);
  EXPECT_EQ(r.error().message, "Resource temporarily unavailable (os error 11)");
}

// Replies a peer sent ahead are not lost between exchanges: the connection's reader keeps them.
TEST(Frame, RepliesQueuedAheadAreReadInTurn) {
  Pair p = socket_pair();
  put(p.server.get(), encode_frame("{\"ok\":true,\"data\":1}") +
                          encode_frame("{\"ok\":false,\"error\":\"second\"}") +
                          encode_frame("{\"ok\":true,\"data\":3}"));
  auto first = client::exchange(p.client, {{"cmd", "a"}});
  auto second = client::exchange(p.client, {{"cmd", "b"}});
  auto third = client::exchange(p.client, {{"cmd", "c"}});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(dump_json(*first), "1");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "second");
  ASSERT_TRUE(third.has_value()) << third.error().message;
  EXPECT_EQ(dump_json(*third), "3");
}

// Frames of every size class (empty, binary, larger than the reader's buffer, larger than one
// body reservation step) come out the same whether the bytes arrive at once, one by one or in
// odd pieces, and through a reader buffer smaller than the length prefix. The largest body goes
// only through the coarser splits, to keep the byte-at-a-time cases quick.
TEST(FrameReader, SameFramesHoweverTheBytesAreSplit) {
  const auto bodies = [](std::size_t large_size) {
    std::string large(large_size, 'x');
    for (std::size_t i = 0; i < large.size(); i += 4099) large[i] = static_cast<char>(i % 251);
    return std::vector<std::string>{"", "{\"ok\":true}", std::string("\0\x01\xff{\n", 5), large,
                                    "z"};
  };
  constexpr std::size_t kPastReader = kReadBufferBytes + 1000;
  constexpr std::size_t kPastStep = (1u << 20) + 300 * 1024;
  struct Case {
    std::size_t piece;
    std::size_t capacity;
    std::size_t large_size;
  } cases[] = {{SIZE_MAX, kReadBufferBytes, kPastStep},
               {65537, 8192, kPastStep},
               {1, kReadBufferBytes, kPastReader},
               {3, kReadBufferBytes, kPastReader},
               {4, 8192, kPastReader},
               {5, 3, kPastReader},
               {SIZE_MAX, 1, kPastReader}};
  for (const Case& c : cases) {
    SCOPED_TRACE("piece " + std::to_string(c.piece) + ", capacity " + std::to_string(c.capacity));
    std::vector<std::string> expected = bodies(c.large_size);
    std::string stream;
    for (const std::string& b : expected) stream += encode_frame(b);
    expected.push_back("eof");
    EXPECT_EQ(read_all(stream, c.piece, c.capacity), expected);
  }
}

// The stream ending at every byte of two frames: a clean end only where a frame ends, otherwise
// a short read; a frame is handed on only when all of it arrived.
TEST(FrameReader, EndOfStreamAtEveryPoint) {
  const std::string one = encode_frame("abc");
  const std::string two = encode_frame("{\"k\":[1,2]}");
  const std::string stream = one + two;
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::vector<std::string> expected;
    if (cut >= one.size()) expected.push_back("abc");
    if (cut == stream.size()) expected.push_back("{\"k\":[1,2]}");
    const bool at_boundary = cut == 0 || cut == one.size() || cut == stream.size();
    expected.push_back(at_boundary ? "eof" : "error: failed to fill whole buffer");
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, SIZE_MAX}) {
      EXPECT_EQ(read_all(stream.substr(0, cut), piece), expected) << "piece " << piece;
    }
  }
  // Without the clean-end allowance, an end before the first byte is a short read too.
  StringSource empty("");
  BufferedReader in(empty);
  auto r = read_frame(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "failed to fill whole buffer");
}

// The length limit is inclusive and is checked before any body byte is taken, so an oversized
// announcement costs no memory and leaves the following bytes where they were.
TEST(FrameReader, LengthLimit) {
  const std::string kRefused = "error: message too large";
  const std::string kShort = "error: failed to fill whole buffer";
  const std::string rest = "12345678";
  struct Case {
    std::string prefix;
    std::uint32_t max_body;
    std::string outcome;  // the body, or the error
  } cases[] = {
      {std::string("\x08\0\0\0", 4), 8, rest},
      {std::string("\x09\0\0\0", 4), 8, kRefused},
      {std::string("\0\0\0\x01", 4), kMaxReplyBytes, kShort},  // accepted, then the stream ends
      {std::string("\x01\0\0\x01", 4), kMaxReplyBytes, kRefused},
      {std::string("\xff\xff\xff\xff", 4), kMaxReplyBytes, kRefused},
      {std::string("\xff\xff\xff\xff", 4), UINT32_MAX, kShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome + " at limit " + std::to_string(c.max_body));
    for (std::size_t piece : {std::size_t{1}, SIZE_MAX}) {
      StringSource source(c.prefix + rest, piece);
      BufferedReader in(source);
      auto r = read_frame(in, c.max_body);
      EXPECT_EQ(r ? *r : "error: " + r.error(), c.outcome) << "piece " << piece;
      if (c.outcome != kRefused) continue;
      std::string left;
      ASSERT_TRUE(in.read_to_end(left, 64).has_value());
      EXPECT_EQ(left, rest);
    }
  }
}

}  // namespace
}  // namespace tesvo::client
