/*
 * Exercises the framed JSON wire server over real loopback sockets. The fixture's start()
 * registers users, opens an engine, starts the server on port 0 with a small connection cap and
 * runs it on a thread that TearDown stops and joins. connect() opens a client connection with a
 * receive timeout, and send() renders a reply as 'ok <json>' or 'error <message>'. The tests cover
 * reply envelopes and bad frames, the connection cap, a failed thread start, SCRAM login with
 * read-only and read-write roles, and concurrent writers.
 */
#include "devdb/wire_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/frame.h"
#include "client/scram.h"
#include "core/net.h"

namespace tesvo::devdb {
namespace {

// A wire server on an ephemeral loopback port, stopped when the fixture ends.
class WireServerTest : public ::testing::Test {
 protected:
  // Four connections and a ten-second idle timeout keep the limit test small; a test that needs
  // another cap changes it before calling start().
  static WireOptions small_options() {
    WireOptions options;
    options.max_connections = 4;
    options.idle_timeout = std::chrono::seconds(10);
    return options;
  }

  // Each user is a 'name:password:role' entry. start() must run before connect(), since connect()
  // reads server_->port().
  void start(std::initializer_list<const char*> users = {}, WireOptions options = small_options()) {
    for (const char* u : users) ASSERT_TRUE(credentials_.add_user_entry(u).has_value());
    auto e = Engine::open(std::nullopt);
    ASSERT_TRUE(e.has_value());
    engine_ = std::move(*e);
    auto s = WireServer::start("127.0.0.1:0", *engine_, credentials_, std::move(options));
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    // Both checks let teardown run when start() returned early on a failed assertion, leaving no
    // server or no thread.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  client::Connection connect() {
    auto addrs = resolve_socket_addr("127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_TRUE(addrs.has_value());
    auto fd = connect_any(*addrs);
    EXPECT_TRUE(fd.has_value());
    (void)set_recv_timeout(fd->get(), std::chrono::seconds(10));
    return client::Connection(std::move(*fd));
  }

  static std::string send(client::Connection& c, const std::string& cmd) {
    // cmd must be valid JSON, because parse_json's result is dereferenced unchecked. An 'ok' reply
    // gives its payload dumped back to text, and a server error gives its message.
    auto r = client::exchange(c, *parse_json(cmd));
    return r ? "ok " + dump_json(*r) : "error " + r.error().message;
  }

  Credentials credentials_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<WireServer> server_;
  std::thread thread_;
};

TEST_F(WireServerTest, EnvelopesAndBadFrames) {
  start();
  client::Connection c = connect();
  EXPECT_EQ(send(c, R"({"cmd":"insert","collection":"c","doc":{"_id":1}})"),
            R"(ok {"inserted_id":1})");
  EXPECT_EQ(send(c, R"({"cmd":"find","collection":"c","query":{}})"), R"(ok [{"_id":1}])");
  // An unsupported operator comes back as an error reply, and the same connection keeps working.
  EXPECT_EQ(send(c, R"({"cmd":"find","collection":"c","query":{"a":{"$where":1}}})"),
            "error unsupported query operator: $where");
  // With no users registered, authenticate is refused rather than attempted.
  EXPECT_EQ(send(c, R"({"cmd":"authenticate","payload":"n,,n=x,r=abc"})"),
            "error authentication is not enabled on this server");

  // A body that is not JSON gets an error envelope, and the connection carries on.
  ASSERT_TRUE(client::write_frame(c.fd(), "{\"cmd\":").has_value());
  auto reply = client::read_frame(c.reader());
  ASSERT_TRUE(reply.has_value());
  // The raw frame shows the envelope itself: the error text and ok set to false.
  EXPECT_EQ(
      *reply,
      R"({"error":"malformed request: EOF while parsing a value at line 1 column 7","ok":false})");
  EXPECT_EQ(send(c, R"({"cmd":"count","collection":"c","query":{}})"), R"(ok {"count":1})");

  // A frame announcing more than the request limit is refused before its body is read.
  const std::uint32_t huge = kMaxRequestBytes + 1;
  char prefix[4];
  // memcpy puts the four bytes of the length in host byte order. Only the prefix is sent, with no
  // body behind it.
  std::memcpy(prefix, &huge, 4);
  ASSERT_TRUE(write_all(c.fd(), std::string_view(prefix, 4)).has_value());
  reply = client::read_frame(c.reader());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, R"~({"error":"request too large (limit 33554432 bytes)","ok":false})~");
  EXPECT_FALSE(client::read_frame(c.reader()).has_value());  // then the server hangs up
}

// Fills all four places with connections that have each been served once, so the server has
// accepted them. The fifth gets an error frame without sending anything.
TEST_F(WireServerTest, ConnectionLimitIsEnforced) {
  start();
  std::vector<client::Connection> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect());
    EXPECT_EQ(send(held.back(), R"({"cmd":"list_databases"})"), R"(ok ["default"])");
  }
  client::Connection extra = connect();
  auto reply = client::read_frame(extra.reader());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, R"({"error":"too many connections","ok":false})");
}

// A connection that cannot have a thread is told so and closed, and its place is given back.
TEST_F(WireServerTest, ConnectionWithoutAThreadHearsServerBusy) {
  // fetch_sub returns the value from before the decrement, so the first call sees 1 and refuses.
  // Every later call sees 0 or less and starts a real detached thread.
  auto refusals = std::make_shared<std::atomic<int>>(1);
  WireOptions options = small_options();
  options.max_connections = 1;
  // start_thread is the server's hook for running a connection's task; returning false stands for
  // a thread that could not be started.
  options.start_thread = [refusals](std::function<void()> task) {
    if (refusals->fetch_sub(1) > 0) return false;
    return start_detached(std::move(task));
  };
  start({}, std::move(options));

  client::Connection refused = connect();
  auto reply = client::read_frame(refused.reader());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, R"({"error":"server busy","ok":false})");
  // read_frame_or_eof gives an empty optional at end of stream, which tells a clean close apart
  // from a read error.
  auto after = client::read_frame_or_eof(refused.reader());
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_FALSE(after->has_value());  // a clean hang-up

  // With one place in all, this is served only if the refused connection gave its place back.
  client::Connection next = connect();
  EXPECT_EQ(send(next, R"({"cmd":"list_databases"})"), R"(ok ["default"])");
}

TEST_F(WireServerTest, ScramAuthenticationAndRoles) {
  // The writer's password holds a colon and still logs in below, so the entry is split at its
  // first colon for the name and at its last for the role.
  start({"reader:s3cret:ro", "writer:pa:ss:rw"});
  struct Case {
    const char* user;
    const char* password;
    const char* outcome;
  } cases[] = {
      {"writer", "pa:ss", "ok"},
      {"reader", "s3cret", "ok"},
      {"reader", "wrong", "authentication failed"},
      {"nobody", "s3cret", "authentication failed"},
  };
  // Each case uses a fresh connection. Commands are refused until SCRAM succeeds, and a failed
  // attempt leaves the connection unauthenticated. A wrong password and an unknown user get the
  // same message.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    client::Connection conn = connect();
    EXPECT_EQ(send(conn, R"({"cmd":"list_collections"})"), "error authentication required");
    auto auth = client::scram_authenticate(conn, c.user, c.password);
    EXPECT_EQ(auth ? std::string("ok") : auth.error().message, c.outcome);
    if (!auth) {
      EXPECT_EQ(send(conn, R"({"cmd":"list_collections"})"), "error authentication required");
    }
  }

  client::Connection writer = connect();
  ASSERT_TRUE(client::scram_authenticate(writer, "writer", "pa:ss").has_value());
  // The writer creates table t and one document, so the reader has something to count and
  // something to be refused writing to.
  EXPECT_EQ(send(writer, R"~({"cmd":"sql","engine":"sql","sql":"CREATE TABLE t(x)"})~"),
            R"(ok {"rows_affected":0})");
  EXPECT_EQ(send(writer, R"({"cmd":"insert","collection":"c","doc":{"_id":1}})"),
            R"(ok {"inserted_id":1})");

  client::Connection reader = connect();
  ASSERT_TRUE(client::scram_authenticate(reader, "reader", "s3cret").has_value());
  EXPECT_EQ(send(reader, R"({"cmd":"count","collection":"c","query":{}})"), R"(ok {"count":1})");
  EXPECT_EQ(send(reader, R"({"cmd":"insert","collection":"c","doc":{"_id":2}})"),
            "error permission denied: read-only access cannot run 'insert'");
  // SQL is judged by what it does: the INSERT is refused for the reader, while the SELECT below
  // passes.
  EXPECT_EQ(send(reader, R"~({"cmd":"sql","engine":"sql","sql":"INSERT INTO t VALUES (1)"})~"),
            "error permission denied: read-only access cannot run SQL that writes");
  EXPECT_EQ(send(reader, R"({"cmd":"sql","engine":"sql","sql":"SELECT count(*) FROM t"})"),
            R"~(ok {"columns":["count(*)"],"rows":[[0]]})~");
}

// Clients writing at once, to one collection and to databases that appear while they run:
// every acknowledged insert is there afterwards, and nothing is counted twice.
TEST_F(WireServerTest, ConcurrentWritersLoseNothing) {
  start();
  constexpr int kClients = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> clients;
  // Each thread touches only its own slot, so the vector needs no lock, and it is read only after
  // every join.
  std::vector<int> acknowledged(kClients, 0);
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([this, t, &acknowledged] {
      client::Connection c = connect();
      for (int i = 0; i < kEach; ++i) {
        // The ids t*50+i differ across all threads, so a duplicate-id error would show up as a
        // missing acknowledgement.
        const std::string id = std::to_string(t * kEach + i);
        // Even values of i go to default, and odd values go to db0, db1 or db2 by i % 3, so those
        // databases are created while other clients are writing.
        const std::string db = i % 2 == 0 ? "default" : "db" + std::to_string(i % 3);
        const std::string reply = send(c, R"({"cmd":"insert","db":")" + db +
                                              R"(","collection":"c","doc":{"_id":)" + id + "}}");
        if (reply == R"(ok {"inserted_id":)" + id + "}")
          ++acknowledged[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int t = 0; t < kClients; ++t) EXPECT_EQ(acknowledged[static_cast<std::size_t>(t)], kEach);

  client::Connection c = connect();
  // Each client sends 25 even i, so default holds 4 × 25 = 100. Of the 25 odd i, 8 have i % 3 == 0
  // (3 to 45), 9 have 1 (1 to 49) and 8 have 2, so db0, db1 and db2 hold 32, 36 and 32.
  EXPECT_EQ(send(c, R"({"cmd":"count","collection":"c","query":{}})"), R"(ok {"count":100})");
  EXPECT_EQ(send(c, R"({"cmd":"count","db":"db0","collection":"c","query":{}})"),
            R"(ok {"count":32})");
  EXPECT_EQ(send(c, R"({"cmd":"count","db":"db1","collection":"c","query":{}})"),
            R"(ok {"count":36})");
  EXPECT_EQ(send(c, R"({"cmd":"count","db":"db2","collection":"c","query":{}})"),
            R"(ok {"count":32})");
}

}  // namespace
}  // namespace tesvo::devdb
