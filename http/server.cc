#include "http/server.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "core/net.h"
#include "core/text.h"

namespace tesvo::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 128;
// epoll keys: the listener, the wake-up descriptor, then one per connection.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;
constexpr std::uint64_t kFirstConnectionKey = 2;
constexpr int kMaxEvents = 256;
// One read per readiness event, so that no connection delays the others for long.
constexpr std::size_t kReadBytes = 65536;
// Timers are looked at this often; every timeout holds to within this much.
constexpr std::chrono::milliseconds kTick{50};
// Accepted in one go before the poller looks at its other connections again.
constexpr int kAcceptBurst = 64;
// During a drain, a connection that has not sent its first request gets this long for it: it
// may be a balancer's, with the request already on its way.
constexpr std::chrono::milliseconds kFirstRequestGrace{1000};
constexpr std::chrono::seconds kRejectLogInterval{1};
// How long the poller may be left, or a queued request wait beside an idle worker, before the
// watcher steps in.
constexpr std::chrono::nanoseconds kWatchPeriod{1000000};
// How long the poller waits for events while a connection it has heard from is not yet back
// from its worker (a moment, rarely).
constexpr std::chrono::milliseconds kNotYetBackWait{1};
// Below this average time in the handler, a request is short: its worker serves it without
// waking another for the poller or for the requests read with it.
constexpr std::int64_t kShortRequestNs = 20000;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

void log_to_stderr(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  (void)write_all(2, whole);  // one write, so lines of several threads do not interleave
}

// One client connection. The poller owns it while it waits for bytes; from the moment its
// request is queued until the reply is written a worker owns it, and the poller touches
// nothing of it but its flags.
struct Connection {
  std::uint64_t key = 0;
  Fd fd;
  RequestAssembler in;

  // The poller's own.
  bool with_worker = false;
  std::uint64_t handoffs = 0;  // tells a late hand-back from the current one
  bool served = false;         // has carried a request
  bool ended = false;          // the peer sent its last byte
  bool paused = false;         // waits for room in the body budget
  bool head_begun = false;
  std::uint64_t body_order = 0;  // place among the bodies being read; 0: none
  std::uint64_t counted = 0;     // body bytes counted in the budget
  Clock::time_point last_bytes;  // or the accept, or the end of the last reply
  Clock::time_point head_started;
  std::string peer;  // the client's address, given to every request

  // Travels to the worker.
  Request request;
  std::uint64_t request_bytes = 0;  // released from the budget once the reply is written

  // Set by the worker once it has re-armed the connection: the hand-off it is done with. The
  // release store orders everything the worker did with the connection, the re-arm included,
  // before whatever the poller does once it sees the value.
  std::atomic<std::uint64_t> returned{0};
  Clock::time_point replied_at;  // written before `returned`
};

// A worker gives a connection back to the poller: to read on (the next request has begun to
// arrive) or to close.
struct HandBack {
  std::uint64_t key;
  std::uint64_t handoff;
  bool keep;
};

// Gauges are shown as they are; a null one is not watched.
void set_gauge(std::atomic<std::int64_t>* gauge, std::size_t value) {
  if (gauge != nullptr) gauge->store(static_cast<std::int64_t>(value), std::memory_order_relaxed);
}

void add_gauge(std::atomic<std::int64_t>* gauge, std::int64_t delta) {
  if (gauge != nullptr) gauge->fetch_add(delta, std::memory_order_relaxed);
}

std::string peer_address(int fd) {
  SockAddr peer;
  peer.len = sizeof peer.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer.storage), &peer.len) != 0) return {};
  return peer.to_string();
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

class Poller;

struct HttpServer::Shared {
  Shared(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  void log(std::string_view line) const {
    if (options.log) {
      options.log(line);
    } else {
      log_to_stderr(line);
    }
  }

  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd.get(), &one, sizeof one);
  }

  // A worker with nothing to do waits in its own slot, so that work can be handed to it
  // directly and the worker idle for the shortest time (its caches warm) takes the next one.
  struct IdleSlot {
    std::atomic<int> ready{0};
    Connection* connection = nullptr;  // a request to serve
    bool lead = false;                 // or the poller to run; neither: the queue was closed
  };

  enum class Order { kServe, kLead, kExit };
  struct Work {
    Order order;
    Connection* connection;
  };

  // A plain futex wait and wake: the library's atomic wait spins and yields first, which on a
  // busy machine takes the processor from the thread that would give it work.
  static void futex_wait(std::atomic<int>& word, int seen, const timespec* timeout = nullptr) {
    (void)::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout,
                    nullptr, 0);
  }

  static void futex_wake(std::atomic<int>& word) {
    (void)::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                    nullptr, 0);
  }

  static void wake_slot(IdleSlot& slot) {
    slot.ready.store(1, std::memory_order_release);
    futex_wake(slot.ready);
  }

  // What a worker does next: a queued request, else the poller if nobody runs it, else it
  // waits until it is given one of those.
  Work next(IdleSlot& slot) {
    {
      std::scoped_lock lock(queue_mu);
      if (queue_closed) return {Order::kExit, nullptr};
      if (!queue.empty()) {
        Connection* c = queue.front();
        queue.pop_front();
        ++dequeued;
        queue_changed();
        return {Order::kServe, c};
      }
      if (!poller_taken) {
        take_poller();
        return {Order::kLead, nullptr};
      }
      slot.ready.store(0);
      slot.connection = nullptr;
      slot.lead = false;
      idle.push_back(&slot);
    }
    while (slot.ready.load(std::memory_order_acquire) == 0) futex_wait(slot.ready, 0);
    if (slot.lead) return {Order::kLead, nullptr};
    if (slot.connection != nullptr) return {Order::kServe, slot.connection};
    return {Order::kExit, nullptr};
  }

  // Gives whole requests to idle workers, or queues them. With `keep_first`, the caller (a
  // worker running the poller) keeps the first one and leaves the poller. While requests are
  // short, it queues the others and leaves the poller to whoever is free next, without waking
  // anyone: a short request then costs no hand-over at all, and the watcher wakes idle workers
  // for whatever waits longer than its period. Requests that take longer (an upstream call)
  // would wait behind each other that way, so the others go to idle workers at once, and one
  // more idle worker takes the poller.
  Connection* dispatch(std::vector<Connection*>& ready, bool keep_first) {
    const bool lazy = keep_first && handler_ns.load(std::memory_order_relaxed) < kShortRequestNs;
    Connection* mine = nullptr;
    std::vector<IdleSlot*> waking;
    bool notify_watch = false;
    {
      std::scoped_lock lock(queue_mu);
      std::size_t i = 0;
      if (keep_first && !ready.empty()) mine = ready[i++];
      for (; i < ready.size() && !queue_closed; ++i) {
        if (lazy || idle.empty()) {
          queue.push_back(ready[i]);
          ++enqueued;
          continue;
        }
        IdleSlot* slot = idle.back();
        idle.pop_back();
        slot->connection = ready[i];
        waking.push_back(slot);
      }
      queue_changed();
      // The poller's own, so emptied before the poller is left.
      ready.clear();
      if (keep_first && !lazy && !idle.empty() && !queue_closed) {
        IdleSlot* slot = idle.back();
        idle.pop_back();
        slot->lead = true;
        ++poller_turns;
        waking.push_back(slot);
      } else if (keep_first) {
        poller_taken = false;
        notify_watch = watch_parked;
        watch_parked = false;
      }
    }
    for (IdleSlot* slot : waking) wake_slot(*slot);
    if (notify_watch) notify_watcher();
    return mine;
  }

  // The watcher (the thread in run()) hands the poller to an idle worker; false if none is.
  bool pass_poller_to_idle_worker() {
    IdleSlot* slot = nullptr;
    {
      std::scoped_lock lock(queue_mu);
      if (idle.empty()) return false;
      slot = idle.back();
      idle.pop_back();
      slot->lead = true;
      ++poller_turns;
    }
    wake_slot(*slot);
    return true;
  }

  void notify_watcher() {
    watch_word.fetch_add(1, std::memory_order_release);
    futex_wake(watch_word);
  }

  // The poller stops for good: the drain is over or the server stops. It stays taken, so that
  // no worker runs it again.
  void poller_done() {
    {
      std::scoped_lock lock(queue_mu);
      poller_finished = true;
    }
    notify_watcher();
  }

  void close_queue() {
    std::vector<IdleSlot*> waking;
    {
      std::scoped_lock lock(queue_mu);
      queue_closed = true;
      queue.clear();  // the connections stay with the poller, which frees them
      waking.swap(idle);
    }
    for (IdleSlot* slot : waking) wake_slot(*slot);
  }

  // A running average of how long the handler takes, which tells short requests from ones
  // that wait on something; updated without a lock, so only roughly.
  void note_handler_time(Clock::duration took) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    const std::int64_t old = handler_ns.load(std::memory_order_relaxed);
    handler_ns.store(old + (ns - old) / 8, std::memory_order_relaxed);
  }

  // Under queue_mu.
  void take_poller() {
    poller_taken = true;
    ++poller_turns;
  }

  // Under queue_mu.
  void queue_changed() {
    waiting.store(queue.size());
    set_gauge(options.gauges.queue_depth, queue.size());
  }

  const Handler handler;
  const ServerOptions options;
  Fd listener;
  Fd epoll_fd;
  Fd wake_fd;

  std::mutex queue_mu;
  std::deque<Connection*> queue;  // whole requests waiting for a worker
  std::vector<IdleSlot*> idle;    // most recently idle last
  bool queue_closed = false;
  std::atomic<std::size_t> waiting{0};
  // The poller runs on one thread at a time: a worker with nothing else to do, or the watcher
  // while every worker is busy.
  bool poller_taken = false;
  bool poller_finished = false;
  // Counted so that the watcher can tell what has moved since it last looked.
  std::uint64_t poller_turns = 0;
  std::uint64_t enqueued = 0;
  std::uint64_t dequeued = 0;
  bool watch_parked = false;  // the watcher sleeps until there is something to watch
  std::atomic<int> watch_word{0};
  std::atomic<std::int64_t> handler_ns{0};

  std::mutex handed_back_mu;
  std::vector<HandBack> handed_back;

  std::atomic<std::uint64_t> body_held{0};
  std::atomic<std::size_t> paused{0};
  std::atomic<bool> draining{false};
  std::atomic<bool> drain_requested{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<std::uint64_t> finished_in_drain{0};  // replies written once it had begun

  std::unique_ptr<Poller> poller;
};

namespace {

using Shared = HttpServer::Shared;

bool arm(const Shared& shared, int fd, std::uint64_t key, int op = EPOLL_CTL_MOD) {
  epoll_event ev{};
  // One event at a time: the connection is not reported again until it is re-armed, so a
  // worker can take it without the poller seeing its bytes.
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = key;
  return ::epoll_ctl(shared.epoll_fd.get(), op, fd, &ev) == 0;
}

void serve_request(Connection& c, Shared& shared) {
  bool keep = false;
  add_gauge(shared.options.gauges.workers_busy, 1);
  // The failure guard: the connection is closed without more bytes, the worker goes on.
  try {
    const std::string* connection_header = c.request.header("connection");
    const bool asked_close =
        connection_header != nullptr && equals_ignore_ascii_case(*connection_header, "close");
    const Clock::time_point started = Clock::now();
    const Response response = shared.handler(c.request);
    shared.note_handler_time(Clock::now() - started);
    // Read after the handler: a drain that began meanwhile closes this connection too.
    const bool draining = shared.draining.load();
    const bool close = asked_close || draining;
    write_response(c.fd.get(), response, close);
    if (draining) shared.finished_in_drain.fetch_add(1);
    keep = !close;
  } catch (const std::exception& e) {
    shared.log(std::string("[http] handler panicked: ") + e.what());
  } catch (...) {
    shared.log("[http] handler panicked: unknown panic");
  }
  add_gauge(shared.options.gauges.workers_busy, -1);
  c.request = Request();
  shared.body_held.fetch_sub(c.request_bytes);
  const bool budget_freed = c.request_bytes > 0 && shared.paused.load() > 0;
  c.request_bytes = 0;

  // The usual case: the connection is re-armed at once and the poller takes it back when its
  // next bytes arrive, or when it next looks at the timers; nothing else is said. Bytes of a
  // next request already here, a connection to close, or a failed re-arm are the poller's to
  // deal with, and it is told.
  HandBack entry{c.key, c.handoffs, keep};
  if (keep && !c.in.has_partial_request()) {
    c.replied_at = Clock::now();
    if (arm(shared, c.fd.get(), entry.key)) {
      c.returned.store(entry.handoff, std::memory_order_release);
      // From here on the connection is the poller's again: nothing of it is touched.
      if (budget_freed) shared.wake();
      return;
    }
    entry.keep = false;
  }
  {
    std::scoped_lock lock(shared.handed_back_mu);
    shared.handed_back.push_back(entry);
  }
  shared.wake();
}

}  // namespace

// Holds every open connection and reads them as bytes arrive, on whichever thread has taken it.
class Poller {
 public:
  explicit Poller(Shared& shared) : s_(shared), buf_(new char[kReadBytes]) {}

  // On a worker: runs until a request is there and returns it for this worker to serve;
  // nullptr once the poller is done.
  Connection* lead_as_worker() {
    for (;;) {
      if (!turn()) {
        s_.poller_done();
        return nullptr;
      }
      if (!ready_.empty()) return s_.dispatch(ready_, true);
    }
  }

  // On the watcher, while every worker is busy: hands each request on, and gives the poller
  // to the first worker that is idle. False once the poller is done.
  bool lead_as_watcher() {
    for (;;) {
      if (!turn()) {
        s_.poller_done();
        return false;
      }
      if (!ready_.empty()) (void)s_.dispatch(ready_, false);
      if (s_.pass_poller_to_idle_worker()) return true;
    }
  }

 private:
  // Waits up to a tick for events, reads what arrived and looks at the timers; whole requests
  // collect in ready_. False once the server stops or the drain is over.
  bool turn() {
    if (s_.stop_requested.load()) return false;
    epoll_event events[kMaxEvents];
    const auto wait = not_yet_back_.empty() ? kTick : kNotYetBackWait;
    const int n =
        ::epoll_wait(s_.epoll_fd.get(), events, kMaxEvents, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      s_.log("[http] poll error: " + os_error_text(err));
      return false;
    }
    // After the wait, so that a request that arrived after the drain was asked for is read,
    // and then served on this thread, with the drain begun.
    if (!draining_ && s_.drain_requested.load()) begin_drain();
    // The wake-up count is cleared before the hand-backs are taken, so that one handed back
    // meanwhile leaves the count set and the next wait returns at once.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeKey) {
        std::uint64_t count = 0;
        (void)!::read(s_.wake_fd.get(), &count, sizeof count);
      }
    }
    take_handed_back();
    if (!not_yet_back_.empty()) read_those_back();
    for (int i = 0; i < n; ++i) on_event(events[i].data.u64);
    const Clock::time_point now = Clock::now();
    if (now - last_tick_ >= kTick) {
      last_tick_ = now;
      check_timers(now);
      if (listener_resting_) wake_listener();
    }
    if (!paused_.empty()) resume_paused();
    if (draining_ && (conns_.empty() || now >= drain_deadline_)) {
      finish_drain();
      return false;
    }
    return true;
  }

 private:
  void on_event(std::uint64_t key) {
    if (key == kListenerKey) {
      if (s_.listener.valid()) accept_some(kAcceptBurst);  // not once a drain closed it
      return;
    }
    if (key == kWakeKey) return;
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    Connection& c = *it->second;
    // Its worker has re-armed it and is about to say so: looked at again in the next turns.
    if (c.with_worker && !take_back(c)) {
      not_yet_back_.push_back(key);
      return;
    }
    read_from(c);
  }

  // Takes at most `limit` waiting connections (0: all of them).
  void accept_some(int limit) {
    for (int i = 0; limit == 0 || i < limit; ++i) {
      Fd fd(::accept4(s_.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd.valid()) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (!out_of_descriptors(err)) {
          s_.log("[http] accept error: " + os_error_text(err));
          return;
        }
        // The waiting connection stays waiting, so retrying at once would spin and log without
        // end: the listener rests until the next tick, and the line is written once a second.
        (void)::epoll_ctl(s_.epoll_fd.get(), EPOLL_CTL_DEL, s_.listener.get(), nullptr);
        listener_resting_ = true;
        const Clock::time_point now = Clock::now();
        if (!exhausted_once_ || now - last_exhausted_log_ >= kRejectLogInterval) {
          exhausted_once_ = true;
          last_exhausted_log_ = now;
          s_.log("[http] accept error: " + os_error_text(err));
        }
        return;
      }
      if (conns_.size() >= s_.options.max_connections) {
        fd.reset();  // closed unanswered
        const Clock::time_point now = Clock::now();
        if (!rejected_once_ || now - last_reject_log_ >= kRejectLogInterval) {
          rejected_once_ = true;
          last_reject_log_ = now;
          s_.log("[http] connection rejected: too many connections");
        }
        continue;
      }
      if (s_.waiting.load() >= s_.options.queue_capacity) {
        fd.reset();  // closed unanswered
        s_.log("[http] connection rejected: queue full");
        continue;
      }
      set_nodelay(fd.get());
      // A client that stops reading its reply cannot hold a worker for ever.
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(s_.options.body_timeout).count();
      const timeval tv{static_cast<time_t>(micros / 1000000),
                       static_cast<suseconds_t>(micros % 1000000)};
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      auto c = std::make_unique<Connection>();
      c->key = next_key_++;
      c->fd = std::move(fd);
      c->in = RequestAssembler(s_.options.max_body_bytes);
      c->last_bytes = Clock::now();
      c->peer = peer_address(c->fd.get());
      if (!arm(s_, c->fd.get(), c->key, EPOLL_CTL_ADD)) continue;
      conns_.emplace(c->key, std::move(c));
      set_gauge(s_.options.gauges.connections_open, conns_.size());
    }
  }

  static bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
  }

  void wake_listener() {
    listener_resting_ = false;
    if (!s_.listener.valid()) return;  // a drain has closed it
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerKey;
    (void)::epoll_ctl(s_.epoll_fd.get(), EPOLL_CTL_ADD, s_.listener.get(), &ev);
  }

  bool may_read_body(const Connection& c) const {
    if (s_.body_held.load() + kReadBytes <= s_.options.body_budget) return true;
    // The oldest body always goes on, so that a full budget cannot stall every body at once.
    return !bodies_.empty() && bodies_.begin()->second == c.key;
  }

  void read_from(Connection& c) {
    if (c.in.in_body() && !may_read_body(c)) {
      c.paused = true;
      paused_.push_back(c.key);
      s_.paused.fetch_add(1);
      return;
    }
    const ssize_t n = ::recv(c.fd.get(), buf_.get(), kReadBytes, MSG_DONTWAIT);
    if (n < 0) {
      if (would_block(errno)) {
        rearm(c);
      } else {
        close(c);
      }
      return;
    }
    if (n == 0) {
      c.ended = true;
      c.in.end_of_stream();
    } else {
      c.in.append(std::string_view(buf_.get(), static_cast<std::size_t>(n)));
      c.last_bytes = Clock::now();
    }
    progress(c);
  }

  void progress(Connection& c) {
    const int fd = c.fd.get();
    const RequestAssembler::Progress step = c.in.advance([fd] {
      // A new request's reply has not begun, so the socket has room for these few bytes; a
      // failed write is not a reason to drop the request.
      (void)!::send(fd, kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      return true;
    });
    if (!c.head_begun && c.in.has_partial_request()) {
      c.head_begun = true;
      c.head_started = Clock::now();
    }
    count_body(c);
    switch (step) {
      case RequestAssembler::Progress::kEnd:
        close(c);
        return;
      case RequestAssembler::Progress::kReady:
        hand_off(c);
        return;
      case RequestAssembler::Progress::kNeedMore:
        if (c.ended) {
          close(c);
          return;
        }
        if (draining_ && idle(c) && c.served) {
          close(c);
          return;
        }
        rearm(c);
        return;
    }
  }

  void count_body(Connection& c) {
    const std::uint64_t held = c.in.body_bytes();
    if (held >= c.counted) {
      s_.body_held.fetch_add(held - c.counted);
    } else {
      s_.body_held.fetch_sub(c.counted - held);
    }
    c.counted = held;
    if (c.in.in_body() && c.body_order == 0) {
      c.body_order = next_body_order_++;
      bodies_.emplace(c.body_order, c.key);
    }
  }

  // The connection's one-shot event has fired, so it stays silent until its worker re-arms it.
  void hand_off(Connection& c) {
    c.request = c.in.take_request();
    c.request.peer = c.peer;
    c.request_bytes = c.counted;  // still counted until the worker is done with them
    c.counted = 0;
    if (c.body_order != 0) bodies_.erase(c.body_order);
    c.body_order = 0;
    c.head_begun = false;
    c.served = true;
    c.with_worker = true;
    ++c.handoffs;
    ready_.push_back(&c);
  }

  void take_handed_back() {
    std::vector<HandBack> back;
    {
      std::scoped_lock lock(s_.handed_back_mu);
      back.swap(s_.handed_back);
    }
    for (const HandBack& b : back) {
      auto it = conns_.find(b.key);
      if (it == conns_.end()) continue;
      Connection& c = *it->second;
      if (c.handoffs != b.handoff) continue;
      if (!b.keep) {
        c.with_worker = false;
        close(c);
        continue;
      }
      if (!c.with_worker) continue;
      c.with_worker = false;
      c.last_bytes = Clock::now();
      if (draining_ && !c.in.has_partial_request()) {
        close(c);
        continue;
      }
      progress(c);  // a request sent right behind the last one
    }
  }

  // Connections whose bytes arrived before their worker had said it was done with them.
  void read_those_back() {
    std::vector<std::uint64_t> keys;
    keys.swap(not_yet_back_);
    for (const std::uint64_t key : keys) {
      auto it = conns_.find(key);
      if (it == conns_.end()) continue;
      Connection& c = *it->second;
      // Taken back meanwhile by the timers or not, its event is spent: it is read here.
      if (c.with_worker && !take_back(c)) {
        not_yet_back_.push_back(key);
        continue;
      }
      read_from(c);
    }
  }

  // A worker's connection that its worker has re-armed is the poller's again.
  bool take_back(Connection& c) {
    if (c.returned.load(std::memory_order_acquire) != c.handoffs) return false;
    c.with_worker = false;
    c.last_bytes = c.replied_at;
    return true;
  }

  void rearm(Connection& c) {
    if (!arm(s_, c.fd.get(), c.key)) close(c);
  }

  void close(Connection& c) {
    if (c.with_worker && !take_back(c)) return;  // the worker's until it hands it back
    if (c.counted > 0) s_.body_held.fetch_sub(c.counted);
    if (c.body_order != 0) bodies_.erase(c.body_order);
    if (c.paused) s_.paused.fetch_sub(1);  // its key leaves paused_ lazily
    conns_.erase(c.key);
    set_gauge(s_.options.gauges.connections_open, conns_.size());
  }

  static bool idle(const Connection& c) { return !c.in.has_partial_request(); }

  Clock::time_point deadline(const Connection& c) const {
    const ServerOptions& o = s_.options;
    if (c.in.in_body()) return c.last_bytes + o.body_timeout;
    if (c.head_begun) return c.head_started + o.head_deadline;
    Clock::time_point until = c.last_bytes + o.idle_timeout;
    if (draining_) until = std::min(until, drain_started_ + kFirstRequestGrace);
    return until;
  }

  void check_timers(Clock::time_point now) {
    std::vector<std::uint64_t> expired;
    for (const auto& [key, c] : conns_) {
      if (c->with_worker && !take_back(*c)) continue;
      if (c->paused) continue;
      // One re-armed by its worker after the drain began is closed like the other idle ones.
      if (now >= deadline(*c) || (draining_ && c->served && idle(*c))) expired.push_back(key);
    }
    for (const std::uint64_t key : expired) close(*conns_.at(key));
  }

  void resume_paused() {
    std::vector<std::uint64_t> still;
    for (const std::uint64_t key : paused_) {
      auto it = conns_.find(key);
      if (it == conns_.end() || !it->second->paused) continue;
      Connection& c = *it->second;
      if (!may_read_body(c)) {
        still.push_back(key);
        continue;
      }
      c.paused = false;
      s_.paused.fetch_sub(1);
      c.last_bytes = Clock::now();  // its silence was ours
      rearm(c);
    }
    paused_.swap(still);
  }

  void begin_drain() {
    draining_ = true;
    s_.draining.store(true);
    drain_started_ = Clock::now();
    drain_deadline_ = drain_started_ + s_.options.drain_timeout;
    // Closing a listener resets the connections in its backlog, and a balancer may already
    // have sent a request on one: take them all first.
    accept_some(0);
    (void)::epoll_ctl(s_.epoll_fd.get(), EPOLL_CTL_DEL, s_.listener.get(), nullptr);
    s_.listener.reset();
    s_.log("[http] draining: stopped accepting, finishing the requests that have arrived");
    std::vector<std::uint64_t> idle_ones;
    for (const auto& [key, c] : conns_) {
      if (c->with_worker && !take_back(*c)) continue;
      if (c->served && idle(*c)) idle_ones.push_back(key);
    }
    for (const std::uint64_t key : idle_ones) close(*conns_.at(key));
  }

  void finish_drain() {
    std::size_t cut = 0;
    std::vector<std::uint64_t> rest;
    for (const auto& [key, c] : conns_) {
      if (c->with_worker && !take_back(*c)) {
        ++cut;
      } else {
        rest.push_back(key);
      }
    }
    for (const std::uint64_t key : rest) close(*conns_.at(key));
    std::string line =
        "[http] drained: requests finished " + std::to_string(s_.finished_in_drain.load());
    if (cut > 0) line += ", cut " + std::to_string(cut);
    s_.log(line);
  }

  Shared& s_;
  std::unique_ptr<char[]> buf_;
  std::vector<Connection*> ready_;  // whole requests read in this turn
  std::vector<std::uint64_t> not_yet_back_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> conns_;
  std::uint64_t next_key_ = kFirstConnectionKey;
  std::map<std::uint64_t, std::uint64_t> bodies_;  // body order -> key, oldest first
  std::uint64_t next_body_order_ = 1;
  std::vector<std::uint64_t> paused_;
  Clock::time_point last_tick_{};
  bool rejected_once_ = false;
  Clock::time_point last_reject_log_{};
  bool listener_resting_ = false;  // out of the epoll set after running out of descriptors
  bool exhausted_once_ = false;
  Clock::time_point last_exhausted_log_{};
  bool draining_ = false;
  Clock::time_point drain_started_{};
  Clock::time_point drain_deadline_{};
};

namespace {

void worker_loop(const std::shared_ptr<Shared>& shared) {
  Shared::IdleSlot slot;
  for (;;) {
    const Shared::Work work = shared->next(slot);
    if (work.order == Shared::Order::kExit) return;
    Connection* c = work.connection;
    if (work.order == Shared::Order::kLead) c = shared->poller->lead_as_worker();
    if (c != nullptr) serve_request(*c, *shared);
  }
}

}  // namespace

Expected<std::unique_ptr<HttpServer>> HttpServer::start(std::string_view bind, std::size_t workers,
                                                        Handler handler, ServerOptions options) {
  auto addrs = resolve_socket_addr(bind);
  if (!addrs) return Unexpected(std::move(addrs.error()));
  auto listener = listen_any(*addrs, kListenBacklog);
  if (!listener) return Unexpected(std::move(listener.error()));

  auto shared = std::make_shared<Shared>(std::move(handler), std::move(options));
  shared->listener = std::move(*listener);
  // The poller accepts until the backlog is empty, so the listener must not block.
  const int flags = ::fcntl(shared->listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(shared->listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  shared->epoll_fd = Fd(::epoll_create1(EPOLL_CLOEXEC));
  shared->wake_fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!shared->epoll_fd.valid() || !shared->wake_fd.valid()) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenerKey;
  if (::epoll_ctl(shared->epoll_fd.get(), EPOLL_CTL_ADD, shared->listener.get(), &ev) != 0) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(shared->epoll_fd.get(), EPOLL_CTL_ADD, shared->wake_fd.get(), &ev) != 0) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  shared->poller = std::make_unique<Poller>(*shared);

  std::unique_ptr<HttpServer> server(new HttpServer());
  server->shared_ = std::move(shared);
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

std::uint16_t HttpServer::port() const { return local_port(shared_->listener.get()); }

// Watches the poller: a worker that runs it leaves it to serve the request it read, and the
// next worker to be idle takes it up; when a request runs long and no worker has taken the
// poller after a whole watch period, an idle worker is given it, or, with every worker busy,
// this thread runs it and hands requests on.
void HttpServer::run() {
  Shared& s = *shared_;
  // What was seen at the last look: whether the poller was left, and at which turn; whether
  // requests were waiting, and how many had been queued in all.
  bool was_left = false;
  std::uint64_t left_at_turn = 0;
  bool were_queued = false;
  std::uint64_t queued_upto = 0;
  for (;;) {
    const int seen = s.watch_word.load(std::memory_order_acquire);
    bool lead = false;
    bool park = false;
    std::vector<Shared::IdleSlot*> waking;
    {
      std::scoped_lock lock(s.queue_mu);
      if (s.poller_finished || s.stop_requested.load()) return;
      // A request queued at the last look is still waiting beside an idle worker: the idle
      // ones take the queue's oldest.
      if (were_queued && s.dequeued < queued_upto) {
        while (!s.queue.empty() && !s.idle.empty()) {
          Shared::IdleSlot* slot = s.idle.back();
          s.idle.pop_back();
          slot->connection = s.queue.front();
          s.queue.pop_front();
          ++s.dequeued;
          waking.push_back(slot);
        }
        s.queue_changed();
      }
      // The poller has been left since the last look: one more idle worker runs it, or this
      // thread while every worker is busy.
      if (!s.poller_taken && was_left && left_at_turn == s.poller_turns) {
        s.take_poller();
        if (s.idle.empty()) {
          lead = true;
        } else {
          waking.push_back(s.idle.back());
          s.idle.pop_back();
          waking.back()->lead = true;
        }
      }
      was_left = !s.poller_taken;
      left_at_turn = s.poller_turns;
      were_queued = !s.queue.empty();
      queued_upto = s.enqueued;
      park = !was_left && !were_queued;
      s.watch_parked = park;
    }
    for (Shared::IdleSlot* slot : waking) Shared::wake_slot(*slot);
    if (lead) {
      if (!s.poller->lead_as_watcher()) return;
      continue;
    }
    const timespec period{0, static_cast<long>(kWatchPeriod.count())};
    Shared::futex_wait(s.watch_word, seen, park ? nullptr : &period);
  }
}

void HttpServer::drain() {
  if (shared_->drain_requested.exchange(true)) return;
  shared_->wake();
  shared_->notify_watcher();
}

void HttpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (!shared_) return;
  shared_->stop_requested.store(true);
  shared_->wake();
  shared_->notify_watcher();
  stop_workers();
}

void HttpServer::stop_workers() {
  if (shared_) shared_->close_queue();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace tesvo::http
