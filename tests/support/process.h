// Spawns a program with a given environment over pipes and talks to it with bounded waits, the
// way an MCP host drives the server. A child still running when the object goes away is killed
// by its PID and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/fd.h"

namespace tesvo::testing {

using std::chrono::milliseconds;

// How the child ended: an exit status, or the signal that ended it.
struct ExitStatus {
  bool exited = false;
  int code = -1;   // when exited
  int signal = 0;  // when killed by a signal
};

class ChildProcess {
 public:
  // `args` excludes the program path; `env` entries are "NAME=value" and form the whole
  // environment of the child.
  static Expected<ChildProcess> spawn(const std::string& path, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes to the child's standard input while collecting its output, so that neither side can
  // fill a pipe and stall the other; fails on a write error or when `timeout` passes.
  Expected<void> write_input(std::string_view data, milliseconds timeout);
  void close_input() { in_.reset(); }
  // Closes our end of the child's standard output, as a host that stops listening does.
  void close_output() { out_.reset(); }

  // Collects output until standard output holds a line feed past what was already returned,
  // and returns that line (with its line feed); nullopt on end of output or timeout.
  std::optional<std::string> read_line(milliseconds timeout);
  // Collects output until both standard output and standard error have ended; false on timeout.
  bool read_to_end(milliseconds timeout);

  // Everything collected so far (read_line's lines included).
  const std::string& output() const { return out_text_; }
  const std::string& errors() const { return err_text_; }

  // Waits for the child to end; nullopt on timeout (the child is then still running).
  std::optional<ExitStatus> wait(milliseconds timeout);
  // Kills the child by its PID and reaps it.
  void kill();

 private:
  ChildProcess() = default;
  // One round of poll over the open descriptors; false when `deadline` passed or nothing is
  // left to watch.
  bool pump(std::chrono::steady_clock::time_point deadline, std::string_view* pending_input);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  Fd in_;
  Fd out_;
  Fd err_;
  std::string out_text_;
  std::string err_text_;
  std::size_t line_pos_ = 0;
};

// The common case: run with arguments, environment and input (then closed), collect everything,
// wait for the exit.
struct RunResult {
  ExitStatus status;
  bool timed_out = false;
  std::string out;
  std::string err;
};
RunResult run_program(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, std::string_view input,
                      milliseconds timeout = milliseconds(10000));

}  // namespace tesvo::testing
