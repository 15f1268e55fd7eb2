// Any bytes on standard input, with the database answering whatever the input says: the loop
// must neither crash nor hang, and everything it writes must be JSON-RPC lines.
//
// Input: the standard input bytes, then optionally NUL and the database's replies, separated by
// NUL. A reply is JSON (the command's result), or '!' followed by an error message; text that is
// neither stands for that message. Commands beyond the replies get an empty list.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/text.h"
#include "mcp/stdio.h"

namespace {

// Plays back the scripted replies in order.
class ScriptedBackend final : public tesvo::Backend {
 public:
  explicit ScriptedBackend(const std::vector<std::string_view>& replies) : replies_(replies) {}

  tesvo::Expected<tesvo::Json> run_command(const tesvo::DbCommand& command) override {
    // Commands are built by the tools: always an object naming the operation.
    if (!command.is_object() || tesvo::find_string(command, "cmd") == nullptr) std::abort();
    if (next_ == replies_.size()) return tesvo::Json::array();
    const std::string_view reply = replies_[next_++];
    if (reply.starts_with("!")) return tesvo::fail(tesvo::utf8_lossy(reply.substr(1)));
    auto value = tesvo::parse_json(reply);
    if (!value) return tesvo::fail(tesvo::utf8_lossy(reply));
    return std::move(*value);
  }

 private:
  const std::vector<std::string_view>& replies_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int out = ::memfd_create("stdio-fuzz", MFD_CLOEXEC);
  if (out < 0) std::abort();
  if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) std::abort();

  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = rest.find('\0');
  const std::string input(rest.substr(0, nul));
  std::vector<std::string_view> replies;
  if (nul != std::string_view::npos) {
    rest.remove_prefix(nul + 1);
    for (;;) {
      const std::size_t end = rest.find('\0');
      replies.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }

  // Read-only without a pin, then with writes on, every call pinned to one database and the
  // 2026-07-28 revision served.
  static const tesvo::mcp::ServerConfig modes[] = {
      tesvo::mcp::read_config([](std::string_view) { return std::optional<std::string>(); }),
      tesvo::mcp::read_config([](std::string_view name) -> std::optional<std::string> {
        if (name == "TESVO_MCP_DB") return "d";
        if (name == "TESVO_MCP_WRITES") return "1";
        if (name == "TESVO_MCP_PROTOCOL_2026") return "1";
        return std::nullopt;
      }),
  };
  for (const tesvo::mcp::ServerConfig& settings : modes) {
    ScriptedBackend backend(replies);
    const tesvo::mcp::RequestContext context{settings, backend};
    tesvo::StringSource source(input, 61);
    tesvo::mcp::run_stdio_loop(context, source, out);
  }

  std::string written(static_cast<std::size_t>(::lseek(out, 0, SEEK_CUR)), '\0');
  if (::pread(out, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size())) {
    std::abort();
  }
  if (!tesvo::is_valid_utf8(written)) std::abort();
  std::size_t start = 0;
  while (start < written.size()) {
    const std::size_t nl = written.find('\n', start);
    if (nl == std::string::npos) std::abort();  // every reply ends with a line feed
    const auto reply = tesvo::parse_json(std::string_view(written).substr(start, nl - start));
    if (!reply || !(reply->is_object() || reply->is_array())) std::abort();
    start = nl + 1;
  }
  return 0;
}
