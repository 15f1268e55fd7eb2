/*
 * Checks tesvo-devdb at three levels: parse_options against an injected environment lookup, the
 * built binary's exit codes and messages for help and bad arguments, and a live demo server
 * answering over the wire protocol and over REST with bearer tokens. The first test runs
 * in-process. The other two launch the binary, through run_program or DevdbProcess::start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "client/frame.h"
#include "core/net.h"
#include "devdb/options.h"
#include "http/client.h"
#include "tests/devdb/devdb_process.h"

namespace tesvo::devdb {
namespace {

using namespace std::chrono_literals;

TEST(Options, FlagsEnvironmentAndErrors) {
  const std::map<std::string, std::string> env = {{"TESVO_DEVDB_WIRE", "127.0.0.1:5555"},
                                                  {"TESVO_DEVDB_USERS", "a:x:ro,b:y:rw"},
                                                  {"TESVO_DEVDB_DEMO", "1"}};
  // Stands in for the process environment, so the test does not depend on real variables.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto o = parse_options({}, lookup);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->wire, "127.0.0.1:5555");
  EXPECT_EQ(o->rest, "127.0.0.1:8080");
  EXPECT_EQ(o->users, (std::vector<std::string>{"a:x:ro", "b:y:rw"}));
  EXPECT_TRUE(o->demo);
  EXPECT_FALSE(o->data_dir.has_value());

  // Flags are applied on top of the environment: --user replaces TESVO_DEVDB_USERS, and --rest off
  // and --data override their defaults.
  o = parse_options({"--user", "c:z:rw", "--data", "/tmp/d", "--rest", "off", "--token", "t:ro"},
                    lookup);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->users,
            (std::vector<std::string>{"c:z:rw"}));  // flags replace the environment's list
  EXPECT_EQ(o->data_dir, "/tmp/d");
  EXPECT_EQ(o->rest, "off");
  EXPECT_EQ(o->tokens, (std::vector<std::string>{"t:ro"}));

  // An unknown flag and a flag with no value following it each produce their own error message.
  EXPECT_EQ(parse_options({"--bogus"}, lookup).error(), "unknown argument: --bogus (see --help)");
  EXPECT_EQ(parse_options({"--wire"}, lookup).error(), "--wire needs a value");
}

// Help exits with 0 and argument errors with 2. A bad port exits with 1: "http" is not numeric,
// and that error surfaces only when the server tries to listen. out is a substring check, so an
// empty out matches anything; err must match exactly.
TEST(Program, HelpAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, "Usage: tesvo-devdb [options]", ""},
      {{"--bogus"}, 2, "", "tesvo-devdb: unknown argument: --bogus (see --help)\n"},
      {{"--user", "nopassword", "--wire", "off", "--rest", "off"},
       2,
       "",
       "tesvo-devdb: user must be name:password:ro|rw, got nopassword:…\n"},
      {{"--user", "a:b:admin"}, 2, "", "tesvo-devdb: user role must be ro or rw, got 'admin'\n"},
      {{"--wire", "127.0.0.1:http"},
       1,
       "",
       "tesvo-devdb: cannot serve the wire protocol on 127.0.0.1:http: invalid port value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Runs with an empty environment and empty stdin, and a 10-second timeout.
    auto r = tesvo::testing::run_program(TESVO_DEVDB_BINARY, c.args, {}, "", 10000ms);
    ASSERT_FALSE(r.timed_out);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

// Demo data with a single read-only token. The wire checks need no token, while REST requests need
// one.
TEST(Program, DemoServesWireAndRest) {
  std::string error;
  auto devdb = testing::DevdbProcess::start({"--demo", "--token", "tok:ro"}, error);
  ASSERT_TRUE(devdb.has_value()) << error;

  auto addrs = resolve_socket_addr(devdb->wire);
  ASSERT_TRUE(addrs.has_value());
  auto fd = connect_any(*addrs);
  ASSERT_TRUE(fd.has_value());
  (void)set_recv_timeout(fd->get(), 10s);
  client::Connection conn(std::move(*fd));
  struct Case {
    const char* cmd;
    const char* reply;
  } cases[] = {
      {R"({"cmd":"list_collections"})", R"(["articles","orders","users"])"},
      {R"({"cmd":"count","collection":"orders","query":{"status":"delivered"}})", R"({"count":5})"},
      {R"({"cmd":"sql","engine":"sql","sql":"SELECT count(*) AS n FROM products"})",
       R"({"columns":["n"],"rows":[[7]]})"},
      {R"({"cmd":"tsdb","engine":"tsdb","op":"query","measurement":"cpu","field":"usage","agg":"count","group_by":["host"]})",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto r = client::exchange(conn, *parse_json(c.cmd));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // A null reply marks the tsdb case, which is checked by structure: two series grouped by host,
    // and a first point of 180.
    if (c.reply != nullptr) {
      EXPECT_EQ(dump_json(*r), c.reply);
    } else {
      ASSERT_EQ((*r)["series"].size(), 2u);
      EXPECT_EQ((*r)["series"][0]["points"][0]["value"], 180);
    }
  }
  const std::string base = "http://" + devdb->rest;
  auto reply = http::http_request("POST", base + "/api/articles/text_search",
                                  {{"Authorization", "Bearer tok"}},
                                  R"({"query":"pipeline stages","limit":1})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  auto hits = parse_json(reply->body);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0]["_id"], "a2");
  // Without an Authorization header, REST answers 401.
  reply = http::http_request("GET", base + "/api/collections", {}, "");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  // Killed here, since this test has no fixture with a TearDown.
  devdb->child->kill();
}

}  // namespace
}  // namespace tesvo::devdb
