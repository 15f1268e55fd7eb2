#include "http/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/net.h"
#include "core/text.h"

namespace tesvo::http {

namespace {

constexpr int kListenBacklog = 128;

// Bounded FIFO of accepted connections: one producer that never waits, many consumers that
// block. Its one mutex guards the receiving end too; a worker holds it only while waiting for
// and taking a connection.
class ConnectionQueue {
 public:
  explicit ConnectionQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  // false when full or closed; the connection is then left with the caller.
  bool offer(Fd& connection) {
    {
      std::scoped_lock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(connection));
    }
    ready_.notify_one();
    return true;
  }

  // nullopt once the queue is closed.
  std::optional<Fd> take() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    Fd connection = std::move(items_.front());
    items_.pop_front();
    return connection;
  }

  void close() {
    std::deque<Fd> dropped;
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
      dropped.swap(items_);  // closed outside the lock
    }
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Fd> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// The reading side of a connection. Each read waits at most the receive timeout; while a
// deadline is set, also no later than the deadline.
class ConnectionSource final : public ByteSource {
 public:
  ConnectionSource(int fd, std::chrono::milliseconds receive_timeout)
      : fd_(fd), receive_timeout_(receive_timeout) {}

  void set_deadline(std::chrono::steady_clock::time_point deadline) {
    deadline_ = deadline;
    expired_ = false;
  }
  void clear_deadline() { deadline_.reset(); }
  bool deadline_expired() const { return expired_; }

  Expected<std::size_t> read(char* buf, std::size_t n) override {
    // Without a deadline the socket's own receive timeout bounds the read.
    if (deadline_) {
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          expired_ = true;
          return fail("request head not complete in time");
        }
        const auto wait = std::min(left, receive_timeout_);
        pollfd p{fd_, POLLIN, 0};
        const auto wait_ms = std::min<std::int64_t>(wait.count(), INT_MAX);
        const int rc = ::poll(&p, 1, static_cast<int>(wait_ms));
        if (rc > 0) break;
        if (rc == 0 && wait < left) return fail("request head not complete in time");
        if (rc < 0 && errno != EINTR) {
          const int err = errno;
          return fail(os_error_text(err));
        }
      }
    }
    return read_some(fd_, buf, n);
  }

 private:
  int fd_;
  std::chrono::milliseconds receive_timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool expired_ = false;
};

void add(std::atomic<std::int64_t>* gauge, std::int64_t delta) {
  if (gauge != nullptr) gauge->fetch_add(delta, std::memory_order_relaxed);
}

// Adds one for as long as it lives.
class GaugeHold {
 public:
  explicit GaugeHold(std::atomic<std::int64_t>* gauge) : gauge_(gauge) { add(gauge_, 1); }
  ~GaugeHold() { add(gauge_, -1); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  std::atomic<std::int64_t>* gauge_;
};

std::string peer_address(int fd) {
  SockAddr peer;
  peer.len = sizeof peer.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.len) != 0) return {};
  return peer.to_string();
}

void log_to_stderr(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  (void)write_all(2, whole);  // one write, so lines of several threads do not interleave
}

}  // namespace

struct HttpServer::Shared {
  Shared(Handler h, ServerOptions o)
      : handler(std::move(h)), options(std::move(o)), queue(options.queue_capacity) {}

  void log(std::string_view line) const {
    if (options.log) {
      options.log(line);
    } else {
      log_to_stderr(line);
    }
  }

  const Handler handler;
  const ServerOptions options;
  ConnectionQueue queue;
};

namespace {

void serve_connection(Fd connection, const HttpServer::Shared& shared) {
  const ServerOptions& options = shared.options;
  // Counted from the accept; the count drops when the connection closes, whichever way this
  // returns.
  struct OpenConnection {
    std::atomic<std::int64_t>* gauge;
    ~OpenConnection() { add(gauge, -1); }
  } const counted{options.gauges.connections_open};
  const std::string peer = peer_address(connection.get());
  (void)set_recv_timeout(connection.get(), options.receive_timeout);  // else reads wait unbounded
  auto reading = connection.duplicate();
  if (!reading) return;
  ConnectionSource source(reading->get(), options.receive_timeout);
  BufferedReader in(source, kReadBufferBytes);
  for (;;) {
    source.set_deadline(std::chrono::steady_clock::now() + options.head_deadline);
    std::optional<Request> request = read_request_head(in);
    source.clear_deadline();
    // A head cut off by its deadline is dropped whole rather than served with the headers that
    // happened to arrive in time.
    if (source.deadline_expired()) return;
    if (!request || !read_request_body(in, connection.get(), *request)) return;
    const std::string* connection_header = request->header("connection");
    const bool close =
        connection_header != nullptr && equals_ignore_ascii_case(*connection_header, "close");
    request->peer = peer;
    const GaugeHold busy(options.gauges.workers_busy);
    const Response response = shared.handler(*request);
    write_response(connection.get(), response, close);
    if (close) return;
  }
}

void worker_loop(const std::shared_ptr<HttpServer::Shared>& shared) {
  for (;;) {
    std::optional<Fd> connection = shared->queue.take();
    if (!connection) return;
    add(shared->options.gauges.queue_depth, -1);
    // The connection's descriptors are closed by unwinding before the line is logged; the
    // worker then goes on with the next connection.
    try {
      serve_connection(std::move(*connection), *shared);
    } catch (const std::exception& e) {
      shared->log(std::string("[http] handler panicked: ") + e.what());
    } catch (...) {
      shared->log("[http] handler panicked: unknown panic");
    }
  }
}

}  // namespace

Expected<std::unique_ptr<HttpServer>> HttpServer::start(std::string_view bind, std::size_t workers,
                                                        Handler handler, ServerOptions options) {
  auto addrs = resolve_socket_addr(bind);
  if (!addrs) return Unexpected(std::move(addrs.error()));
  auto listener = listen_any(*addrs, kListenBacklog);
  if (!listener) return Unexpected(std::move(listener.error()));

  std::unique_ptr<HttpServer> server(new HttpServer());
  server->listener_ = std::move(*listener);
  server->shared_ = std::make_shared<Shared>(std::move(handler), std::move(options));
  workers = std::max<std::size_t>(workers, 1);
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      server->workers_.emplace_back(worker_loop, server->shared_);
    } catch (const std::system_error& e) {
      server->stop_workers();
      return fail(os_error_text(e.code().value()));
    }
    // Linux allows 15 characters and refuses longer names (ERANGE): from http-worker-1000 on,
    // a worker keeps the name it inherited, which is harmless.
    const std::string name = "http-worker-" + std::to_string(i);
    (void)::pthread_setname_np(server->workers_.back().native_handle(), name.c_str());
  }
  return server;
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return local_port(listener_.get()); }

void HttpServer::run() {
  for (;;) {
    Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) {
      const int err = errno;
      if (stopping_.load()) return;
      if (err == EINTR) continue;
      shared_->log("[http] accept error: " + os_error_text(err));
      continue;
    }
    set_nodelay(connection.get());
    const ServerGauges& gauges = shared_->options.gauges;
    // Counted before the offer, so that a worker taking it at once never sees the gauges
    // below zero.
    add(gauges.connections_open, 1);
    add(gauges.queue_depth, 1);
    if (!shared_->queue.offer(connection)) {
      add(gauges.queue_depth, -1);
      add(gauges.connections_open, -1);
      connection.reset();  // closed unanswered
      shared_->log("[http] connection rejected: queue full");
    }
  }
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  // Wakes an accept blocked in run().
  if (listener_.valid()) (void)::shutdown(listener_.get(), SHUT_RDWR);
  stop_workers();
}

void HttpServer::stop_workers() {
  if (shared_) shared_->queue.close();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void HttpServer::detach() {
  for (std::thread& worker : workers_) worker.detach();
  workers_.clear();
}

std::string serve(std::string_view bind, std::size_t workers, Handler handler,
                  ServerOptions options) {
  auto server = HttpServer::start(bind, workers, std::move(handler), std::move(options));
  if (!server) return std::move(server.error());
  (*server)->detach();
  (*server)->run();  // returns only after stop(), which the program never calls
  return "the server stopped";
}

}  // namespace tesvo::http
