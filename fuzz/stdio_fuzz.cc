// Any bytes on standard input: the loop must neither crash nor hang, and everything it writes
// must be JSON-RPC lines.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/backend.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/text.h"
#include "mcp/stdio.h"

namespace {

// Answers every command with an empty list, so tool calls run their result shaping too.
class EmptyBackend final : public tesvo::Backend {
 public:
  tesvo::Expected<tesvo::Json> run_command(const tesvo::DbCommand&) override {
    return tesvo::Json::array();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int out = ::memfd_create("stdio-fuzz", MFD_CLOEXEC);
  if (out < 0) std::abort();
  if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) std::abort();

  EmptyBackend backend;
  for (bool writes : {false, true}) {
    const tesvo::mcp::RequestContext context{backend, std::nullopt, writes};
    tesvo::StringSource input(std::string(reinterpret_cast<const char*>(data), size), 61);
    tesvo::mcp::run_stdio_loop(context, input, out);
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
