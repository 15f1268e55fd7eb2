/*
 * Runs a child process over three pipes and moves data between it and the test without ever
 * blocking past a deadline. spawn creates the pipes and starts the program with posix_spawn. pump
 * is one poll round, shared by write_input, read_line and read_to_end: it writes pending input and
 * drains whichever output pipe is readable into out_text_ and err_text_. wait polls a pidfd
 * alongside the output pipes so that a child stuck on a full pipe can still exit, and kill forces
 * the end. run_program applies these in order: write, close input, read to the end, wait.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tesvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into a poll timeout: 0 once it has passed, and at most 60000 ms so it fits an
// int; a deadline 90 s away gives 60000, and the remainder is waited out in a later round.
int millis_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// O_CLOEXEC keeps both ends out of the exec'd program; the child still gets the copies that dup2
// places on 0, 1 and 2, because dup2 clears that flag on its target. errno is saved before
// os_error_text runs.
Expected<void> make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

// Appends what is readable; closes the descriptor at end of stream or on error.
void drain(Fd& fd, std::string& text) {
  // One read per call. End of stream (n == 0) or a real error resets the Fd, which drops the pipe
  // from every later poll.
  char buf[65536];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) {
    text.append(buf, static_cast<std::size_t>(n));
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  fd.reset();
}

// Only a normal exit or a fatal signal is decoded; anything else leaves exited false and signal 0.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

}  // namespace

Expected<ChildProcess> ChildProcess::spawn(const std::string& path,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& env) {
  // Writing to a child that has gone must fail in the test, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  // The child's ends stay in these locals and close when spawn returns, leaving the child as their
  // only holder; that is what lets our side see end of stream once the child exits.
  Fd child_in, child_out, child_err;
  ChildProcess child;
  // Standard input runs the other way from the two output pipes: the child reads child_in and we
  // write in_, while it writes child_out and child_err and we read out_ and err_.
  if (auto r = make_pipe(child_in, child.in_); !r) return Unexpected(std::move(r.error()));
  if (auto r = make_pipe(child.out_, child_out); !r) return Unexpected(std::move(r.error()));
  if (auto r = make_pipe(child.err_, child_err); !r) return Unexpected(std::move(r.error()));
  // Input is written only when poll says there is room, and never blocks a timed wait.
  ::fcntl(child.in_.get(), F_SETFL, ::fcntl(child.in_.get(), F_GETFL) | O_NONBLOCK);

  // argv[0] is the path itself; the pointers stay valid because path and args outlive the
  // posix_spawn call, and the const_cast only fits posix_spawn's char* parameters.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Only these entries reach the child, none of the test process's own environment.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_err.get(), STDERR_FILENO);
  // The child starts with SIGPIPE at its default, as a host would leave it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The default set takes effect only together with the POSIX_SPAWN_SETSIGDEF flag set next.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno; on this return pid_ is still
  // -1, so the destructor kills nothing and the pipes close.
  if (rc != 0) return fail("cannot start " + path + ": " + os_error_text(rc));
  child.pid_ = pid;
  return child;
}

// The moved-from object gets pid -1, so its destructor leaves the child alone.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      out_text_(std::move(other.out_text_)),
      err_text_(std::move(other.err_text_)),
      line_pos_(other.line_pos_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill();
}

// The input descriptor is listed first, so fds[0] is it only while writing; the recorded indexes
// find the output pipes' entries. Any nonzero revents, POLLHUP included, leads to a read, and a
// read that returns 0 lets drain close the pipe. EINTR returns true so the caller simply loops.
bool ChildProcess::pump(Clock::time_point deadline, std::string_view* pending_input) {
  pollfd fds[3];
  nfds_t n = 0;
  const bool writing = pending_input != nullptr && !pending_input->empty() && in_.valid();
  if (writing) fds[n++] = {in_.get(), POLLOUT, 0};
  const nfds_t out_index = n;
  if (out_.valid()) fds[n++] = {out_.get(), POLLIN, 0};
  const nfds_t err_index = n;
  if (err_.valid()) fds[n++] = {err_.get(), POLLIN, 0};
  if (n == 0) return false;
  const int ready = ::poll(fds, n, millis_left(deadline));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  if (writing && fds[0].revents != 0) {
    // The write is nonblocking and may be partial, so the view is advanced only by what was taken;
    // with SIGPIPE ignored, a child that closed its input yields an error here and pump returns
    // false.
    const ssize_t w = ::write(in_.get(), pending_input->data(), pending_input->size());
    if (w > 0) {
      pending_input->remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
  }
  if (out_.valid() && out_index < n && fds[out_index].revents != 0) drain(out_, out_text_);
  if (err_.valid() && err_index < n && fds[err_index].revents != 0) drain(err_, err_text_);
  return true;
}

Expected<void> ChildProcess::write_input(std::string_view data, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    if (!in_.valid()) return fail("standard input is closed");
    // pump returns false when the deadline has passed, when nothing is left to watch, or on a
    // write error; the checks below tell those apart.
    if (!pump(deadline, &data)) {
      if (Clock::now() >= deadline) return fail("timed out writing to the child");
      if (!data.empty()) return fail("the child stopped reading");
    }
  }
  return {};
}

std::optional<std::string> ChildProcess::read_line(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // line_pos_ marks where unread text starts, so output() keeps everything while each line is
    // returned once; text after the last line feed is never returned as a line.
    const std::size_t nl = out_text_.find('\n', line_pos_);
    if (nl != std::string::npos) {
      std::string line = out_text_.substr(line_pos_, nl + 1 - line_pos_);
      line_pos_ = nl + 1;
      return line;
    }
    if (!out_.valid()) return std::nullopt;
    if (!pump(deadline, nullptr)) return std::nullopt;
  }
}

bool ChildProcess::read_to_end(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (out_.valid() || err_.valid()) {
    // A false from pump counts as success only when both pipes have already ended; otherwise it
    // was the timeout.
    if (!pump(deadline, nullptr)) return !out_.valid() && !err_.valid();
  }
  return true;
}

std::optional<ExitStatus> ChildProcess::wait(milliseconds timeout) {
  // A reaped PID may be reused, so once reaped the cached status is all there is.
  if (reaped_) return status_;
  const auto deadline = Clock::now() + timeout;
  // A pidfd turns the child's exit into something poll can wait for with a timeout.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    int status = 0;
    // Checked with WNOHANG before every poll, so an exit that came while output was being drained
    // is seen at once.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = decode(status);
      return status_;
    }
    const int left = millis_left(deadline);
    if (left == 0) return std::nullopt;
    // Keep draining output so that a child blocked on a full pipe can still finish.
    pollfd fds[3];
    nfds_t n = 0;
    if (pidfd.valid()) fds[n++] = {pidfd.get(), POLLIN, 0};
    const nfds_t out_index = n;
    if (out_.valid()) fds[n++] = {out_.get(), POLLIN, 0};
    const nfds_t err_index = n;
    if (err_.valid()) fds[n++] = {err_.get(), POLLIN, 0};
    // Without a pidfd, wake up now and then to look again.
    const int wait_ms = pidfd.valid() ? left : (left < 20 ? left : 20);
    // With no descriptors left, poll just sleeps for wait_ms before the next waitpid check.
    if (::poll(fds, n, wait_ms) > 0) {
      if (out_.valid() && out_index < n && fds[out_index].revents != 0) drain(out_, out_text_);
      if (err_.valid() && err_index < n && fds[err_index].revents != 0) drain(err_, err_text_);
    }
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The blocking waitpid is retried on EINTR; SIGKILL cannot be caught, so the child ends and is
  // reaped here.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = decode(status);
}

RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, std::string_view input,
                      milliseconds timeout) {
  // When spawn fails, its error text goes to err, with timed_out false and the status left at its
  // defaults.
  RunResult result;
  Expected<ChildProcess> child = ChildProcess::spawn(path, args, env);
  if (!child) {
    result.err = child.error();
    return result;
  }
  // One deadline spans every step, so `timeout` bounds the whole run, not each step.
  const auto deadline = Clock::now() + timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  };
  // The child may stop reading early (that is a behaviour under test), so a failed write is
  // not an error here.
  (void)child->write_input(input, left());
  child->close_input();
  const bool ended = child->read_to_end(left());
  // The wait happens only if both pipes ended in time; otherwise, or if the wait itself times out,
  // the child is killed and the result is marked timed_out, yet whatever it printed is still
  // returned.
  std::optional<ExitStatus> status = ended ? child->wait(left()) : std::nullopt;
  if (!status) {
    result.timed_out = true;
    child->kill();
  } else {
    result.status = *status;
  }
  result.out = child->output();
  result.err = child->errors();
  return result;
}

}  // namespace tesvo::testing
