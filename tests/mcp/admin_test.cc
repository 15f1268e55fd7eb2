// The readiness rule, the admin routes over a real loopback listener, and the log lines.
#include "mcp/admin.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/net.h"
#include "mcp/log.h"
#include "tests/support/exposition.h"
#include "tests/support/http_peer.h"
#include "tests/support/settings.h"

namespace tesvo::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = Readiness::Clock;

TEST(Readiness, FollowsTheListenerTheDrainAndTheBackend) {
  bool up = true;
  int checks = 0;
  Readiness readiness([&]() -> Expected<void> {
    ++checks;
    if (up) return {};
    return fail("Connection refused (os error 111)");
  });
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(readiness.unready_reason(t0), "not listening");
  readiness.listening.store(true);
  EXPECT_EQ(readiness.unready_reason(t0), std::nullopt);
  EXPECT_EQ(checks, 1);
  // Within a second the last answer stands.
  EXPECT_EQ(readiness.unready_reason(t0 + 900ms), std::nullopt);
  EXPECT_EQ(checks, 1);

  up = false;
  // The check fails, but the last success is less than 3 seconds old.
  EXPECT_EQ(readiness.unready_reason(t0 + 1s), std::nullopt);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(readiness.unready_reason(t0 + 3100ms),
            "backend unreachable: Connection refused (os error 111)");
  EXPECT_EQ(checks, 3);

  up = true;
  EXPECT_EQ(readiness.unready_reason(t0 + 3500ms),
            "backend unreachable: Connection refused (os error 111)");  // not checked again yet
  EXPECT_EQ(readiness.unready_reason(t0 + 4100ms), std::nullopt);
  EXPECT_EQ(checks, 4);

  readiness.draining.store(true);
  EXPECT_EQ(readiness.unready_reason(t0 + 4200ms), "draining");
}

TEST(Readiness, OneCheckAtATime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> checks{0};
  Readiness readiness([&]() -> Expected<void> {
    ++checks;
    released.wait();
    return {};
  });
  readiness.listening.store(true);
  auto first = std::async(std::launch::async, [&] { return readiness.unready_reason(); });
  while (checks.load() == 0) std::this_thread::sleep_for(1ms);
  // The second probe does not wait for the first one's check, and does not start its own.
  EXPECT_EQ(readiness.unready_reason(), "backend not checked yet");
  EXPECT_EQ(checks.load(), 1);
  release.set_value();
  EXPECT_EQ(first.get(), std::nullopt);
}

TEST(Readiness, ConnectCheckAndUpstreamAuthority) {
  std::uint16_t port = 0;
  auto listener = listen_loopback(port);
  ASSERT_TRUE(listener) << listener.error();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(connect_check(address, 1000ms));
  listener->reset();
  const Expected<void> refused = connect_check(address, 1000ms);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();

  struct Case {
    std::string url;
    std::string authority;  // empty: a failure
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
      {"http://example.test", "example.test:80"},
      {"https://example.test/base?x=1", "example.test:443"},
      {"http://user:secret@db.test:81/x", "db.test:81"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"https://[::1]", "[::1]:443"},
      {"ftp://x", ""},
      {"", ""},
      {"http:///path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Expected<std::string> got = url_authority(c.url);
    if (c.authority.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.authority);
    }
  }
}

TEST(AdminServer, ServesItsRoutesOnItsOwnThreads) {
  Metrics metrics;
  metrics.count_rpc(rpc_slot("ping"), true);
  bool up = true;
  Readiness readiness([&]() -> Expected<void> {
    if (up) return {};
    return fail("refused");
  });
  readiness.listening.store(true);
  auto server = AdminServer::start("127.0.0.1:0", metrics, readiness);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  EXPECT_EQ((*server)->address(), "127.0.0.1:" + std::to_string(port));

  struct Case {
    std::string request;
    std::uint16_t status;
    std::string body_part;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\n\r\n", 200,
       "tesvo_mcp_rpc_requests_total{method=\"ping\",outcome=\"ok\"} 1\n"},
      {"GET /livez HTTP/1.1\r\n\r\n", 200, R"({"status":"ok"})"},
      {"GET /readyz HTTP/1.1\r\n\r\n", 200, R"({"status":"ready"})"},
      {"GET /readyz?verbose=1 HTTP/1.1\r\n\r\n", 200, R"({"status":"ready"})"},
      {"GET /mcp HTTP/1.1\r\n\r\n", 404, "the admin routes"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 404, "the admin routes"},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 404, "the admin routes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = testing::RawClient::connect(port);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->send(c.request));
    auto reply = client->read_reply();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_NE(reply->body.find(c.body_part), std::string::npos) << reply->body;
    ASSERT_TRUE(reply->header("Connection"));
    EXPECT_EQ(*reply->header("Connection"), "close");
    if (c.request.rfind("GET /metrics ", 0) == 0) {
      EXPECT_EQ(*reply->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
      EXPECT_EQ(testing::malformed_lines(reply->body), std::vector<std::string>{});
    }
  }

  // A client that connects and says nothing holds one thread; the other still answers.
  auto silent = testing::RawClient::connect(port);
  ASSERT_TRUE(silent);
  auto probe = testing::RawClient::connect(port);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(probe->send("GET /livez HTTP/1.1\r\n\r\n"));
  auto live = probe->read_reply();
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(live->status, 200);

  readiness.draining.store(true);
  auto client = testing::RawClient::connect(port);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->send("GET /readyz HTTP/1.1\r\n\r\n"));
  auto unready = client->read_reply();
  ASSERT_TRUE(unready) << unready.error();
  EXPECT_EQ(unready->status, 503);
  EXPECT_EQ(unready->body, R"({"reason":"draining","status":"unready"})");
}

TEST(Logs, TextLinesStayAsTheyAre) {
  std::vector<std::string> lines;
  const Logger logger(LogFormat::kText, [&](std::string_view line) { lines.emplace_back(line); });
  const ServerConfig stdio = testing::settings_from({});
  const ServerConfig http = testing::http_settings_from({{"TESVO_MCP_UPSTREAM", "http://u:p@h"}});
  logger.startup(stdio);
  logger.startup(http);
  logger.server_line("[http] connection rejected: queue full");
  http::Request request;
  logger.access(request, http::Response{}, 1ms, RequestTrace{});  // text format: no access line
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", stdio_startup_line(stdio));
  EXPECT_EQ(lines[1] + "\n", http_startup_line(http));
  EXPECT_EQ(lines[2], "[http] connection rejected: queue full");
}

TEST(Logs, JsonLinesParseAndCarryTheirFields) {
  std::vector<std::string> lines;
  const Logger logger(LogFormat::kJson, [&](std::string_view line) { lines.emplace_back(line); });
  logger.startup(testing::http_settings_from(
      {{"TESVO_MCP_UPSTREAM", "http://admin:hunter2@db.test:81/"}, {"TESVO_MCP_DB", "p"}}));
  logger.server_line("[http] accept error: Too many open files (os error 24)");
  logger.server_line("[http] handler panicked: unknown panic");
  http::Request request;
  request.method = "POST";
  request.path = "/mcp/\xff";
  request.query = "token=hunter2";
  request.headers["authorization"] = "Bearer hunter2";
  request.body = R"({"password":"hunter2"})";
  request.peer = "127.0.0.1:5555";
  http::Response response;
  response.body = "0123456789";
  logger.access(request, response, 1500us, RequestTrace{{"tools/call"}, {"count"}});

  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
    const Expected<Json> parsed = parse_json(line);
    ASSERT_TRUE(parsed) << parsed.error();
    const std::string* ts = find_string(*parsed, "ts");
    ASSERT_TRUE(ts);
    // 2026-12-13T05:37:38.123Z
    EXPECT_EQ(ts->size(), 24u);
    EXPECT_EQ((*ts)[10], 'T');
    EXPECT_EQ((*ts)[19], '.');
    EXPECT_EQ(ts->back(), 'Z');
    EXPECT_TRUE(find_string(*parsed, "level"));
    EXPECT_TRUE(find_string(*parsed, "msg"));
    EXPECT_EQ(line.rfind(R"({"ts":)", 0), 0u);
  }
  const Json start = *parse_json(lines[0]);
  EXPECT_EQ(start["mode"], "http");
  EXPECT_EQ(start["upstream"], "http://redacted@db.test:81/");
  EXPECT_EQ(start["project"], "p");
  const Json accept = *parse_json(lines[1]);
  EXPECT_EQ(accept["level"], "error");
  EXPECT_EQ(accept["msg"], "accept error");
  EXPECT_EQ(accept["detail"], "Too many open files (os error 24)");
  const Json access = *parse_json(lines[3]);
  EXPECT_EQ(access["msg"], "request");
  EXPECT_EQ(access["method"], "POST");
  EXPECT_EQ(access["path"], "/mcp/\xef\xbf\xbd");
  EXPECT_EQ(access["status"], 200);
  EXPECT_EQ(access["duration_ms"], 1.5);
  EXPECT_EQ(access["bytes_in"], request.body.size());
  EXPECT_EQ(access["bytes_out"], 10);
  EXPECT_EQ(access["rpc"], Json::array({"tools/call"}));
  EXPECT_EQ(access["tools"], Json::array({"count"}));
  EXPECT_EQ(access["peer"], "127.0.0.1:5555");

  EXPECT_EQ(rfc3339_millis(std::chrono::system_clock::time_point(1765604258123ms)),
            "2025-12-13T05:37:38.123Z");
}

TEST(Config, AdminAndLogFormatSettings) {
  struct Case {
    std::vector<testing::EnvEntry> env;
    std::optional<std::string> admin;
    LogFormat format;
  };
  const Case cases[] = {
      {{}, std::nullopt, LogFormat::kText},
      {{{"TESVO_MCP_ADMIN", ""}}, std::nullopt, LogFormat::kText},
      {{{"TESVO_MCP_ADMIN", "9464"}}, "0.0.0.0:9464", LogFormat::kText},
      {{{"TESVO_MCP_ADMIN", "127.0.0.1:9464"}}, "127.0.0.1:9464", LogFormat::kText},
      {{{"TESVO_MCP_LOG_FORMAT", "json"}}, std::nullopt, LogFormat::kJson},
      {{{"TESVO_MCP_LOG_FORMAT", "JSON"}}, std::nullopt, LogFormat::kJson},
      {{{"TESVO_MCP_LOG_FORMAT", "text"}}, std::nullopt, LogFormat::kText},
      {{{"TESVO_MCP_LOG_FORMAT", " json"}}, std::nullopt, LogFormat::kText},
  };
  for (const Case& c : cases) {
    for (bool http : {false, true}) {
      const ServerConfig config =
          http ? testing::http_settings_from(c.env) : testing::settings_from(c.env);
      EXPECT_EQ(config.admin, c.admin);
      EXPECT_EQ(config.log_format, c.format);
    }
  }
}

}  // namespace
}  // namespace tesvo::mcp
