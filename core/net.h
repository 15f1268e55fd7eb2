// Address resolution and TCP sockets with the failure texts the program reports.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"

namespace tesvo {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family() const { return storage.ss_family; }
  std::string to_string() const;  // "1.2.3.4:80" or "[::1]:80"
};

// "host:port": a literal IPv4 or bracketed IPv6 socket address is used as it is; otherwise the
// text is split at its last ':' and the host resolved. Failures: "invalid socket address",
// "invalid port value", "failed to lookup address information: ...".
Expected<std::vector<SockAddr>> resolve_socket_addr(std::string_view addr);

// A host (an IPv4 dotted address or an unbracketed IPv6 address is used directly, anything else
// goes to the resolver) and a port.
Expected<std::vector<SockAddr>> resolve_host(const std::string& host, std::uint16_t port);

// Tries each address in order with a close-on-exec stream socket and a blocking connect;
// "could not resolve to any addresses" when the list is empty, else the last error.
Expected<Fd> connect_any(const std::vector<SockAddr>& addrs);

// Binds the first address that works with SO_REUSEADDR and listens.
Expected<Fd> listen_any(const std::vector<SockAddr>& addrs, int backlog);

// A loopback listener on an ephemeral port (for tests and helpers); the port is returned.
Expected<Fd> listen_loopback(std::uint16_t& port, int backlog = 128);
std::uint16_t local_port(int fd);

void set_nodelay(int fd);
Expected<void> set_recv_timeout(int fd, std::chrono::milliseconds timeout);

}  // namespace tesvo
