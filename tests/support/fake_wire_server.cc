/*
 * Implements a loopback wire-protocol server for tests. start() binds and launches accept_loop,
 * which gives each connection a numbered Live entry and a thread running serve. serve reads
 * frames, records them, gets a FakeReply from answer and writes it. answer tries the SCRAM
 * handshake, then the shared reply queue, then the handler, then an echo, and the reply decides
 * whether the connection is kept, closed or reset. One mutex guards the counters, the queue, the
 * handler and live_. changed_ is notified on each accept, frame and close so that the wait methods
 * wake.
 */
#include "tests/support/fake_wire_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "client/frame.h"
#include "client/scram_server.h"
#include "core/net.h"

namespace tesvo::testing {
namespace {

// Requests are not limited by the protocol; a test peer still needs some bound.
constexpr std::uint32_t kMaxRequestBytes = 64u << 20;

// Linger on with zero seconds makes close() send an RST instead of a FIN; then_reset and
// drop_connections(true) depend on it.
void set_reset_on_close(int fd) {
  const linger now{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

}  // namespace

FakeReply FakeReply::ok(const Json& data) { return envelope(Json{{"ok", true}, {"data", data}}); }

FakeReply FakeReply::error(std::string_view message) {
  return envelope(Json{{"ok", false}, {"error", message}});
}

FakeReply FakeReply::envelope(const Json& body_value) { return body(dump_json(body_value)); }

// Every helper except raw passes through encode_frame, so they differ only in the body text.
FakeReply FakeReply::body(std::string_view text) { return raw(client::encode_frame(text)); }

FakeReply FakeReply::raw(std::string bytes) { return FakeReply{std::move(bytes), After::Keep}; }

// Empty bytes with After::Keep: serve writes nothing and goes on reading, so the client waits for
// an answer that never comes.
FakeReply FakeReply::silence() { return FakeReply{}; }

FakeReply FakeReply::hang_up() { return FakeReply{{}, After::Close}; }

// Rvalue-qualified so it chains on a temporary, e.g. FakeReply::ok(x).then_close().
FakeReply FakeReply::then_close() && {
  after = After::Close;
  return std::move(*this);
}

FakeReply FakeReply::then_reset() && {
  after = After::Reset;
  return std::move(*this);
}

struct FakeWireServer::Credentials {
  client::ScramCredentials keys;
};

struct FakeWireServer::Session {
  bool authenticated = false;
  std::optional<client::ScramServerSession> scram;
};

FakeWireServer::FakeWireServer() { start(); }

FakeWireServer::FakeWireServer(FakeScram scram) : scram_(std::move(scram)) {
  // Keys are derived once here and shared by every connection's handshake through credentials_.
  credentials_ = std::make_shared<const Credentials>(Credentials{
      client::derive_scram_credentials(scram_->password, scram_->salt, scram_->iterations)});
  start();
}

void FakeWireServer::start() {
  auto listener = listen_loopback(port_);
  if (!listener) {
    // Tests that use the server fail on their first connection with a clear error.
    port_ = 0;
    return;
  }
  listener_ = std::move(*listener);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set under the lock so that a connection accepted during shutdown is closed by
// accept_loop rather than served on a thread whose socket would never be shut down. The accept
// thread is joined before connection_threads_ is walked because only accept_loop appends to it.
FakeWireServer::~FakeWireServer() {
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    for (auto& [id, live] : live_) ::shutdown(live.fd, SHUT_RDWR);
  }
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept()
  if (accept_thread_.joinable()) accept_thread_.join();
  // No thread is added once the accept loop has ended.
  for (std::thread& t : connection_threads_) t.join();
}

std::string FakeWireServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeWireServer::push(FakeReply reply) {
  std::scoped_lock lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeWireServer::set_handler(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::scoped_lock lock(mu_);
  handler_ = std::move(shared);
}

void FakeWireServer::set_recording(bool on) {
  std::scoped_lock lock(mu_);
  recording_ = on;
}

std::vector<Received> FakeWireServer::received() const {
  std::scoped_lock lock(mu_);
  return received_;
}

std::size_t FakeWireServer::accepted() const {
  std::scoped_lock lock(mu_);
  return accepted_;
}

std::size_t FakeWireServer::closed() const {
  std::scoped_lock lock(mu_);
  return closed_;
}

bool FakeWireServer::wait_received(std::size_t frames, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // received_count_ rises even with recording off, so benchmarks can still wait on frame counts.
  return changed_.wait_for(lock, timeout, [&] { return received_count_ >= frames; });
}

bool FakeWireServer::wait_closed(std::size_t connections, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= connections; });
}

// Only the read side is shut, so serve sees end of file. It then reads dropped and reset under the
// lock, and these override whatever the last reply asked for.
void FakeWireServer::drop_connections(bool reset) {
  std::scoped_lock lock(mu_);
  for (auto& [id, live] : live_) {
    live.dropped = true;
    live.reset = reset;
    // Wakes the connection's thread, which then closes the socket itself.
    ::shutdown(live.fd, SHUT_RD);
  }
}

void FakeWireServer::accept_loop() {
  for (;;) {
    Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      return;  // shut down (EINVAL) or broken
    }
    // The lock is held until the thread exists, so serve cannot reach live_ before live_[id] is
    // set. When stopping, returning lets conn's destructor close the socket.
    std::scoped_lock lock(mu_);
    if (stopping_) return;
    const std::size_t id = ++accepted_;
    live_[id] = Live{conn.get()};
    connection_threads_.emplace_back(
        [this, id, c = std::move(conn)]() mutable { serve(std::move(c), id); });
    changed_.notify_all();
  }
}

void FakeWireServer::serve(Fd conn, std::size_t id) {
  Session session;
  bool reset = false;
  // One reader for the whole connection: it may hold the start of the client's next request.
  FdSource source(conn.get());
  BufferedReader in(source, client::kReadBufferBytes);
  for (;;) {
    auto frame = client::read_frame_or_eof(in, kMaxRequestBytes);
    // A read error, an oversized or cut frame, a timeout, or a clean end of file (an empty
    // optional) all end the connection.
    if (!frame || !*frame) break;
    Received got{id, std::move(**frame), Json()};
    // A body that is not JSON is still recorded, with a null json.
    if (auto parsed = parse_json(got.body)) got.json = std::move(*parsed);
    {
      // Recorded before the answer goes out, so a client that has its reply sees the record.
      std::scoped_lock lock(mu_);
      ++received_count_;
      if (recording_) received_.push_back(got);
    }
    changed_.notify_all();

    FakeReply reply = answer(got, session);
    // A failed write is ignored; the next read then fails and ends the loop.
    if (!reply.bytes.empty()) (void)write_all(conn.get(), reply.bytes);
    if (reply.after == FakeReply::After::Reset) reset = true;
    if (reply.after != FakeReply::After::Keep) break;
  }
  {
    std::scoped_lock lock(mu_);
    // The entry always exists because only this thread erases it.
    auto it = live_.find(id);
    if (it->second.dropped) reset = it->second.reset;
    // Forgotten before the close, so drop_connections never touches a reused descriptor.
    live_.erase(it);
  }
  if (reset) set_reset_on_close(conn.get());
  conn.reset();
  {
    std::scoped_lock lock(mu_);
    ++closed_;
  }
  changed_.notify_all();
}

// Authentication frames never consume queued replies. An unknown user gets the same message as a
// bad proof. session.scram is cleared whether or not the proof holds, so a failed attempt must
// start again with "authenticate". Before success, every other command gets "authentication
// required" and leaves the queue untouched.
FakeReply FakeWireServer::answer(const Received& frame, Session& session) {
  if (!scram_) return next_reply(frame);
  const std::string* cmd = find_string(frame.json, "cmd");
  const std::string* payload = find_string(frame.json, "payload");
  if (cmd != nullptr && *cmd == "authenticate") {
    if (payload == nullptr) return FakeReply::error("missing 'payload'");
    auto first = client::parse_client_first(*payload);
    if (!first) return FakeReply::error(first.error());
    if (first->user != scram_->user) return FakeReply::error("authentication failed");
    std::string suffix = scram_->nonce_suffix;
    if (suffix.empty()) {
      auto fresh = client::new_server_nonce_suffix();
      if (!fresh) return FakeReply::error(fresh.error());
      suffix = std::move(*fresh);
    }
    session.scram.emplace(std::move(*first), credentials_->keys, suffix);
    return FakeReply::ok(Json{{"payload", session.scram->server_first()}});
  }
  if (cmd != nullptr && *cmd == "authenticate_continue") {
    if (!session.scram) return FakeReply::error("authentication not started");
    if (payload == nullptr) return FakeReply::error("missing 'payload'");
    auto server_final = session.scram->server_final(*payload);
    session.scram.reset();
    if (!server_final) return FakeReply::error("authentication failed");
    session.authenticated = true;
    return FakeReply::ok(Json{{"payload", *server_final}});
  }
  if (!session.authenticated) return FakeReply::error("authentication required");
  return next_reply(frame);
}

// The queue is shared by all connections, so a queued reply goes to whichever frame gets here
// first. The handler is held through a shared_ptr copy, so set_handler during a call does not
// destroy the handler while it runs. The fallback echo of a non-JSON body is null data.
FakeReply FakeWireServer::next_reply(const Received& frame) {
  std::shared_ptr<const Handler> handler;
  {
    std::scoped_lock lock(mu_);
    if (!queue_.empty()) {
      FakeReply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
    handler = handler_;
  }
  // Called without the lock: a handler may block, for instance until other frames arrive.
  if (handler) return (*handler)(frame);
  return FakeReply::ok(frame.json);
}

}  // namespace tesvo::testing
