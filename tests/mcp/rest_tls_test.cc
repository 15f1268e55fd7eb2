// The REST backend against a real nginx: https:// with certificates made for the test, kept-alive
// connections as nginx counts them in its access log, and the faults nginx can produce (an idle
// connection closed after keepalive_timeout, a request answered by closing the connection).
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "http/client.h"
#include "mcp/admin.h"
#include "mcp/rest_backend.h"
#include "tests/support/nginx.h"
#include "tests/support/settings.h"

namespace tesvo::testing {
namespace {

using mcp::RestBackend;

// A single nginx with five servers is shared by all tests. Each test tells its own traffic apart
// by the port in the access log.
class RestNginx : public ::testing::Test {
 protected:
  // Each value indexes ports_ and names one server block; kServers is the number of servers.
  enum Server { kGood, kOtherHost, kExpired, kShortKeepAlive, kPlain, kServers };

  // The certificates must exist before the config refers to them, and nginx is started only once.
  // If either step fails, the ASSERT returns from this hook, and SetUp fails every test.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto made = make_test_certificates(dir_->path());
    ASSERT_TRUE(made) << made.error();
    // Builds the server blocks from the chosen ports: four TLS servers and one plain server. Each
    // answers /api/reset/ with 444 and every other path with {"count":7}.
    auto block_for = [](const std::vector<std::uint16_t>& ports) {
      auto tls_server = [&](Server s, const std::string& cert, const std::string& extra) {
        return "  server {\n    listen 127.0.0.1:" + std::to_string(ports[s]) +
               " ssl;\n    ssl_certificate " + dir_->file(cert + ".pem") +
               ";\n    ssl_certificate_key " + dir_->file(cert + ".key") + ";\n" + extra +
               "    location /api/reset/ { return 444; }\n"
               "    location / { return 200 '{\"count\":7}'; }\n  }\n";
      };
      std::string servers = tls_server(kGood, "good", "") +
                            tls_server(kOtherHost, "otherhost", "") +
                            tls_server(kExpired, "expired", "") +
                            tls_server(kShortKeepAlive, "good", "    keepalive_timeout 1s;\n");
      return servers + "  server {\n    listen 127.0.0.1:" + std::to_string(ports[kPlain]) +
             ";\n    location /api/reset/ { return 444; }\n"
             "    location / { return 200 '{\"count\":7}'; }\n  }\n";
    };
    auto started = Nginx::start_on_free_ports(dir_->path(), kServers, block_for, ports_);
    ASSERT_TRUE(started) << started.error();
    // Ownership moves to the raw static pointer, which TearDownTestSuite deletes.
    nginx_ = started->release();
  }

  void SetUp() override { ASSERT_NE(nginx_, nullptr) << "nginx did not start"; }

  // nginx is stopped before the directory holding its config, certificates and log is deleted.
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static std::string url(Server s, const std::string& host = "localhost") {
    return std::string(s == kPlain ? "http://" : "https://") + host + ":" +
           std::to_string(ports_[s]);
  }

  // A client is made per case. If creation fails, the failure is recorded and a null pointer comes
  // back.
  static std::shared_ptr<http::HttpClient> client(bool with_ca, bool keep_alive = false) {
    http::ClientOptions options;
    options.keep_alive = keep_alive;
    if (with_ca) options.ca_file = dir_->file("ca.pem");
    auto made = http::HttpClient::create(options);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  // The transport lambda holds the client's shared_ptr, so the client lives as long as the
  // backend. The backend sends token "t0k".
  static RestBackend backend(const std::string& upstream,
                             const std::shared_ptr<http::HttpClient>& via) {
    return RestBackend(
        upstream, std::string("t0k"), std::nullopt,
        [via](std::string_view method, std::string_view target, const http::HeaderList& headers,
              std::string_view body) { return via->request(method, target, headers, body); });
  }

  // The lines nginx logged for one server, waiting until at least `at_least` are there.
  static std::vector<Nginx::LogLine> log_of(Server s, std::size_t at_least = 0) {
    // Polls the access log until the wanted number of lines for this port is there or five seconds
    // pass. With at_least 0 it reads once. It may return fewer lines, so callers assert the size.
    std::vector<Nginx::LogLine> mine;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      mine.clear();
      for (auto& line : nginx_->access_log()) {
        if (line.port == ports_[s]) mine.push_back(std::move(line));
      }
    } while (mine.size() < at_least && std::chrono::steady_clock::now() < deadline);
    return mine;
  }

  // The number of distinct connection numbers is the number of connections nginx saw for those
  // requests.
  static std::set<std::uint64_t> connections_of(const std::vector<Nginx::LogLine>& lines) {
    std::set<std::uint64_t> numbers;
    for (const auto& line : lines) numbers.insert(line.connection);
    return numbers;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::vector<std::uint16_t> ports_;
  static inline Nginx* nginx_ = nullptr;
};

// A count of collection users, which targets /api/users/count as the expected errors show.
const Json kCountUsers = {{"cmd", "count"}, {"collection", "users"}};

TEST_F(RestNginx, CertificatesAreVerified) {
  struct Case {
    const char* name;
    Server server;
    std::string host;
    bool with_ca;
    std::string error;  // empty: the call succeeds
  };
  const Case cases[] = {
      {"private CA trusted through the CA file", kGood, "localhost", true, ""},
      {"address literal matched against the IP entry", kGood, "127.0.0.1", true, ""},
      {"refused by the system's store", kGood, "localhost", false,
       "request to /api/users/count failed: certificate verify failed: unable to get local "
       "issuer certificate"},
      {"certificate for another host name", kOtherHost, "localhost", true,
       "request to /api/users/count failed: certificate verify failed: hostname mismatch"},
      {"certificate for another address", kOtherHost, "127.0.0.1", true,
       "request to /api/users/count failed: certificate verify failed: IP address mismatch"},
      {"expired certificate", kExpired, "localhost", true,
       "request to /api/users/count failed: certificate verify failed: certificate has "
       "expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t logged_before = log_of(c.server).size();
    // A new client per case, so no earlier connection or trust setting carries over.
    auto result = backend(url(c.server, c.host), client(c.with_ca)).run_command(kCountUsers);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, Json({{"count", 7}}));
      // Exactly one new log line: the successful call reached nginx once.
      EXPECT_EQ(log_of(c.server, logged_before + 1).size(), logged_before + 1);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // No request reached nginx: a refused handshake sends nothing.
    EXPECT_EQ(log_of(c.server).size(), logged_before);
  }
}

TEST_F(RestNginx, ConnectionsAreReusedAsNginxCountsThem) {
  struct Case {
    const char* name;
    Server server;
    bool keep_alive;
    std::size_t connections;  // for 20 calls
  };
  // The https row turns keep_alive off and still expects one connection, so reuse over https does
  // not depend on that option.
  const Case cases[] = {
      {"https always reuses", kGood, false, 1},
      {"http with keep-alive on", kPlain, true, 1},
      {"http with keep-alive off: one connection per call", kPlain, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = log_of(c.server).size();
    RestBackend rest = backend(url(c.server), client(true, c.keep_alive));
    for (int i = 0; i < 20; ++i) {
      auto result = rest.run_command(kCountUsers);
      ASSERT_TRUE(result) << result.error();
    }
    // Waits until all 20 requests are logged before the earlier lines are dropped and connections
    // are counted.
    auto lines = log_of(c.server, before + 20);
    ASSERT_EQ(lines.size(), before + 20);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(connections_of(lines).size(), c.connections);
  }
}

// Each sleep of 1.3 s outlasts the one-second keepalive_timeout. All three calls must succeed,
// each on a new connection, so a connection closed while idle is detected rather than reported.
TEST_F(RestNginx, ConnectionClosedByKeepAliveTimeoutIsNoticed) {
  const std::size_t before = log_of(kShortKeepAlive).size();
  RestBackend rest = backend(url(kShortKeepAlive), client(true));
  for (int i = 0; i < 3; ++i) {
    auto result = rest.run_command(kCountUsers);
    ASSERT_TRUE(result) << "call " << i << ": " << result.error();
    // nginx closes the idle connection after one second; the next call must not fail on it.
    if (i < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  }
  auto lines = log_of(kShortKeepAlive, before + 3);
  ASSERT_EQ(lines.size(), before + 3);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(connections_of(lines).size(), 3u);
}

TEST_F(RestNginx, RequestAnsweredByAClosedConnection) {
  // nginx's 444 closes the connection without a reply, after the request was taken.
  struct Case {
    const char* name;
    Server server;
    Json command;
    std::string method;
    std::size_t sent;  // times nginx saw the request
    std::string error;
  };
  // A POST or DELETE dropped on a reused connection is reported without being sent again. A GET is
  // sent once more on a new connection. Here that retry also meets 444, so the GET fails with
  // "malformed status line".
  const Case cases[] = {
      {"a POST is reported, not repeated",
       kGood,
       {{"cmd", "insert"}, {"collection", "reset"}, {"doc", {{"a", 1}}}},
       "POST",
       1,
       "request to /api/reset/documents failed: connection closed before any reply (on a reused "
       "connection; not sent again, as the upstream may have applied it)"},
      {"a DELETE over plain http likewise",
       kPlain,
       {{"cmd", "delete"}, {"collection", "reset"}, {"query", {{"a", 1}}}},
       "DELETE",
       1,
       "DELETE failed: connection closed before any reply (on a reused connection; not sent "
       "again, as the upstream may have applied it)"},
      {"a GET is sent once more on a new connection",
       kGood,
       {{"cmd", "count"}, {"collection", "reset"}},
       "GET",
       2,
       "request to /api/reset/count failed: malformed status line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // keep_alive is on, so even the plain server reuses the first call's connection.
    RestBackend rest = backend(url(c.server), client(true, true));
    // A first call leaves a connection idle, so the faulty one goes out on a reused connection.
    const std::size_t before = log_of(c.server).size() + 1;
    ASSERT_TRUE(rest.run_command(kCountUsers));
    ASSERT_EQ(log_of(c.server, before).size(), before);
    auto result = rest.run_command(c.command);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // Lines after the warm-up call; there must be exactly c.sent of them, all with the faulty
    // method and status 444.
    auto lines = log_of(c.server, before + c.sent);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(lines.size(), c.sent);
    for (const auto& line : lines) {
      EXPECT_EQ(line.method, c.method);
      EXPECT_EQ(line.status, 444);
    }
    // A distinct connection per sending shows that the GET's second attempt used a new connection.
    EXPECT_EQ(connections_of(lines).size(), c.sent);
  }
}

// The readiness probe's check of an https:// upstream is a verified handshake, not only a
// connect: a certificate the server would refuse makes the check fail too.
TEST_F(RestNginx, ReadinessCheckHandshakesWithAnHttpsUpstream) {
  struct Case {
    const char* name;
    Server server;
    bool with_ca;
    std::string error_part;  // empty: the check passes
  };
  const Case cases[] = {
      {"trusted", kGood, true, ""},
      {"plain http: a connect is enough", kPlain, false, ""},
      {"not trusted by the system's store", kGood, false, "certificate verify failed"},
      {"certificate for another host name", kOtherHost, true, "hostname mismatch"},
      {"expired certificate", kExpired, true, "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings come from environment-style entries. The CA entry is added only for rows that trust
    // the test CA.
    std::vector<EnvEntry> env = {{"TESVO_MCP_UPSTREAM", url(c.server)}};
    if (c.with_ca) env.emplace_back("TESVO_MCP_UPSTREAM_CA", dir_->file("ca.pem"));
    // backend_check builds the check from the settings; nothing is contacted until check() runs.
    const mcp::Readiness::Check check = mcp::backend_check(http_settings_from(env));
    const Expected<void> checked = check();
    if (c.error_part.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      // Only a fragment of the error is compared. For example, the expired row matches
      // "certificate verify failed", not the full reason.
      EXPECT_NE(checked.error().find(c.error_part), std::string::npos) << checked.error();
    }
  }
}

}  // namespace
}  // namespace tesvo::testing
