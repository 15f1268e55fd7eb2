#include "mcp/stdio.h"

#include <unistd.h>
#include <cstdint>
#include <string>
#include <utility>

#include "mcp/handler.h"

namespace tesvo::mcp {
namespace {

// Large enough that typical messages arrive in one read; longer lines simply take more reads.
constexpr std::size_t kInputBufferBytes = std::size_t{256} * 1024;

}  // namespace

void run_stdio_loop(const RequestContext& context, ByteSource& input, int output_fd) {
  BufferedReader reader(input, kInputBufferBytes);
  std::string line;
  std::string out;
  const bool socket = is_socket(output_fd);
  for (;;) {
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
  FdSource input(STDIN_FILENO);
  run_stdio_loop(context, input, STDOUT_FILENO);
}

}  // namespace tesvo::mcp
