/*
 * Serves a length-prefixed JSON protocol: WireServer accepts sockets, hands each to its own thread
 * running serve_connection, which reads request frames, passes each body to a per-connection
 * WireSession and writes back the ok/error envelope. WireSession lets the two authentication
 * commands through at any time and sends every other command to the engine only once
 * authenticated. The server and its connection threads share mu_, open_, active_ and idle_; stop()
 * sets stopping_, shuts down the listener and every open socket, then waits on idle_ until active_
 * falls to zero.
 */
#include "devdb/wire_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "client/frame.h"
#include "core/net.h"

namespace tesvo::devdb {

Json ok_envelope(Json data) { return Json{{"ok", true}, {"data", std::move(data)}}; }

Json error_envelope(std::string message) {
  return Json{{"ok", false}, {"error", std::move(message)}};
}

// With no users required the session starts authenticated, so commands reach the engine with
// access_ at its default of kReadWrite.
WireSession::WireSession(Engine& engine, const Credentials& credentials)
    : engine_(engine), credentials_(credentials), authenticated_(!credentials.users_required()) {}

Json WireSession::handle_body(std::string_view body) {
  auto request = parse_json(body);
  if (!request) return error_envelope("malformed request: " + request.error());
  return handle(*request);
}

Json WireSession::handle(const Json& request) {
  const std::string* cmd = find_string(request, "cmd");
  // Both authentication commands are matched before the authentication gate, so an unauthenticated
  // client can reach them.
  if (cmd != nullptr && *cmd == "authenticate") return authenticate(request);
  if (cmd != nullptr && *cmd == "authenticate_continue") return authenticate_continue(request);
  if (!authenticated_) return error_envelope("authentication required");
  auto result = engine_.run(request, access_);
  if (!result) return error_envelope(std::move(result.error().message));
  return ok_envelope(std::move(*result));
}

// Every way an authentication can go wrong gets the same answer, so a client learns nothing
// about which users exist.
Json WireSession::authenticate(const Json& request) {
  // Every new authenticate drops any exchange in progress, so a second client-first message
  // restarts the handshake.
  pending_.reset();
  if (!credentials_.users_required())
    return error_envelope("authentication is not enabled on this server");
  const std::string* payload = find_string(request, "payload");
  if (payload == nullptr) return error_envelope("authentication failed");
  auto first = client::parse_client_first(*payload);
  if (!first) return error_envelope("authentication failed");
  const WireUser* user = credentials_.user(first->user);
  if (user == nullptr) return error_envelope("authentication failed");
  auto suffix = client::new_server_nonce_suffix();
  if (!suffix) return error_envelope("authentication failed: " + suffix.error());
  pending_.emplace(std::move(*first), user->credentials, *suffix);
  // The user's access is held aside and copied into access_ only when authenticate_continue
  // succeeds.
  pending_access_ = user->access;
  return ok_envelope(Json{{"payload", pending_->server_first()}});
}

Json WireSession::authenticate_continue(const Json& request) {
  if (!pending_) return error_envelope("authentication failed");
  const std::string* payload = find_string(request, "payload");
  auto final_message = payload != nullptr ? pending_->server_final(*payload)
                                          : Expected<std::string>(fail("missing payload"));
  // The exchange is discarded whatever the outcome, so each server-first allows one proof; after a
  // failure the client must call authenticate again.
  pending_.reset();
  if (!final_message) return error_envelope("authentication failed");
  authenticated_ = true;
  access_ = pending_access_;
  return ok_envelope(Json{{"payload", std::move(*final_message)}});
}

Expected<std::unique_ptr<WireServer>> WireServer::start(std::string_view bind, Engine& engine,
                                                        const Credentials& credentials,
                                                        WireOptions options) {
  auto addrs = resolve_socket_addr(bind);
  if (!addrs) return Unexpected(std::move(addrs.error()));
  auto listener = listen_any(*addrs, 128);
  if (!listener) return Unexpected(std::move(listener.error()));
  std::unique_ptr<WireServer> server(new WireServer(engine, credentials, options));
  server->listener_ = std::move(*listener);
  return server;
}

// std::thread throws std::system_error when no thread can be created; that becomes false so run()
// can turn the client away.
bool start_detached(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

WireServer::~WireServer() { stop(); }

std::uint16_t WireServer::port() const { return local_port(listener_.get()); }

void WireServer::run() {
  while (!stopping_) {
    Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      // stop() shuts down the listener to break accept4, so stopping_ is checked before errno to
      // tell that apart from a transient failure.
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors and the like: wait a moment instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      std::scoped_lock lock(mu_);
      // Counting and registering under mu_ lets stop() see and shut down every connection;
      // refusing while stopping keeps new ones out once stop() has begun waiting. A refused conn
      // is closed by its Fd at continue.
      if (active_ >= options_.max_connections || stopping_) {
        const std::string body = dump_json(error_envelope("too many connections"));
        (void)client::write_frame(conn.get(), body);
        continue;
      }
      ++active_;
      open_.insert(conn.get());
    }
    set_nodelay(conn.get());
    const int fd = conn.get();
    // The descriptor stays ours until its thread exists, so that without a thread the client is
    // still connected to hear why. Once started, the thread owns it and may already have closed
    // it: from then on it is only released here, never touched.
    if (options_.start_thread([this, fd] { serve_connection(Fd(fd)); })) {
      (void)conn.release();
      continue;
    }
    {
      std::scoped_lock lock(mu_);
      open_.erase(fd);
      --active_;
    }
    // stop() may be waiting for active_ to reach zero.
    idle_.notify_all();
    // No thread to be had: turn the client away instead of ending the server.
    (void)client::write_frame(conn.get(), dump_json(error_envelope("server busy")));
  }
}

void WireServer::serve_connection(Fd conn) {
  (void)set_recv_timeout(conn.get(), options_.idle_timeout);
  // One reader for the whole connection: it may hold the start of the client's next request.
  FdSource source(conn.get());
  BufferedReader in(source, client::kReadBufferBytes);
  WireSession session(engine_, credentials_);
  while (!stopping_) {
    // An empty optional means the client closed cleanly between frames, which ends the loop
    // without a reply.
    auto frame = client::read_frame_or_eof(in, kMaxRequestBytes);
    if (!frame) {
      // An oversized request cannot be skipped safely; say why and hang up.
      if (frame.error() == "message too large") {
        (void)client::write_frame(
            conn.get(), dump_json(error_envelope("request too large (limit " +
                                                 std::to_string(kMaxRequestBytes) + " bytes)")));
      }
      break;
    }
    if (!*frame) break;
    std::string reply = dump_json(session.handle_body(**frame));
    // A reply past the client's frame limit is swapped for a short error envelope that states the
    // size, so the client gets a readable answer.
    if (reply.size() > client::kMaxReplyBytes) {
      reply = dump_json(error_envelope("reply too large (" + std::to_string(reply.size()) +
                                       " bytes, limit " + std::to_string(client::kMaxReplyBytes) +
                                       "); narrow the query or lower 'limit'"));
    }
    if (!client::write_frame(conn.get(), reply)) break;
  }
  // Removing from open_ and closing under mu_ keeps stop() from shutting down a descriptor number
  // that has been closed and possibly reused.
  std::scoped_lock lock(mu_);
  open_.erase(conn.get());
  conn.reset();
  --active_;
  idle_.notify_all();
}

void WireServer::stop() {
  // exchange makes stop() run once; the destructor's call after an explicit stop() returns at
  // once.
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_.get(), SHUT_RDWR);
  std::unique_lock lock(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  // Connection threads use this server's members, so stop() does not return until each has
  // finished.
  idle_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace tesvo::devdb
