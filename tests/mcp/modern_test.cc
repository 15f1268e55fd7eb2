/*
 * Tests the request era switched on by TESVO_MCP_PROTOCOL_2026, where a message whose params carry
 * the protocol-version and client-capabilities _meta keys is answered by the modern path. Messages
 * without those keys, or any message when the switch is off, get the handshake-era reply. Each
 * message is fed through handle_text with a backend that counts its commands, and the reply is
 * compared byte for byte with expected JSON text, whose members appear in sorted key order. The
 * tests also check that discovery can be followed by an ordinary initialize on the same process,
 * and that the reply text handle_text returns equals what handle_modern_message builds for the
 * same message.
 */
#include "mcp/modern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/catalogue.h"
#include "mcp/handler.h"
#include "tests/support/fake_backend.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

using testing::parse;

// Counts commands, and answers each with ["default"], which is the text that list_databases
// returns in the expected content.
class CountingBackend final : public Backend {
 public:
  Expected<Json> run_command(const DbCommand&) override {
    ++calls;
    return Json::array({"default"});
  }
  int calls = 0;
};

// Builds settings from environment entries: write and compat switches, plus the modern-era switch
// set to "1" when protocol_2026 is true.
ServerConfig settings_with(bool protocol_2026, bool writes = false, bool compat = false) {
  std::vector<testing::EnvEntry> env = testing::switches(writes, std::nullopt, compat);
  if (protocol_2026) env.emplace_back("TESVO_MCP_PROTOCOL_2026", "1");
  return testing::settings_from(env);
}

// Both keys must be present for the modern path. An empty capabilities object is enough.
const std::string kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// A modern request for `method` with extra params before the _meta member.
std::string modern(const std::string& method, const std::string& params = "",
                   const std::string& id = "7") {
  // Extra params come before kMeta, joined by a comma only when non-empty. id is inserted raw, so
  // a string id must arrive already quoted, as R"("t")" does.
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + kMeta + "}}";
}

// Returns "(none)" when handle_text reports that no reply is due, as for notifications. This keeps
// "no reply" apart from any reply text.
std::string reply_text(const ServerConfig& settings, const std::string& message, Backend& backend) {
  const RequestContext context{settings, backend};
  std::string out;
  if (!handle_text(context, message, out)) return "(none)";
  return out;
}

// Every successful modern result carries the server's name and version inside its own _meta. Error
// replies do not.
const std::string kServerInfo =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tesvo-mcp","version":"0.43.0"}})";

std::string tools_text(bool writes, bool compat) { return dump_json(list_tools(writes, compat)); }

TEST(Modern, Replies) {
  // Cacheable results (discovery and listings) carry cacheScope and ttlMs, here 3600000 ms, one
  // hour. A tools/call result carries only resultType and the server info.
  const std::string complete = R"("resultType":"complete")";
  const std::string cache = R"("cacheScope":"public")";
  const std::string ttl = R"("ttlMs":3600000)";
  struct Case {
    const char* what;
    bool compat;
    std::string message;
    std::string reply;
    int backend_calls;
  } cases[] = {
      {"discover", false, modern("server/discover"),
       R"({"id":7,"jsonrpc":"2.0","result":{)" + kServerInfo + "," + cache +
           R"(,"capabilities":{"tools":{}},)" + complete +
           R"(,"supportedVersions":["2026-07-28"],)" + ttl + "}}",
       0},
      {"tools/list", false, modern("tools/list", "", R"("t")"),
       R"({"id":"t","jsonrpc":"2.0","result":{)" + kServerInfo + "," + cache + "," + complete +
           R"(,"tools":)" + tools_text(false, false) + "," + ttl + "}}",
       0},
      {"tools/list with compat", true, modern("tools/list"),
       R"({"id":7,"jsonrpc":"2.0","result":{)" + kServerInfo + "," + cache + "," + complete +
           R"(,"tools":)" + tools_text(false, true) + "," + ttl + "}}",
       0},
      {"tools/call keeps its content", false,
       modern("tools/call", R"("name":"list_databases","arguments":{})"),
       R"({"id":7,"jsonrpc":"2.0","result":{)" + kServerInfo +
           R"(,"content":[{"text":"[\"default\"]","type":"text"}],"isError":false,)" + complete +
           "}}",
       1},
      {"unknown tool keeps its error", false, modern("tools/call", R"("name":"nope")"),
       R"({"error":{"code":-32602,"message":"unknown tool: nope"},"id":7,"jsonrpc":"2.0"})", 0},
      {"ping is not in the revision", false, modern("ping"),
       R"({"error":{"code":-32601,"message":"method not found: ping"},"id":7,"jsonrpc":"2.0"})", 0},
      {"nor is initialize", false, modern("initialize", R"("protocolVersion":"2026-07-28")"),
       R"({"error":{"code":-32601,"message":"method not found: initialize"},"id":7,"jsonrpc":"2.0"})",
       0},
      {"a revision method we do not serve keeps today's answer", false, modern("prompts/list"),
       R"({"error":{"code":-32601,"message":"method not found: prompts/list"},"id":7,"jsonrpc":"2.0"})",
       0},
      {"compat's empty listing becomes a cacheable result", true, modern("resources/list"),
       R"({"id":7,"jsonrpc":"2.0","result":{)" + kServerInfo + "," + cache + R"(,"resources":[],)" +
           complete + "," + ttl + "}}",
       0},
      {"unsupported version", false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"error":{"code":-32022,"data":{"requested":"2025-06-18","supported":["2026-07-28"]},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})",
       0},
      {"unsupported version on a call runs nothing", false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_databases","_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"error":{"code":-32022,"data":{"requested":"2099-01-01","supported":["2026-07-28"]},"message":"Unsupported protocol version"},"id":1,"jsonrpc":"2.0"})",
       0},
      {"capabilities missing", false,
       R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"error":{"code":-32602,"message":"invalid params: missing 'io.modelcontextprotocol/clientCapabilities'"},"id":1,"jsonrpc":"2.0"})",
       0},
      {"capabilities not an object", false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_databases","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}}})",
       R"({"error":{"code":-32602,"message":"invalid params: missing 'io.modelcontextprotocol/clientCapabilities'"},"id":1,"jsonrpc":"2.0"})",
       0},
      {"version not a string", false,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"error":{"code":-32602,"message":"invalid params: 'io.modelcontextprotocol/protocolVersion' must be a string"},"id":1,"jsonrpc":"2.0"})",
       0},
      {"a modern notification is not answered", false,
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_databases",)" + kMeta +
           "}}",
       "(none)", 0},
      {"a batch serves each element in its own era", false,
       "[" + modern("ping") + R"(,{"jsonrpc":"2.0","id":2,"method":"ping"}])",
       R"([{"error":{"code":-32601,"message":"method not found: ping"},"id":7,"jsonrpc":"2.0"},{"id":2,"jsonrpc":"2.0","result":{}}])",
       0},
  };
  // Each case gets a fresh backend with the modern switch on and writes off. backend_calls shows
  // that rejected messages, including those with a bad version or missing capabilities, run no
  // command.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingBackend backend;
    EXPECT_EQ(reply_text(settings_with(true, false, c.compat), c.message, backend), c.reply);
    EXPECT_EQ(backend.calls, c.backend_calls);
  }
}

// The handshake era is untouched: with the switch on, a message without the modern _meta gets
// the very bytes it gets with the switch off, and with the switch off a modern one does too.
TEST(Modern, HandshakeEraKeepsItsBytes) {
  // Near misses that must stay in the handshake era: an empty _meta, a _meta with other keys, a
  // version key without capabilities and without a method, a batch, and truncated text.
  const std::vector<std::string> messages = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})",
      R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"progressToken":1}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_databases"}})",
      R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":1,"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
      R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"},{"jsonrpc":"2.0","id":2,"method":"x"}])",
      "{\"id\":",
  };
  // Every combination of the writes and compat switches, since both change the tool listing.
  for (const bool writes : {false, true}) {
    for (const bool compat : {false, true}) {
      for (const std::string& message : messages) {
        SCOPED_TRACE(message);
        CountingBackend off_backend;
        CountingBackend on_backend;
        // Separate backends keep one run's commands from touching the other. Only the reply bytes
        // are compared.
        EXPECT_EQ(reply_text(settings_with(true, writes, compat), message, on_backend),
                  reply_text(settings_with(false, writes, compat), message, off_backend));
      }
      // Off, the modern rules do not exist: discovery is an unknown method, _meta is ignored.
      CountingBackend backend;
      EXPECT_EQ(
          reply_text(settings_with(false, writes, compat), modern("server/discover"), backend),
          R"({"error":{"code":-32601,"message":"method not found: server/discover"},"id":7,"jsonrpc":"2.0"})");
      // With the switch off, the modern _meta is ignored, and ping answers as it would without it.
      EXPECT_EQ(reply_text(settings_with(false, writes, compat), modern("ping"), backend),
                R"({"id":7,"jsonrpc":"2.0","result":{}})");
    }
  }
}

// A client that probed with server/discover and then falls back opens an ordinary legacy
// exchange on the same process; the handshake never agrees to the modern revision.
TEST(Modern, DiscoverThenInitializeOnOneProcess) {
  CountingBackend backend;
  const ServerConfig settings = settings_with(true);
  EXPECT_NE(reply_text(settings, modern("server/discover"), backend).find("supportedVersions"),
            std::string::npos);
  // The handshake answers with its own protocolVersion, not the revision requested. Discovery
  // beforehand leaves no state that changes this.
  EXPECT_EQ(
      reply_text(
          settings,
          R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2026-07-28","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
          backend),
      R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"tesvo-mcp","version":"0.43.0"}}})");
  EXPECT_EQ(reply_text(settings, R"({"jsonrpc":"2.0","id":3,"method":"ping"})", backend),
            R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

// Stored texts and the reply built per request agree byte for byte, for every setting that
// changes them and ids of every type.
TEST(Modern, StoredRepliesEqualTheOnesBuiltPerRequest) {
  // Ids of every JSON kind (integer, negative, fraction, null, plain string, string with escapes)
  // must be copied into the reply text exactly.
  const std::vector<std::string> ids = {"1", "-7", "1.5", "null", R"("a")", R"("\u00fc\"")"};
  const std::vector<std::string> methods = {"server/discover", "tools/list"};
  for (const bool writes : {false, true}) {
    for (const bool compat : {false, true}) {
      const ServerConfig settings = settings_with(true, writes, compat);
      CountingBackend backend;
      const RequestContext context{settings, backend};
      for (const std::string& id : ids) {
        for (const std::string& method : methods) {
          // With and without an extra cursor param, which must not change the reply.
          for (const std::string& params : {std::string(), std::string(R"("cursor":"x")")}) {
            const std::string message = modern(method, params, id);
            SCOPED_TRACE(message);
            std::string fast;
            // handle_text returns the reply text; handle_modern_message builds a Json value, which
            // is dumped for the comparison.
            ASSERT_TRUE(handle_text(context, message, fast));
            const std::optional<Json> slow =
                handle_modern_message(context, parse(message), nullptr);
            ASSERT_TRUE(slow);
            EXPECT_EQ(fast, dump_json(*slow));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tesvo::mcp
