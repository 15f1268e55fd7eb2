/*
 * Turns "host:port" text, or a host and a port, into socket addresses, then opens TCP connections
 * or listeners on them. Literal addresses are parsed with inet_pton straight into a SockAddr. Any
 * other host goes through getaddrinfo, and only its IPv4 and IPv6 results are kept. connect_any
 * and listen_any try the list in order and return the first socket that works, or else the text of
 * the last OS error. The small setters change options on a descriptor that is already open.
 */
#include "core/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace tesvo {

// Any family other than AF_INET is formatted as IPv6. The address is put in brackets so the colon
// before the port cannot be confused with the colons inside it, e.g. "[::1]:80".
std::string SockAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

namespace {

// At most five digits pass the length test, so the loop cannot overflow unsigned. For example,
// "65536" passes the length test but fails v > 65535, "+80" gives 80, and both "" and "+" fail.
bool parse_port(std::string_view s, std::uint16_t& port) {
  // Decimal digits with an optional leading '+', as a u16.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

bool literal_v4(const std::string& host, std::uint16_t port, SockAddr& out) {
  sockaddr_in in{};
  // inet_pton returns 1 only for a dotted IPv4 literal. Names and IPv6 text return false here, and
  // `out` is not touched.
  if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return false;
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  std::memcpy(&out.storage, &in, sizeof in);
  out.len = sizeof in;
  return true;
}

bool literal_v6(const std::string& host, std::uint16_t port, SockAddr& out) {
  sockaddr_in6 in6{};
  // The host must come without brackets. On failure `out` is left as it was, so a caller can try
  // this after literal_v4 with the same SockAddr.
  if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return false;
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  std::memcpy(&out.storage, &in6, sizeof in6);
  out.len = sizeof in6;
  return true;
}

Expected<std::vector<SockAddr>> lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // AF_UNSPEC asks for both families, and SOCK_STREAM limits the results to TCP entries. The port
  // travels as a decimal service string, e.g. 8080 becomes "8080".
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    // errno is copied at once because it only means something when rc is EAI_SYSTEM. Building the
    // message could overwrite it.
    const int err = errno;
    std::string text = rc == EAI_SYSTEM ? os_error_text(err) : gai_strerror(rc);
    return fail("failed to lookup address information: " + text);
  }
  std::vector<SockAddr> out;
  // Results keep the resolver's order, which is the order the callers try them in. The vector can
  // be empty if only other families came back; connect_any and listen_any report that case.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SockAddr a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

Expected<std::vector<SockAddr>> resolve_socket_addr(std::string_view addr) {
  // Splitting at the last ':' lets a bracketed IPv6 host keep its inner colons, e.g. "[::1]:80"
  // gives host "[::1]" and port text "80".
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  std::string host(addr.substr(0, colon));
  const std::string_view port_text = addr.substr(colon + 1);
  // Literal socket addresses first: "1.2.3.4:80" and "[::1]:80".
  std::uint16_t port = 0;
  // The port is checked before any host handling, so a bad port fails even when the host is a
  // literal.
  if (parse_port(port_text, port)) {
    SockAddr a;
    if (literal_v4(host, port, a)) return std::vector<SockAddr>{a};
    // The brackets are stripped only for the IPv6 literal test, e.g. "[::1]" is tried as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
        literal_v6(host.substr(1, host.size() - 2), port, a)) {
      return std::vector<SockAddr>{a};
    }
  } else {
    return fail("invalid port value");
  }
  return lookup(host, port);
}

Expected<std::vector<SockAddr>> resolve_host(const std::string& host, std::uint16_t port) {
  SockAddr a;
  // IPv4 is tried first. A failed literal_v4 leaves `a` untouched, so literal_v6 starts from a
  // clean value.
  if (literal_v4(host, port, a) || literal_v6(host, port, a)) return std::vector<SockAddr>{a};
  return lookup(host, port);
}

Expected<Fd> connect_any(const std::vector<SockAddr>& addrs) {
  if (addrs.empty()) return fail("could not resolve to any addresses");
  std::string last_error;
  for (const SockAddr& a : addrs) {
    Fd fd(::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      const int err = errno;
      last_error = os_error_text(err);
      continue;
    }
    int rc;
    // connect is repeated only when a signal interrupts it. Any other error moves on to the next
    // address.
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.len);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    const int err = errno;
    last_error = os_error_text(err);
  }
  // Only the last address's error is kept; each earlier failure is overwritten.
  return fail(last_error);
}

Expected<Fd> listen_any(const std::vector<SockAddr>& addrs, int backlog) {
  if (addrs.empty()) return fail("could not resolve to any addresses");
  std::string last_error;
  for (const SockAddr& a : addrs) {
    Fd fd(::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      const int err = errno;
      last_error = os_error_text(err);
      continue;
    }
    const int one = 1;
    // SO_REUSEADDR lets the address be bound again while old connections linger. The || chain
    // stops at the first call that fails, so errno below belongs to that call.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
      const int err = errno;
      last_error = os_error_text(err);
      continue;
    }
    return fd;
  }
  return fail(last_error);
}

Expected<Fd> listen_loopback(std::uint16_t& port, int backlog) {
  SockAddr a;
  // Port 0 makes bind pick a free ephemeral port. The port actually chosen is then read back with
  // getsockname.
  literal_v4("127.0.0.1", 0, a);
  auto fd = listen_any({a}, backlog);
  // On failure the error is passed on and `port` is left unchanged.
  if (!fd) return fd;
  port = local_port(fd->get());
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns 0 when getsockname fails. Any family other than AF_INET is read as IPv6.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void set_nodelay(int fd) {
  // Disables Nagle's algorithm so small writes go out at once. A failure is ignored.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Expected<void> set_recv_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds, e.g. 2500 ms gives 2 s and 500000 us. With
  // SO_RCVTIMEO a zero value means no timeout.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  return {};
}

}  // namespace tesvo
