/*
 * Feeds raw JSON-RPC messages to handle_message, and in the last test to handle_text, and compares
 * the exact serialised reply. The handle helper builds settings from the writes and host-compat
 * switches and uses a backend that fails every command. With it, the tests check envelopes, method
 * routing, silence for notifications, protocol-version negotiation and the tools/call wrapper
 * without a database. Tests that must see which commands were sent use FakeBackend instead. The
 * last test holds the text path to the bytes the Json path builds, one message at a time and as a
 * batch.
 */
#include "mcp/handler.h"

#include <gtest/gtest.h>

#include <string>

#include "mcp/catalogue.h"
#include "tests/support/fake_backend.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

// Every command fails; the handler tests never need a database.
class FailingBackend final : public Backend {
 public:
  // Any tool call that reaches the backend therefore comes back as an error result with this text.
  Expected<Json> run_command(const DbCommand&) override { return fail("no database here"); }
};

using testing::parse;

// Returns the reply as compact JSON text, or "(none)" when handle_message gives no reply, so every
// case compares a single string. The backend and settings are fresh on each call.
std::string handle(std::string_view message, bool writes = false, bool host_compat = false) {
  FailingBackend backend;
  const ServerConfig settings =
      testing::settings_from(testing::switches(writes, std::nullopt, host_compat));
  const RequestContext context{settings, backend};
  std::optional<Json> reply = handle_message(context, parse(message));
  return reply ? dump_json(*reply) : "(none)";
}

// Both envelopes come out with keys in sorted order and jsonrpc "2.0", and a null id stays null.
TEST(Handler, Envelopes) {
  EXPECT_EQ(dump_json(success_response(Json("a"), Json::object())),
            R"({"id":"a","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(dump_json(error_response(nullptr, -32700, "parse error: x")),
            R"({"error":{"code":-32700,"message":"parse error: x"},"id":null,"jsonrpc":"2.0"})");
}

TEST(Handler, Replies) {
  // Reply for anything that is not an object with a string method. The id is echoed when the
  // object has one, and is null otherwise, including for arrays and bare values.
  const std::string invalid = R"({"code":-32600,"message":"invalid request: no method"})";
  const std::string missing_name = R"({"code":-32602,"message":"tools/call: missing 'name'"})";
  // Builds the expected error envelope by hand in sorted-key order, so the expectations do not
  // depend on error_response.
  const auto error = [](const std::string& id, const std::string& body) {
    return R"({"error":)" + body + R"(,"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  const auto init = [](const char* version) {
    return std::string(R"({"id":"a","jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)") +
           R"("protocolVersion":")" + version +
           R"(","serverInfo":{"name":"tesvo-mcp","version":"0.43.0"}}})";
  };
  // Ids of any JSON type, the 64-bit extremes included, round-trip unchanged. A message without an
  // id gets no reply whatever its method. initialize echoes 2024-11-05, 2025-03-26 and 2025-06-18
  // exactly and answers with 2025-06-18 otherwise: for a trailing space, a number, non-object
  // params or absent params. Unknown methods get -32601, and tools/call problems get -32602.
  struct Case {
    const char* message;
    std::string reply;
    bool writes = false;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      // jsonrpc is not examined, other members are ignored
      {R"({"jsonrpc":"1.0","id":7,"method":"ping","x":1})",
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      // ids of every type come back unchanged
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":[1,{"c":null}],"a":"é"},"method":"ping"})",
       R"({"id":{"a":"é","b":[1,{"c":null}]},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":[true,"x",-1.5],"method":"ping"})",
       R"({"id":[true,"x",-1.5],"jsonrpc":"2.0","result":{}})"},
      {R"({"id":false,"method":"ping"})", R"({"id":false,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-9223372036854775808,"method":"ping"})",
       R"({"id":-9223372036854775808,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      // protocol version negotiation
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       init("2024-11-05")},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       init("2025-03-26")},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       init("2025-06-18")},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       init("2025-06-18")},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":"2024-11-05 "}})",
       init("2025-06-18")},
      {R"({"id":"a","method":"initialize","params":{"protocolVersion":20241105}})",
       init("2025-06-18")},
      {R"({"id":"a","method":"initialize","params":["2024-11-05"]})", init("2025-06-18")},
      {R"({"id":"a","method":"initialize","params":null})", init("2025-06-18")},
      {R"({"id":"a","method":"initialize"})", init("2025-06-18")},
      // notifications: nothing, whatever the method or params
      {R"({"method":"tools/list"})", "(none)"},
      {R"({"method":"ping"})", "(none)"},
      {R"({"method":"no/such/method"})", "(none)"},
      {R"({"method":"tools/call","params":5})", "(none)"},
      {R"({"method":"notifications/initialized"})", "(none)"},
      // not a request
      {R"({"id":3})", error("3", invalid)},
      {R"({"id":3,"method":null})", error("3", invalid)},
      {R"({"id":3,"method":["ping"]})", error("3", invalid)},
      {R"({"method":5})", error("null", invalid)},
      {R"({})", error("null", invalid)},
      {"42", error("null", invalid)},
      {R"("ping")", error("null", invalid)},
      {"null", error("null", invalid)},
      {"[]", error("null", invalid)},
      {R"([{"id":1,"method":"ping"}])", error("null", invalid)},
      // method names are exact
      {R"({"id":4,"method":"resources/list"})",
       error("4", R"({"code":-32601,"message":"method not found: resources/list"})")},
      {R"({"id":4,"method":"Ping"})",
       error("4", R"({"code":-32601,"message":"method not found: Ping"})")},
      {R"({"id":4,"method":""})", error("4", R"({"code":-32601,"message":"method not found: "})")},
      // tools/call envelope
      {R"({"id":5,"method":"tools/call"})", error("5", missing_name)},
      {R"({"id":5,"method":"tools/call","params":{}})", error("5", missing_name)},
      {R"({"id":5,"method":"tools/call","params":{"name":12}})", error("5", missing_name)},
      {R"({"id":5,"method":"tools/call","params":"x"})", error("5", missing_name)},
      {R"({"id":5,"method":"tools/call","params":null})", error("5", missing_name)},
      {R"({"id":5,"method":"tools/call","params":{"arguments":{"name":"find"}}})",
       error("5", missing_name)},
      {R"({"id":6,"method":"tools/call","params":{"name":"delete","arguments":{}}})",
       error("6", R"({"code":-32602,"message":"unknown tool: delete"})")},
      {R"({"id":6,"method":"tools/call","params":{"name":"Find"}})",
       error("6", R"({"code":-32602,"message":"unknown tool: Find"})"), true},
      {R"({"id":6,"method":"tools/call","params":{"name":"find\u0000"}})",
       error("6", R"({"code":-32602,"message":"unknown tool: find\u0000"})"), true},
  };
  // A 'name' nested inside 'arguments' does not count, and with writes off 'delete' is an unknown
  // tool rather than a refused one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(handle(c.message, c.writes), c.reply);
  }
}

// Each message with host compatibility off (exactly the default replies) and on.
TEST(Handler, HostCompat) {
  // The id is inserted as raw JSON text, so a string id such as "t" must be passed with its
  // quotes.
  const auto not_found = [](const char* id, const char* method) {
    return std::string(R"({"error":{"code":-32601,"message":"method not found: )") + method +
           R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  const auto init = [](const char* version) {
    return std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)") +
           R"("protocolVersion":")" + version +
           R"(","serverInfo":{"name":"tesvo-mcp","version":"0.43.0"}}})";
  };
  // off and on are the expected replies with host compatibility disabled and enabled; writes stay
  // off for both.
  struct Case {
    const char* message;
    std::string off;
    std::string on;
  } cases[] = {
      {R"({"id":4,"method":"resources/list"})", not_found("4", "resources/list"),
       R"({"id":4,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"id":"t","method":"resources/templates/list","params":{"cursor":"c"}})",
       not_found(R"("t")", "resources/templates/list"),
       R"({"id":"t","jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
      {R"({"id":null,"method":"prompts/list"})", not_found("null", "prompts/list"),
       R"({"id":null,"jsonrpc":"2.0","result":{"prompts":[]}})"},
      // Only the three listings: reading or getting still finds nothing.
      {R"({"id":5,"method":"resources/read"})", not_found("5", "resources/read"),
       not_found("5", "resources/read")},
      {R"({"id":5,"method":"prompts/get"})", not_found("5", "prompts/get"),
       not_found("5", "prompts/get")},
      {R"({"id":5,"method":"Prompts/list"})", not_found("5", "Prompts/list"),
       not_found("5", "Prompts/list")},
      {R"({"method":"resources/list"})", "(none)", "(none)"},
      // The newer protocol date is echoed only in compatibility mode; capabilities stay tools.
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       init("2025-06-18"), init("2025-11-25")},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       init("2024-11-05"), init("2024-11-05")},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2026-01-01"}})",
       init("2025-06-18"), init("2025-06-18")},
      {R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25 "}})",
       init("2025-06-18"), init("2025-06-18")},
      {R"({"id":1,"method":"initialize"})", init("2025-06-18"), init("2025-06-18")},
      {R"({"id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})",
       R"({"id":7,"jsonrpc":"2.0","result":{}})"},
  };
  // Compatibility adds empty answers for resources/list, resources/templates/list and prompts/list
  // only, and accepts 2025-11-25 in negotiation. Other unknown versions still fall back to
  // 2025-06-18 in both modes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(handle(c.message, false, false), c.off);
    EXPECT_EQ(handle(c.message, false, true), c.on);
  }
  // The handler's tools/list result must equal list_tools called with the same writes switch, plus
  // true when compatibility is on.
  for (bool writes : {false, true}) {
    SCOPED_TRACE(writes);
    const char* list = R"({"id":2,"method":"tools/list"})";
    EXPECT_EQ(handle(list, writes, true),
              dump_json(success_response(2, {{"tools", list_tools(writes, true)}})));
    EXPECT_EQ(handle(list, writes, false),
              dump_json(success_response(2, {{"tools", list_tools(writes)}})));
  }
}

TEST(Handler, ToolsListFollowsWrites) {
  for (bool writes : {false, true}) {
    SCOPED_TRACE(writes);
    // A cursor is ignored and no cursor member comes back.
    const Json reply =
        parse(handle(R"({"id":null,"method":"tools/list","params":{"cursor":"x"}})", writes));
    const Json want = success_response(nullptr, {{"tools", list_tools(writes)}});
    // Comparing dumped text also checks member order and that no cursor member is added.
    EXPECT_EQ(dump_json(reply), dump_json(want));
  }
}

// Calls of offered tools reach the dispatcher and come back as tool results, never as JSON-RPC
// errors, whatever the dispatcher makes of them.
TEST(Handler, ToolCallsBecomeToolResults) {
  // Writes are on only for delete and sql_execute; with writes off those names are unknown and
  // would come back as JSON-RPC errors.
  struct Case {
    const char* message;
    bool writes;
  } cases[] = {
      {R"({"id":8,"method":"tools/call","params":{"name":"list_databases"}})", false},
      {R"({"id":8,"method":"tools/call","params":{"name":"count","arguments":{"collection":"c"}}})",
       false},
      {R"({"id":8,"method":"tools/call","params":{"name":"find","arguments":"not an object"}})",
       false},
      {R"({"id":8,"method":"tools/call","params":{"name":"delete","arguments":{}}})", true},
      {R"({"id":8,"method":"tools/call","params":{"name":"sql_execute","arguments":null}})", true},
  };
  // Checks shape, not content. The reply has exactly id, jsonrpc and result. result has exactly a
  // boolean isError and content, and content is one item with only type "text" and a string text.
  // Non-object or null arguments still yield a tool result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Json reply = parse(handle(c.message, c.writes));
    ASSERT_TRUE(reply.is_object());
    // Three members means no error member sits beside result.
    EXPECT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply.value("id", Json()), Json(8));
    EXPECT_EQ(reply.value("jsonrpc", Json()), Json("2.0"));
    const Json* result = find_member(reply, "result");
    ASSERT_NE(result, nullptr);
    ASSERT_TRUE(result->is_object());
    EXPECT_EQ(result->size(), 2u);
    const Json* is_error = find_member(*result, "isError");
    ASSERT_NE(is_error, nullptr);
    EXPECT_TRUE(is_error->is_boolean());
    const Json* content = find_member(*result, "content");
    ASSERT_NE(content, nullptr);
    ASSERT_TRUE(content->is_array());
    ASSERT_EQ(content->size(), 1u);
    EXPECT_EQ((*content)[0].size(), 2u);
    EXPECT_EQ((*content)[0].value("type", Json()), Json("text"));
    EXPECT_TRUE((*content)[0].value("text", Json()).is_string());
  }
}

// A tool failure travels back as a tool result carrying the backend's text unchanged; a write
// tool reaches the database only once writes are on.
TEST(Handler, ToolCallThroughBackend) {
  struct Case {
    const char* message;
    bool writes;
    std::string reply;
    std::vector<std::string> commands;
  } cases[] = {
      {R"({"id":8,"method":"tools/call","params":{"name":"list_databases"}})",
       false,
       R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"boom","type":"text"}],"isError":true}})",
       {R"({"cmd":"list_databases"})"}},
      {R"({"id":8,"method":"tools/call","params":{"name":"delete","arguments":{"collection":"c","query":{"a":1}}}})",
       false,
       R"({"error":{"code":-32602,"message":"unknown tool: delete"},"id":8,"jsonrpc":"2.0"})",
       {}},
  };
  // Each case's backend fails its first command with "boom". list_databases sends one command and
  // returns that text as an error result. delete with writes off is rejected before dispatch, so
  // its command list stays empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::FakeBackend backend;
    backend.push_error("boom");
    const ServerConfig settings = testing::settings_from(testing::switches(c.writes));
    const RequestContext context{settings, backend};
    std::optional<Json> reply = handle_message(context, parse(c.message));
    ASSERT_TRUE(reply);
    EXPECT_EQ(dump_json(*reply), c.reply);
    EXPECT_EQ(backend.command_texts(), c.commands);
  }
  // The same delete with writes on is carried out.
  testing::FakeBackend backend;
  backend.push_error("boom");
  const ServerConfig settings = testing::settings_from(testing::switches(true));
  const RequestContext context{settings, backend};
  std::optional<Json> reply = handle_message(
      context,
      parse(
          R"({"id":8,"method":"tools/call","params":{"name":"delete","arguments":{"collection":"c","query":{"a":1}}}})"));
  ASSERT_TRUE(reply);
  // One command shows the delete passed validation and reached the backend. The queued failure is
  // why isError is true.
  EXPECT_EQ(backend.command_count(), 1u);
  const Json* result = find_member(*reply, "result");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->value("isError", Json()), Json(true));
}

}  // namespace
}  // namespace tesvo::mcp

namespace tesvo::mcp {
namespace {

// The replies written from stored text must be the very bytes that building them per request
// gives, under every combination of the switches that change them, for ids of every type.
TEST(Handler, StoredRepliesEqualTheOnesBuiltPerRequest) {
  // The ids cover integers, a fraction, the largest unsigned 64-bit value, null, strings with
  // escape sequences and an object, since the text reply must carry each id exactly as dump_json
  // writes it.
  const std::vector<std::string> ids = {"1",
                                        "-7",
                                        "1.5",
                                        "18446744073709551615",
                                        "null",
                                        R"("a")",
                                        R"("\u00fc\"\\\n")",
                                        R"({"x":[1,{}]})"};
  // Each body must be answered by handle_text: ping, tools/list with an ignored cursor, and
  // initialize with known, unknown, non-string, array and absent versions.
  const std::vector<std::string> bodies = {
      R"("method":"ping")",
      R"("method":"tools/list","params":{"cursor":"x"})",
      R"("method":"initialize")",
      R"("method":"initialize","params":{"protocolVersion":"2024-11-05"})",
      R"("method":"initialize","params":{"protocolVersion":"2025-03-26"})",
      R"("method":"initialize","params":{"protocolVersion":"2025-06-18"})",
      R"("method":"initialize","params":{"protocolVersion":"2025-11-25"})",
      R"("method":"initialize","params":{"protocolVersion":"1999-01-01"})",
      R"("method":"initialize","params":{"protocolVersion":5})",
      R"("method":"initialize","params":[])",
  };
  // One backend serves every configuration; none of these methods calls a tool.
  FailingBackend backend;
  for (const bool writes : {false, true}) {
    for (const bool compat : {false, true}) {
      // Together with writes and compat, this gives 16 configurations, each checked for every id
      // and body.
      for (const auto& [http, modern] : {std::pair(false, false), std::pair(true, false),
                                         std::pair(false, true), std::pair(true, true)}) {
        std::vector<testing::EnvEntry> env = testing::switches(writes, "d", compat);
        // Serving the 2026-07-28 revision beside them changes none of these replies.
        if (modern) env.emplace_back("TESVO_MCP_PROTOCOL_2026", "1");
        const ServerConfig settings =
            http ? testing::http_settings_from(env) : testing::settings_from(env);
        const RequestContext context{settings, backend};
        std::string batch = "[";
        Json slow_batch = Json::array();
        for (const std::string& id : ids) {
          for (const std::string& body : bodies) {
            // The id text is spliced in raw, so each entry must itself be valid JSON.
            const std::string message = R"({"jsonrpc":"2.0","id":)" + id + "," + body + "}";
            SCOPED_TRACE(message + (writes ? " writes" : "") + (compat ? " compat" : "") +
                         (http ? " http" : "") + (modern ? " 2026" : ""));
            std::string fast;
            // handle_text returns true when it wrote a reply into fast; each message here carries
            // an id, so each must produce one.
            ASSERT_TRUE(handle_text(context, message, fast));
            const std::optional<Json> slow = handle_message(context, parse(message));
            ASSERT_TRUE(slow);
            EXPECT_EQ(fast, dump_json(*slow));
            // Messages accumulate with a trailing comma; the closing notification ends the array.
            batch += message + ",";
            slow_batch.push_back(*slow);
          }
        }
        batch += R"({"method":"ping"}])";  // a notification leaves no trace in the reply
        std::string fast;
        ASSERT_TRUE(handle_text(context, batch, fast));
        // The batch reply must be the array of the 80 single replies in order (8 ids by 10
        // bodies), with nothing for the notification.
        EXPECT_EQ(fast, dump_json(slow_batch));
      }
    }
  }
}

}  // namespace
}  // namespace tesvo::mcp
