// Any reply from the REST upstream: the client's reader must return a reply or one of its error
// texts (never crash, hang or over-allocate), and the outcome must not depend on how the bytes
// are split into reads. The same bytes are also read as a kept-alive connection carries them:
// reply after reply from one reader (two replies in one stream, a reply followed by garbage),
// with the same independence from the read sizes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/text.h"
#include "http/client.h"

namespace {

tesvo::Expected<tesvo::http::HttpReply> read_reply(const std::string& bytes, std::size_t piece) {
  tesvo::StringSource source(bytes, piece);
  tesvo::BufferedReader in(source, tesvo::http::kReadBufferBytes);
  return tesvo::http::read_http_reply(in);
}

// At most this many replies are read from one stream.
constexpr int kMaxReplies = 4;

struct Outcome {
  bool ok = false;
  std::uint16_t status = 0;
  std::string text;  // the body, or the error
  bool operator==(const Outcome&) const = default;
};

// Replies read one after another until the stream ends or a read fails.
std::vector<Outcome> read_kept_alive(const std::string& bytes, std::size_t piece) {
  tesvo::StringSource source(bytes, piece);
  tesvo::BufferedReader in(source, tesvo::http::kReadBufferBytes);
  std::vector<Outcome> outcomes;
  for (int i = 0; i < kMaxReplies; ++i) {
    auto reply = tesvo::http::read_kept_alive_reply(in);
    if (!reply) {
      outcomes.push_back({false, 0, reply.error()});
      break;
    }
    // A reply with bytes behind it in the buffer must never be taken for a clean end.
    if (reply->reusable && !in.buffered().empty()) std::abort();
    outcomes.push_back({true, reply->reply.status, std::move(reply->reply.body)});
    auto more = in.fill();
    if (!more || more->empty()) break;
  }
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto whole = read_reply(bytes, SIZE_MAX);
  const auto trickled = read_reply(bytes, 5);
  if (whole.has_value() != trickled.has_value()) std::abort();
  if (!whole) {
    // The text reaches the MCP host inside a JSON string.
    if (whole.error() != trickled.error() || !tesvo::is_valid_utf8(whole.error())) std::abort();
  } else {
    if (whole->status != trickled->status || whole->body != trickled->body) std::abort();
    // Every body byte came from the input: nothing is invented or duplicated.
    if (whole->body.size() > size) std::abort();
  }

  const std::vector<Outcome> kept_whole = read_kept_alive(bytes, SIZE_MAX);
  if (kept_whole != read_kept_alive(bytes, 5)) std::abort();
  std::size_t body_bytes = 0;
  for (const Outcome& outcome : kept_whole) {
    if (!outcome.ok && !tesvo::is_valid_utf8(outcome.text)) std::abort();
    if (outcome.ok) body_bytes += outcome.text.size();
  }
  if (body_bytes > size) std::abort();
  return 0;
}
