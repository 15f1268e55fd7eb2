// The built server driven the way an MCP host drives it: spawned with a controlled environment,
// spoken to over pipes, every wait bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_wire_server.h"
#include "tests/support/process.h"

namespace tesvo::testing {
namespace {

// TESVO_MCP_BINARY comes from the build as a macro, so every test here spawns the same built
// executable.
const std::string kBinary = TESVO_MCP_BINARY;
// Ten seconds bounds every write, read and wait, so a server that hangs fails the test instead of
// stalling the whole run.
constexpr milliseconds kWait(10000);

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Reply keys come out sorted ("id" before "jsonrpc") whatever order the request used. Every
// comparison in this file is byte-exact, so it depends on that order.
constexpr const char* kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// This is the stderr line for an empty environment: the default address, no credentials and
// read-only tools.
constexpr const char* kStdioLine =
    "tesvo-mcp 0.43.0: Tesvo at 127.0.0.1:4444 (no auth), read-only tools\n";

// Typed out by hand, with the em dashes and the ellipsis as literal characters.
constexpr std::string_view kHelp = R"(tesvo-mcp — MCP (Model Context Protocol) server for Tesvo

An MCP host (Claude Code, Claude Desktop, Cursor, …) launches this and speaks
JSON-RPC over stdin/stdout. Running it by hand does nothing visible: it waits
for a host to talk to it.

  claude mcp add tesvo -e TESVO_ADDR=127.0.0.1:4444 -- tesvo-mcp

Environment:
  TESVO_ADDR         server to connect to (default 127.0.0.1:4444)
  TESVO_USER         SCRAM username — a Read-role account keeps it read-only
  TESVO_PASSWORD     SCRAM password
  TESVO_MCP_DB       pin every call to one database
  TESVO_MCP_WRITES   1 to offer the write tools (off by default)

Options:
  -V, --version      print the version and exit
  -h, --help         print this help and exit
)";

// The result is n copies of s back to back, so repeat("[", 3) gives "[[[". It is used to build
// nesting exactly at and past the parser's depth limit.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Only the first argument decides the outcome. "-h --bogus" still prints help and "-V extra" still
// prints the version, but "extra -V" is refused with exit code 2. The refusal quotes the argument
// with tabs and quotes escaped.
TEST(StdioE2E, CommandLine) {
  const std::string version = "tesvo-mcp 0.43.0\n";
  // Each case holds the arguments, the exit code expected, and the exact stdout and stderr
  // expected.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, std::string(kHelp), ""},
      {{"-h", "--bogus"}, 0, std::string(kHelp), ""},
      {{"-V"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"-V", "extra"}, 0, version, ""},
      {{"extra", "-V"}, 2, "", "tesvo-mcp: unknown argument \"extra\" (try --help)\n"},
      {{"--Version"}, 2, "", "tesvo-mcp: unknown argument \"--Version\" (try --help)\n"},
      {{"-v"}, 2, "", "tesvo-mcp: unknown argument \"-v\" (try --help)\n"},
      {{"--port"}, 2, "", "tesvo-mcp: unknown argument \"--port\" (try --help)\n"},
      {{"a\tb\"c"}, 2, "", "tesvo-mcp: unknown argument \"a\\tb\\\"c\" (try --help)\n"},
  };
  // The environment would choose HTTP mode, but arguments are dealt with before it is read.
  const std::vector<std::string> env = {"TESVO_MCP_HTTP_PORT=x", "TESVO_MCP_WRITES=1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // A ping is offered on stdin. If the server fell through to the stdio loop, a pong would
    // appear in out, so an out equal to the help, the version or nothing shows the process exited
    // before reading input.
    const RunResult r = run_program(kBinary, c.args, env, kPing + std::string("\n"), kWait);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // This pins the byte length of the help text. Replacing the multi-byte em dashes or ellipsis
  // with ASCII look-alikes would change it, even though the text would look the same.
  EXPECT_EQ(kHelp.size(), 728u);
}

// Each case expects one startup line on stderr. Empty values count as unset: TESVO_MCP_HTTP_PORT=
// stays in stdio mode and TESVO_USER= means no auth. TESVO_USER alone is enough for SCRAM, while
// TESVO_PASSWORD alone is not. "Yes" turns writes on but " true" with a leading space does not.
// Values that are not UTF-8 fall back to the defaults.
TEST(StdioE2E, StartupLines) {
  struct Case {
    std::vector<std::string> env;
    std::string line;
  } cases[] = {
      {{}, kStdioLine},
      {{"TESVO_USER=ann"}, "tesvo-mcp 0.43.0: Tesvo at 127.0.0.1:4444 (SCRAM), read-only tools\n"},
      {{"TESVO_PASSWORD=pw", "TESVO_MCP_HTTP_PORT="}, kStdioLine},
      {{"TESVO_ADDR=db:1", "TESVO_MCP_DB=shop", "TESVO_MCP_WRITES=Yes"},
       "tesvo-mcp 0.43.0: Tesvo at db:1 (no auth), pinned to db 'shop', WRITE TOOLS ENABLED\n"},
      {{"TESVO_MCP_WRITES= true", "TESVO_MCP_DB=", "TESVO_USER="}, kStdioLine},
      {{"TESVO_ADDR=\xFF", "TESVO_MCP_HTTP_PORT=\xFF"}, kStdioLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // With empty stdin the loop meets end of input at once. Exit code 0 and an empty stdout show
    // that stdio mode ended cleanly without sending anything.
    const RunResult r = run_program(kBinary, {}, c.env, "", kWait);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }
}

// Only addresses that cannot be bound, so the server never really starts listening here.
TEST(StdioE2E, HttpStartFailure) {
  // Port "x" and port 99999 cannot be bound. The first line still describes the configuration:
  // TESVO_ADDR is not shown in HTTP mode, an empty TESVO_MCP_UPSTREAM leaves the REST address
  // blank, and TESVO_MCP_DB turns into a fixed project.
  struct Case {
    std::vector<std::string> env;
    std::string first_line;
    std::string bind;
  } cases[] = {
      {{"TESVO_MCP_HTTP_PORT=x", "TESVO_ADDR=not-shown:1"},
       "tesvo-mcp: HTTP transport on 0.0.0.0:x \u2192 REST http://127.0.0.1:8080, project from "
       "/mcp/<ref>, read-only tools\n",
       "0.0.0.0:x"},
      {{"TESVO_MCP_HTTP_PORT=127.0.0.1:99999", "TESVO_MCP_UPSTREAM=", "TESVO_MCP_DB=p",
        "TESVO_MCP_WRITES=on", "TESVO_MCP_POOL=2"},
       "tesvo-mcp: HTTP transport on 127.0.0.1:99999 \u2192 REST , fixed to project 'p', WRITE "
       "TOOLS ENABLED\n",
       "127.0.0.1:99999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    const RunResult r = run_program(kBinary, {}, c.env, "", kWait);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.exited);
    // Exit code 1 marks a failure to serve. It is kept apart from 0 for a normal end and 2 for a
    // bad argument.
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    // This is an ASSERT rather than an EXPECT because the substr on the next line assumes the
    // first line is really there.
    ASSERT_EQ(r.err.substr(0, c.first_line.size()), c.first_line);
    const std::string failure = r.err.substr(c.first_line.size());
    // The reason text after the prefix comes from the operating system and varies. Only its frame
    // is checked: the prefix, at least one character of reason, and a single line feed at the very
    // end.
    const std::string prefix = "tesvo-mcp: cannot serve on " + c.bind + ": ";
    EXPECT_EQ(failure.substr(0, prefix.size()), prefix);
    EXPECT_GT(failure.size(), prefix.size() + 1);
    EXPECT_EQ(failure.back(), '\n');
    EXPECT_EQ(failure.find('\n'), failure.size() - 1);
  }
}

// One stdin stream mixes the edge cases and the output is compared whole. Blank lines,
// whitespace-only lines, the empty batch and the notification inside the batch produce nothing.
// The 7 in the batch becomes an invalid request with a null id. Depth 127 parses as a batch
// holding one 126-deep array, which is itself an invalid request. Depth 128 is a parse error at
// column 128.
TEST(StdioE2E, Conversation) {
  const std::string pong = std::string(kPong) + "\n";
  const std::string invalid_null =
      R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":null,"jsonrpc":"2.0"})";
  // 2 << 20 is 2,097,152 bytes, so the params string makes one line of over 2 MiB.
  const std::string big(2 << 20, 'y');
  const std::string input = std::string(kPing) + "\r\n" +  // CR LF
                            " \t\n\xE3\x80\x80\n\n" +      // white space only
                            "[]\n" +                       // empty batch
                            R"([{"id":2,"method":"ping"},{"method":"ping"},7])"
                            "\n" +  // batch
                            repeat("[", 127) +
                            repeat("]", 127) + "\n" +                     // deepest accepted
                            repeat("[", 128) + repeat("]", 128) + "\n" +  // one too deep
                            R"({"id":"big","method":"ping","params":")" + big +
                            "\"}\n" +  // long line
                            R"({"id":9,"method":"initialize"})"
                            "\n" +
                            kPing;  // no final line feed
  const std::string want =
      pong + R"([{"id":2,"jsonrpc":"2.0","result":{}},)" + invalid_null + "]\n" + "[" +
      invalid_null + "]\n" +
      R"({"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 column 128"},"id":null,"jsonrpc":"2.0"})"
      "\n" +
      R"({"id":"big","jsonrpc":"2.0","result":{}})"
      "\n" +
      R"({"id":9,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tesvo-mcp","version":"0.43.0"}}})"
      "\n" +
      pong;
  // No environment is passed. ping and initialize never reach a database, so no address is needed.
  const RunResult r = run_program(kBinary, {}, {}, input, kWait);
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(r.status.exited);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, want);
  // Errors in requests are reported to the host only. stderr holds nothing but the startup line.
  EXPECT_EQ(r.err, kStdioLine);
}

// Each reply reaches the host while its input is still open: replies are not held back.
TEST(StdioE2E, RepliesArriveAtOnce) {
  Expected<ChildProcess> child = ChildProcess::spawn(kBinary, {}, {});
  ASSERT_TRUE(child) << child.error();
  // Each pong must be readable before the next ping is sent. If output were buffered until exit,
  // read_line would time out here.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(child->write_input(std::string(kPing) + "\n", kWait));
    EXPECT_EQ(child->read_line(kWait), std::string(kPong) + "\n");
  }
  // Closing stdin is what ends the loop. The remaining output is drained before waiting for the
  // exit.
  child->close_input();
  ASSERT_TRUE(child->read_to_end(kWait));
  const std::optional<ExitStatus> status = child->wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
}

// With input still open, the server must end on its own: on bytes that are not UTF-8, and when
// the host stops reading its output.
TEST(StdioE2E, EndsOnItsOwn) {
  // With close_output set, the test closes its read end of the server's stdout before writing
  // anything.
  struct Case {
    const char* what;
    std::string input;
    bool close_output;
  } cases[] = {
      {"not UTF-8", "\xFF\xFE\n" + std::string(kPing) + "\n", false},
      {"not UTF-8 after a good line", std::string(kPing) + "\n\xC3\x28\n" + kPing + "\n", false},
      {"output closed", std::string(kPing) + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Expected<ChildProcess> child = ChildProcess::spawn(kBinary, {}, {});
    ASSERT_TRUE(child) << child.error();
    if (c.close_output) child->close_output();
    (void)child->write_input(c.input, kWait);
    const std::optional<ExitStatus> status = child->wait(kWait);
    ASSERT_TRUE(status) << "still running with input open";
    // A normal exit with code 0 is required, not death by a signal, which a write to a pipe with
    // no reader causes by default.
    EXPECT_TRUE(status->exited) << "signal " << status->signal;
    EXPECT_EQ(status->code, 0);
    ASSERT_TRUE(child->read_to_end(kWait));
    if (!c.close_output) {
      // rfind(kPing, 0) == 0 is a starts-with test. Only a ping that comes before the bad bytes
      // gets a pong; nothing after them is answered.
      const std::string before = c.input.rfind(kPing, 0) == 0 ? std::string(kPong) + "\n" : "";
      EXPECT_EQ(child->output(), before);
    }
    // Input that is not UTF-8 ends the server quietly: stderr holds only the startup line.
    EXPECT_EQ(child->errors(), kStdioLine);
  }
}

// Tool calls go over the wire to TESVO_ADDR, authenticated when both credentials are set; the
// first connection is opened by the first tool call, not at start, and is then reused.
TEST(StdioE2E, ToolCallsOverTheWire) {
  // The fake accepts only ann/secret. Its queued replies are handed out in order, one per command
  // it receives.
  FakeWireServer server(FakeScram("ann", "secret"));
  server.push(FakeReply::ok(Json::array({"shop", "logs"})));
  server.push(FakeReply::error("no such collection: c"));
  Expected<ChildProcess> child = ChildProcess::spawn(
      kBinary, {}, {"TESVO_ADDR=" + server.address(), "TESVO_USER=ann", "TESVO_PASSWORD=secret"});
  ASSERT_TRUE(child) << child.error();

  ASSERT_TRUE(child->write_input(R"({"id":1,"method":"initialize"})"
                                 "\n",
                                 kWait));
  ASSERT_TRUE(child->read_line(kWait));
  // initialize is answered without any connection being made. The connection is opened lazily by
  // the first tool call.
  EXPECT_EQ(server.accepted(), 0u);

  const struct {
    std::string request;
    std::string reply;
  } exchanges[] = {
      {R"({"id":2,"method":"tools/call","params":{"name":"list_databases"}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"[\"shop\",\"logs\"]","type":"text"}],"isError":false}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"count","arguments":{"collection":"c"}}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"no such collection: c","type":"text"}],"isError":true}})"},
  };
  // Each exchange must come back whole before the next request is written, so the replies pair
  // with the queued answers in order.
  for (const auto& x : exchanges) {
    SCOPED_TRACE(x.request);
    ASSERT_TRUE(child->write_input(x.request + "\n", kWait));
    EXPECT_EQ(child->read_line(kWait), x.reply + "\n");
  }
  // Both calls went over a single accepted connection, so it was reused rather than reopened.
  EXPECT_EQ(server.accepted(), 1u);
  const std::vector<Received> frames = server.received();
  ASSERT_FALSE(frames.empty());
  // Only the last frame is compared; it belongs to the count call. An absent query is sent as {}.
  EXPECT_EQ(frames.back().body, R"({"cmd":"count","collection":"c","query":{}})");

  child->close_input();
  ASSERT_TRUE(child->read_to_end(kWait));
  const std::optional<ExitStatus> status = child->wait(kWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // The startup line names the fake's address and reports SCRAM because both credentials were set.
  EXPECT_EQ(child->errors(),
            "tesvo-mcp 0.43.0: Tesvo at " + server.address() + " (SCRAM), read-only tools\n");
}

}  // namespace
}  // namespace tesvo::testing
