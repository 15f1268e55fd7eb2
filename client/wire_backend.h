// The stdio-mode Backend: runs each command over the database's wire protocol on a pooled
// connection. New connections are opened lazily, configured, and authenticated once when both a
// user and a password are set; at most kMaxIdle idle connections are kept, newest first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/frame.h"
#include "core/backend.h"
#include "core/expected.h"
#include "core/fd.h"

namespace tesvo::client {

constexpr std::size_t kMaxIdle = 4;
constexpr std::chrono::seconds kReceiveTimeout{30};

// Resolves "host:port", connects to the first address that accepts, then switches on
// TCP_NODELAY and sets the receive time-out (a failure of either setting is ignored).
Expected<Fd> connect_wire(const std::string& addr);

class WireBackend final : public Backend {
 public:
  // Opens one configured connection; connect_wire unless a test watches the attempts.
  using Connector = std::function<Expected<Fd>(const std::string& addr)>;

  WireBackend(std::string addr, std::optional<std::string> user,
              std::optional<std::string> password);
  WireBackend(std::string addr, std::optional<std::string> user,
              std::optional<std::string> password, Connector connector);

  // At most two attempts: a command is written again only when writing it the first time failed.
  Expected<Json> run_command(const DbCommand& command) override;
  // A failed connect, sign-in or exchange is a transport error; a refusal is an error.
  Expected<Json> run_classified(const DbCommand& command, CommandOutcome& outcome) override;

 private:
  Expected<Connection> acquire();
  void release(Connection connection);

  const std::string addr_;
  const std::optional<std::string> user_;
  const std::optional<std::string> password_;
  const Connector connector_;

  std::mutex mu_;                 // guards idle_ only, for one push or pop at a time
  std::vector<Connection> idle_;  // last released on top
};

}  // namespace tesvo::client
