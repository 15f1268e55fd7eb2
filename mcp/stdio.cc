#include "mcp/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>

#include "mcp/handler.h"

namespace tesvo::mcp {
namespace {

// Large enough that typical messages arrive in one read; longer lines simply take more reads.
constexpr std::size_t kInputBufferBytes = std::size_t{256} * 1024;

// SIGTERM: a flag for the loop, and a byte in a pipe for a read that is waiting on input.
std::atomic<bool> g_terminated{false};
int g_terminate_pipe = -1;

extern "C" void on_terminate(int) {
  g_terminated.store(true);
  const char byte = 1;
  (void)!::write(g_terminate_pipe, &byte, 1);
}

// Standard input, given up as soon as SIGTERM arrives: waiting for the host's next line must
// not keep the process alive.
class StdinUntilTerminated final : public ByteSource {
 public:
  explicit StdinUntilTerminated(int wake) : wake_(wake) {}
  Expected<std::size_t> read(char* buf, std::size_t n) override {
    for (;;) {
      if (g_terminated.load()) return fail("terminated");
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return read_some(STDIN_FILENO, buf, n);
      if (g_terminated.load()) return fail("terminated");
      if (fds[0].revents != 0) return read_some(STDIN_FILENO, buf, n);
    }
  }

 private:
  int wake_;
};

}  // namespace

void run_stdio_loop(const RequestContext& context, ByteSource& input, int output_fd,
                    const std::atomic<bool>* stop) {
  BufferedReader reader(input, kInputBufferBytes);
  std::string line;
  std::string out;
  const bool socket = is_socket(output_fd);
  for (;;) {
    if (stop != nullptr && stop->load()) return;
    line.clear();
    Expected<BufferedReader::LineResult> got = reader.read_line(line, SIZE_MAX);
    if (!got) return;
    if (got->eof && line.empty()) return;
    if (got->complete) {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    const TextKind kind = classify_text(line);
    // A host that sends bytes which are not UTF-8 is not speaking the protocol: stop quietly.
    if (kind == TextKind::kNotUtf8) return;
    out.clear();
    // The line is parsed as it stands, not trimmed, so that parse errors name its own columns.
    if (kind == TextKind::kMessage && handle_text(context, line, out)) {
      out.push_back('\n');
      if (!write_all(output_fd, out, socket)) return;
    }
    if (got->eof) return;
    // One huge message should not pin its memory for the rest of the session.
    if (line.capacity() > kInputBufferBytes) std::string().swap(line);
    if (out.capacity() > kInputBufferBytes) std::string().swap(out);
  }
}

void run_stdio_loop(const RequestContext& context) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    FdSource input(STDIN_FILENO);
    run_stdio_loop(context, input, STDOUT_FILENO);
    return;
  }
  const Fd wake_read(fds[0]);
  const Fd wake_write(fds[1]);
  g_terminate_pipe = wake_write.get();
  struct sigaction action {};
  action.sa_handler = on_terminate;
  // Restarted: a tool call's own reads and writes carry on; only the wait for input ends.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGTERM, &action, nullptr);
  StdinUntilTerminated input(wake_read.get());
  run_stdio_loop(context, input, STDOUT_FILENO, &g_terminated);
}

}  // namespace tesvo::mcp
