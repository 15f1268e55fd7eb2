#include "mcp/stdio.h"

#include <unistd.h>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/text.h"
#include "mcp/handler.h"

namespace tesvo::mcp {
namespace {

// Large enough that typical messages arrive in one read; longer lines simply take more reads.
constexpr std::size_t kInputBufferBytes = 256 * 1024;

// The reply for one line, or nothing (white space, notifications, empty batches).
std::optional<Json> reply_to_line(const RequestContext& context, std::string_view line) {
  if (is_all_white_space(line)) return std::nullopt;
  Expected<Json> message = parse_json(line);
  if (!message) return error_response(nullptr, kParseError, "parse error: " + message.error());
  if (!message->is_array()) return handle_message(context, std::move(*message));
  // A batch: elements are handled one by one, nested arrays included (they are not flattened).
  Json replies = Json::array();
  for (Json& element : message->get_ref<Json::array_t&>()) {
    std::optional<Json> reply = handle_message(context, std::move(element));
    if (reply) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) return std::nullopt;
  return replies;
}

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
    // A host that sends bytes which are not UTF-8 is not speaking the protocol: stop quietly.
    if (!is_valid_utf8(line)) return;
    std::optional<Json> reply = reply_to_line(context, line);
    if (reply) {
      out.clear();
      dump_json_to(*reply, out);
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
