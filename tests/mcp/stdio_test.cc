/*
 * Tests for run_stdio_loop, run in-process rather than as a child. A ByteSource supplies the
 * input, either whole or a few bytes per read. Replies go to a file descriptor: a memory file, or
 * a socket whose peer is closed. A backend that fails every command stands in for the database.
 * run_loop collects everything written for byte-exact comparison, and EndlessPings counts reads so
 * tests can see exactly where the loop stops when output or input fails.
 */
#include "mcp/stdio.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

// Every command fails, so only requests that never reach the database, such as ping, can succeed
// here.
class FailingBackend final : public Backend {
 public:
  Expected<Json> run_command(const DbCommand&) override { return fail("no database here"); }
};

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Runs the loop over `input`, served `piece` bytes per read, into a memory file (no pipe
// capacity to worry about) and returns everything written.
std::string run_loop(const std::string& input, std::size_t piece = SIZE_MAX) {
  // Each call builds a fresh backend, configuration and context, so cases share no state.
  FailingBackend backend;
  const ServerConfig settings = testing::settings_from({});
  const RequestContext context{settings, backend};
  StringSource source(input, piece);
  // A memory file accepts any amount of output, while a pipe would block once the unread replies
  // filled it.
  Fd out(::memfd_create("stdio-test", MFD_CLOEXEC));
  EXPECT_TRUE(out.valid());
  run_stdio_loop(context, source, out.get());
  std::string written;
  char buf[65536];
  ::lseek(out.get(), 0, SEEK_SET);
  // Reading continues until read returns 0 at end of file or -1 on an error.
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) {
    written.append(buf, static_cast<std::size_t>(n));
  }
  return written;
}

// Tests rely on these rules. Only one CR before LF is stripped. Notifications get no reply. Parse
// errors carry a null id and the loop goes on. Bytes that are not UTF-8 end the loop silently,
// even inside a string, but earlier replies are kept. Columns count bytes: in
// {"id":1,"method":"ping"} x the value fills columns 1–24 and the x sits at 26. kPing is 40 bytes,
// so U+3000 after it is reported at 41.
TEST(StdioLoop, LinesAndReplies) {
  const std::string ping = kPing;
  const std::string pong = std::string(kPong) + "\n";
  const std::string invalid_null =
      R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    const char* what;
    std::string input;
    std::string output;
  } cases[] = {
      {"nothing", "", ""},
      {"one line", ping + "\n", pong},
      {"CR LF", ping + "\r\n", pong},
      {"last line without a line feed", ping + "\n" + ping, pong + pong},
      {"blank lines", "\n\r\n \t\n" + ping + "\n\n", pong},
      {"Unicode white space only", "\xE3\x80\x80\n\xC2\xA0\xE2\x80\xA8\xC2\x85\r\n\x0B\x0C\n", ""},
      {"notification",
       R"({"jsonrpc":"2.0","method":"ping"})"
       "\n",
       ""},
      {"trailing text",
       R"({"id":1,"method":"ping"} x)"
       "\n",
       R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 26"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"cut short", "{\"id\":2\n",
       R"({"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 7"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"a parse error does not stop the loop", "{\n" + ping + "\n",
       R"({"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"
       "\n" +
           pong},
      {"JSON white space around the value", " \t" + ping + " \r\n", pong},
      {"a second CR stays and is JSON white space", ping + "\r\r\n", pong},
      {"a CR inside the line is kept",
       R"({"id":1,)"
       "\r"
       R"("method":"ping"})"
       "\n",
       pong},
      {"U+3000 after the value is not JSON white space", ping + "\xE3\x80\x80\n",
       R"({"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 41"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"empty batch", "[]\n", ""},
      {"batch of notifications",
       R"([{"jsonrpc":"2.0","method":"ping"},{"method":"x"}])"
       "\n",
       ""},
      {"batch with one answer",
       "[" + ping +
           R"(,{"jsonrpc":"2.0","method":"ping"}])"
           "\n",
       "[" + std::string(kPong) + "]\n"},
      {"batch keeps order and is not flattened",
       R"([{"id":2,"method":"ping"},5,[],{"id":3,"method":"ping"}])"
       "\n",
       R"([{"id":2,"jsonrpc":"2.0","result":{}},)" + invalid_null + "," + invalid_null +
           R"(,{"id":3,"jsonrpc":"2.0","result":{}}])"
           "\n"},
      {"127 nested arrays", repeat("[", 127) + repeat("]", 127) + "\n", "[" + invalid_null + "]\n"},
      {"128 nested arrays", repeat("[", 128) + repeat("]", 128) + "\n",
       R"({"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 column 128"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"huge exponent",
       R"({"id":1e400,"method":"ping"})"
       "\n",
       R"({"error":{"code":-32700,"message":"parse error: number out of range at line 1 column 7"},"id":null,"jsonrpc":"2.0"})"
       "\n"},
      {"not UTF-8 stops the loop", "\xFF\xFE\n" + ping + "\n", ""},
      {"not UTF-8 after a good line", ping + "\n\xC3\n" + ping + "\n", pong},
      {"not UTF-8 inside a string",
       R"({"id":1,"method":"p)"
       "\xC0\xAF"
       R"(ing"})"
       "\n" +
           ping + "\n",
       ""},
      {"not UTF-8 in a last line without a line feed", ping + "\n\xED\xA0\x80", pong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_loop(c.input), c.output);
    // The same bytes arriving a few at a time give the same answers.
    EXPECT_EQ(run_loop(c.input, 3), c.output);
  }
}

// A line far longer than the read buffer is collected whole.
TEST(StdioLoop, LongLine) {
  // 3 << 20 is 3,145,728 bytes. Served 100,000 bytes per read, the line spans more than thirty
  // reads before its line feed arrives.
  const std::string big(3 << 20, 'x');
  const std::string input =
      R"({"id":"long","method":"ping","params":{"pad":")" + big + "\"}}\r\n" + kPing + "\n";
  EXPECT_EQ(run_loop(input, 100000),
            std::string(R"({"id":"long","jsonrpc":"2.0","result":{}})") + "\n" + kPong + "\n");
}

// Serves the same line again and again, counting reads, so a loop that fails to stop shows up
// as reads past the point where it should have stopped.
class EndlessPings final : public ByteSource {
 public:
  // The default SIZE_MAX means reads never fail.
  explicit EndlessPings(std::size_t fail_after = SIZE_MAX) : fail_after_(fail_after) {}
  Expected<std::size_t> read(char* buf, std::size_t n) override {
    // After 1000 reads the source reports end of input. A loop that ignores its errors therefore
    // still ends, and the count shows how far it ran.
    if (++reads > 1000) return std::size_t{0};
    // Reads are numbered from 1. With fail_after 2, reads 1 and 2 each serve a ping and read 3
    // fails.
    if (reads > fail_after_) return fail("Input/output error (os error 5)");
    const std::string line = std::string(kPing) + "\n";
    // The source hands out whole lines only, so the buffer it is given must hold at least one.
    if (n < line.size()) return fail("buffer too small for the test source");
    line.copy(buf, line.size());
    return line.size();
  }
  std::size_t reads = 0;

 private:
  std::size_t fail_after_;
};

// Closing the peer makes every write to ours fail. The loop must stop at the first failed reply
// instead of reading on.
TEST(StdioLoop, StopsWhenOutputFails) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd ours(pair[0]);
  Fd theirs(pair[1]);
  theirs.reset();  // the host has gone
  FailingBackend backend;
  const ServerConfig settings = testing::settings_from({});
  const RequestContext context{settings, backend};
  EndlessPings source;
  run_stdio_loop(context, source, ours.get());
  // One read means the first ping's reply failed to write and the loop asked for no more input.
  EXPECT_EQ(source.reads, 1u);
}

TEST(StdioLoop, StopsWhenInputFails) {
  FailingBackend backend;
  const ServerConfig settings = testing::settings_from({});
  const RequestContext context{settings, backend};
  EndlessPings source(2);
  Fd out(::memfd_create("stdio-test", MFD_CLOEXEC));
  ASSERT_TRUE(out.valid());
  run_stdio_loop(context, source, out.get());
  // Three reads are two served pings plus the failed one; a fourth would mean the loop ignored the
  // error.
  EXPECT_EQ(source.reads, 3u);
  // The file offset equals two pong lines of kPong plus a line feed each. So both replies were
  // written, and the read failure added nothing to the output.
  EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR),
            static_cast<off_t>(2 * (std::string(kPong).size() + 1)));
}

}  // namespace
}  // namespace tesvo::mcp
