/*
 * The admin side of the program: a small blocking HTTP listener that answers /metrics, /livez and
 * /readyz, and the backend checks behind /readyz. Readiness::unready_reason runs at most one
 * backend check per interval, keeps the time of the last success and the text of the last failure,
 * and answers every probe from them. backend_check builds that check from the configuration: a
 * plain TCP connect, or for an https upstream a connect followed by a verified TLS handshake.
 * AdminServer threads each accept one connection, read one request, answer it and close it;
 * start_operations ties the metrics, readiness and server together when an admin address is
 * configured.
 */
#include "mcp/admin.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "core/net.h"
#include "core/text.h"
#include "http/tls.h"

namespace tesvo::mcp {
namespace {

// Marks "no attempt or success yet"; each use tests for it before subtracting, since now_ns minus
// INT64_MIN would overflow.
constexpr std::int64_t kNever = INT64_MIN;
constexpr int kAdminBacklog = 64;
// A probe or a scrape sends a few hundred bytes at once; a client slower than this is dropped
// so that it cannot keep the next probe waiting.
constexpr std::chrono::seconds kAdminReadTimeout{2};
// A readiness connect that takes longer than this counts as a failure.
constexpr std::chrono::milliseconds kConnectTimeout{1000};

// Time points become plain nanosecond counts so they can live in atomics shared between probe
// threads.
std::int64_t nanos(Readiness::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

http::Response plain(std::uint16_t status, std::string reason, std::string content_type,
                     std::string body) {
  http::Response response;
  response.status = status;
  response.reason = std::move(reason);
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  return response;
}

http::Response json_reply(std::uint16_t status, std::string reason, const Json& body) {
  return plain(status, std::move(reason), "application/json", dump_json(body));
}

// A connected socket, switched back to blocking with `timeout` on its reads.
Expected<Fd> connect_one(const SockAddr& addr, std::chrono::milliseconds timeout) {
  // Opened non-blocking so that the connect below can be bounded by poll and `timeout`.
  Fd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      return fail(os_error_text(err));
    }
    // Writability signals that the pending connect has ended, either way; SO_ERROR below tells
    // which.
    pollfd p{fd.get(), POLLOUT, 0};
    const int rc =
        ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(timeout.count(), INT_MAX)));
    if (rc == 0) return fail("connect timed out");
    if (rc < 0) {
      const int err = errno;
      return fail(os_error_text(err));
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      const int err = errno;
      return fail(os_error_text(err));
    }
    if (so_error != 0) return fail(os_error_text(so_error));
  }
  // Back to blocking so that later reads, such as a TLS handshake's, wait on the socket and end
  // only on the receive timeout set next.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  (void)set_recv_timeout(fd.get(), timeout);
  return fd;
}

// Tries the resolved addresses in order and returns the first that connects; when all fail, only
// the last address's error is reported.
Expected<Fd> connect_any_within(const std::string& host_port, std::chrono::milliseconds timeout) {
  auto addrs = resolve_socket_addr(host_port);
  if (!addrs) return Unexpected(std::move(addrs.error()));
  if (addrs->empty()) return fail("could not resolve to any addresses");
  std::string last;
  for (const SockAddr& addr : *addrs) {
    Expected<Fd> connected = connect_one(addr, timeout);
    if (connected) return connected;
    last = std::move(connected.error());
  }
  return fail(std::move(last));
}

// The host of "host:port" or "[v6]:port", as a TLS peer name.
std::string host_of(const std::string& authority) {
  // Cuts at the last colon, so "[::1]:443" becomes "[::1]" and then "::1", and "example.org:443"
  // becomes "example.org"; with no colon rfind gives npos and the whole text is kept.
  std::string host = authority.substr(0, authority.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// Listening and draining are decided without any check. Otherwise a new check runs only once
// kCheckInterval has passed since the last attempt, and readiness then depends on whether the last
// success is at most kFreshFor old.
std::optional<std::string> Readiness::unready_reason(Clock::time_point now) {
  if (!listening.load()) return "not listening";
  if (draining.load()) return "draining";
  const std::int64_t now_ns = nanos(now);
  const std::int64_t interval_ns = std::chrono::nanoseconds(kCheckInterval).count();
  const std::int64_t attempt = last_attempt_ns_.load();
  if (attempt == kNever || now_ns - attempt >= interval_ns) {
    // try_to_lock: a probe that finds another one checking does not wait but answers from the
    // stored times and error.
    std::unique_lock lock(checking_, std::try_to_lock);
    // Another probe may have checked while this one waited for nothing: look again.
    const std::int64_t again = last_attempt_ns_.load();
    if (lock.owns_lock() && (again == kNever || now_ns - again >= interval_ns)) {
      // The attempt time is stored before the check, so a slow or failing check still holds the
      // next one off for a whole interval.
      last_attempt_ns_.store(now_ns);
      Expected<void> answered = check_();
      if (answered) {
        last_success_ns_.store(now_ns);
      } else {
        std::scoped_lock error_lock(error_mu_);
        // The error text is a string and so sits behind its own mutex; a success does not clear
        // it, but a fresh success is answered first.
        last_error_ = std::move(answered.error());
      }
    }
  }
  const std::int64_t success = last_success_ns_.load();
  if (success != kNever && now_ns - success <= std::chrono::nanoseconds(kFreshFor).count()) {
    return std::nullopt;
  }
  std::scoped_lock error_lock(error_mu_);
  // Reached when no success is fresh and no check has failed yet.
  if (last_error_.empty()) return "backend not checked yet";
  return "backend unreachable: " + last_error_;
}

// Only reachability counts: the connected socket is closed when `connected` goes out of scope.
Expected<void> connect_check(const std::string& host_port, std::chrono::milliseconds timeout) {
  Expected<Fd> connected = connect_any_within(host_port, timeout);
  if (!connected) return Unexpected(std::move(connected.error()));
  return {};
}

// A full handshake, including certificate and host name verification; the session is dropped as
// soon as it succeeds.
Expected<void> tls_check(const http::TlsContext& context, const std::string& host_port,
                         std::chrono::milliseconds timeout) {
  Expected<Fd> connected = connect_any_within(host_port, timeout);
  if (!connected) return Unexpected(std::move(connected.error()));
  auto session = http::TlsStream::connect(context, connected->get(), host_of(host_port));
  if (!session) return Unexpected(std::move(session.error()));
  return {};
}

Expected<std::string> url_authority(std::string_view url) {
  std::string_view rest = url;
  std::string port = "80";
  if (rest.rfind("https://", 0) == 0) {
    rest.remove_prefix(8);
    port = "443";
  } else if (rest.rfind("http://", 0) == 0) {
    rest.remove_prefix(7);
  } else {
    return fail("upstream is not an http or https URL");
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return fail("upstream names no host");
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  // A colon counts as a port separator only after the closing bracket, so the colons inside
  // "[::1]" are not taken for one.
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (has_port) return std::string(authority);
  return std::string(authority) + ":" + port;
}

// In stdio mode the check connects to config.addr. Otherwise the URL is parsed on each call, so an
// unusable URL fails every check with its reason, as an unreadable CA bundle does.
Readiness::Check backend_check(const ServerConfig& config) {
  if (config.mode == Mode::kStdio) {
    return [addr = config.addr] { return connect_check(addr, kConnectTimeout); };
  }
  const bool https = config.upstream.rfind("https://", 0) == 0;
  // The context is made once; a bundle that cannot be read fails every check with its reason.
  Expected<std::shared_ptr<const http::TlsContext>> context =
      https ? http::TlsContext::create(config.upstream_ca)
            : Expected<std::shared_ptr<const http::TlsContext>>(nullptr);
  return [upstream = config.upstream, https, context = std::move(context)]() -> Expected<void> {
    Expected<std::string> authority = url_authority(upstream);
    if (!authority) return Unexpected(std::move(authority.error()));
    if (!https) return connect_check(*authority, kConnectTimeout);
    if (!context) return fail(context.error());
    return tls_check(**context, *authority, kConnectTimeout);
  };
}

// Anything other than GET or HEAD on one of the three paths gets the 404; a POST to /metrics is
// one such case.
http::Response admin_response(const http::Request& request, const Metrics& metrics,
                              Readiness& readiness) {
  const bool get = request.method == "GET" || request.method == "HEAD";
  http::Response response = json_reply(
      404, "Not Found", Json{{"error", "the admin routes are /metrics, /livez, /readyz"}});
  if (get && request.path == "/metrics") {
    response = plain(200, "OK", "text/plain; version=0.0.4; charset=utf-8", metrics.render());
  } else if (get && request.path == "/livez") {
    response = json_reply(200, "OK", Json{{"status", "ok"}});
  } else if (get && request.path == "/readyz") {
    const std::optional<std::string> reason = readiness.unready_reason();
    response = reason ? json_reply(503, "Service Unavailable",
                                   Json{{"status", "unready"}, {"reason", *reason}})
                      : json_reply(200, "OK", Json{{"status", "ready"}});
  }
  // HEAD builds the same response as GET and only marks it so that the body is left out.
  response.head_only = request.method == "HEAD";
  return response;
}

Expected<std::unique_ptr<AdminServer>> AdminServer::start(std::string_view bind,
                                                          const Metrics& metrics,
                                                          Readiness& readiness,
                                                          std::size_t threads) {
  auto addrs = resolve_socket_addr(bind);
  if (!addrs) return Unexpected(std::move(addrs.error()));
  auto listener = listen_any(*addrs, kAdminBacklog);
  if (!listener) return Unexpected(std::move(listener.error()));
  std::unique_ptr<AdminServer> server(new AdminServer(metrics, readiness));
  server->listener_ = std::move(*listener);
  // The stop signals are for the transport to take: these threads never receive them.
  sigset_t stop_signals;
  sigset_t before;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  (void)::pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
  // At least one thread runs even when `threads` is 0.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    try {
      // The raw pointer stays valid for each thread's life because the destructor joins every
      // thread before the server goes away.
      server->threads_.emplace_back([raw = server.get()] { raw->run(); });
    } catch (const std::system_error& e) {
      (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return fail(os_error_text(e.code().value()));  // the destructor joins the others
    }
    const std::string name = "admin-" + std::to_string(i);
    (void)::pthread_setname_np(server->threads_.back().native_handle(), name.c_str());
  }
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return server;
}

AdminServer::~AdminServer() {
  // Set before the shutdown so that a thread whose accept then fails sees it and returns instead
  // of looping.
  stopping_.store(true);
  // Wakes the threads blocked in accept.
  if (listener_.valid()) (void)::shutdown(listener_.get(), SHUT_RDWR);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::uint16_t AdminServer::port() const { return local_port(listener_.get()); }

std::string AdminServer::address() const {
  SockAddr local;
  local.len = sizeof local.storage;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&local.storage), &local.len) !=
      0) {
    // Falls back to the port alone when the bound address cannot be read.
    return std::to_string(port());
  }
  return local.to_string();
}

// Any read failure, timeout or malformed request just closes the connection, and the loop takes
// the next one.
void AdminServer::run() {
  while (!stopping_.load()) {
    Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      if (stopping_.load()) return;
      continue;  // EINTR, or a client that went away before it was accepted
    }
    (void)set_recv_timeout(connection.get(), kAdminReadTimeout);
    FdSource source(connection.get());
    BufferedReader in(source, http::kReadBufferBytes);
    // Probes and scrapes send no body; one that asks to continue is told to.
    const int fd = connection.get();
    const http::ContinueWriter send_continue = [fd] {
      (void)write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      return true;
    };
    std::optional<http::Request> request = http::read_request(in, send_continue);
    // With no request, `connection` closes the socket on `continue` and no reply is sent.
    if (!request) continue;
    // One request per connection: a scraper that keeps its connection open must not hold this
    // thread away from the next probe.
    http::write_response(connection.get(), admin_response(*request, metrics_, readiness_), true);
  }
}

}  // namespace tesvo::mcp

#include "mcp/log.h"

namespace tesvo::mcp {

// Without an admin address the result is success holding a null pointer, so callers must test it.
// The address logged comes from the bound socket, so a requested port 0 shows the port actually
// chosen.
Expected<std::unique_ptr<Operations>> start_operations(const ServerConfig& config,
                                                       const Logger& logger) {
  if (!config.admin) return std::unique_ptr<Operations>();
  auto operations = std::make_unique<Operations>(config);
  auto server = AdminServer::start(*config.admin, operations->metrics, operations->readiness);
  if (!server) return Unexpected(std::move(server.error()));
  operations->server = std::move(*server);
  logger.admin_listening(operations->server->address());
  return operations;
}

}  // namespace tesvo::mcp
