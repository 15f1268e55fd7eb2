#include "client/wire_backend.h"

#include <utility>

#include "client/frame.h"
#include "client/scram.h"
#include "core/net.h"

namespace tesvo::client {

Expected<Fd> connect_wire(const std::string& addr) {
  auto addrs = resolve_socket_addr(addr);
  if (!addrs) return Unexpected(std::move(addrs.error()));
  auto conn = connect_any(*addrs);
  if (!conn) return conn;
  // Both are tuning; a socket that refuses them still works.
  set_nodelay(conn->get());
  (void)set_recv_timeout(conn->get(), kReceiveTimeout);
  return conn;
}

WireBackend::WireBackend(std::string addr, std::optional<std::string> user,
                         std::optional<std::string> password)
    : WireBackend(std::move(addr), std::move(user), std::move(password), connect_wire) {}

WireBackend::WireBackend(std::string addr, std::optional<std::string> user,
                         std::optional<std::string> password, Connector connector)
    : addr_(std::move(addr)),
      user_(std::move(user)),
      password_(std::move(password)),
      connector_(std::move(connector)) {
  idle_.reserve(kMaxIdle);
}

Expected<Connection> WireBackend::acquire() {
  {
    std::scoped_lock lock(mu_);
    if (!idle_.empty()) {
      // No liveness probe: a dead connection shows itself on use, and the retry rule covers it.
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  auto fd = connector_(addr_);
  if (!fd) return Unexpected(std::move(fd.error()));
  Connection conn(std::move(*fd));
  if (user_ && password_) {
    auto auth = scram_authenticate(conn, *user_, *password_);
    if (!auth) return fail(std::move(auth.error().message));
  }
  return conn;
}

void WireBackend::release(Connection connection) {
  std::optional<Connection> surplus;  // closed after the lock is dropped
  {
    std::scoped_lock lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(connection));
    } else {
      surplus = std::move(connection);
    }
  }
}

Expected<Json> WireBackend::run_command(const DbCommand& command) {
  CommandOutcome outcome = CommandOutcome::kOk;
  return run_classified(command, outcome);
}

Expected<Json> WireBackend::run_classified(const DbCommand& command, CommandOutcome& outcome) {
  // Every path out is a broken exchange except an answer, good or refused.
  outcome = CommandOutcome::kTransportError;
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == 2;
    auto conn = acquire();
    if (!conn) {
      if (!last) continue;  // the first failure is dropped
      return Unexpected(std::move(conn.error()));
    }
    auto reply = client::exchange(*conn, command);
    if (reply) {
      release(std::move(*conn));
      outcome = CommandOutcome::kOk;
      return std::move(*reply);
    }
    WireError& error = reply.error();
    switch (error.kind) {
      case WireErrorKind::ServerError:
        // A refusal says nothing against the connection.
        release(std::move(*conn));
        outcome = CommandOutcome::kError;
        return fail(std::move(error.message));
      case WireErrorKind::ReplyFailed:
        // The server may have acted on the command: never send it twice.
        return fail(std::move(error.message));
      case WireErrorKind::SendFailed:
        if (!last) continue;  // the connection closes here; the command goes out again
        return fail(std::move(error.message));
    }
    return fail(std::move(error.message));
  }
}

}  // namespace tesvo::client
