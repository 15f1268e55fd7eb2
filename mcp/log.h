// The server's log lines: as plain text (the default, unchanged) or as one JSON object a line
// for log collectors. Every line goes to standard error in one write, so lines of several
// threads never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "http/message.h"
#include "mcp/config.h"
#include "mcp/metrics.h"

namespace tesvo::mcp {

// "2026-12-13T05:37:38.123Z": RFC 3339, UTC, milliseconds.
std::string rfc3339_millis(std::chrono::system_clock::time_point when);

// One JSON log line with its line feed: ts, level and msg first, then `fields` (an object) in
// key order. Texts that are not UTF-8 are written with U+FFFD in place of their bad bytes.
std::string json_log_line(std::chrono::system_clock::time_point when, std::string_view level,
                          std::string_view msg, const Json& fields = Json::object());

// `url` with any user information before the host replaced, so that credentials written into
// an address never reach a log.
std::string redact_url(std::string_view url);

// Writes whole lines to standard error, or to `sink` when one is given (tests).
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit Logger(LogFormat format, Sink sink = nullptr)
      : format_(format), sink_(std::move(sink)) {}

  bool json() const { return format_ == LogFormat::kJson; }

  // The start-up line of the mode in `config`; its text is today's line.
  void startup(const ServerConfig& config) const;
  // "tesvo-mcp: cannot serve on <bind>: <failure>".
  void start_failure(const ServerConfig& config, std::string_view failure) const;
  // A diagnostic line of the HTTP server ("[http] accept error: ..."), given without its line
  // feed.
  void server_line(std::string_view line) const;
  // Where the admin listener took its port; only written when it is on.
  void admin_listening(std::string_view address) const;
  // One access line per HTTP request; JSON format only.
  void access(const http::Request& request, const http::Response& response,
              std::chrono::nanoseconds elapsed, const RequestTrace& trace) const;

  void write(std::string_view level, std::string_view text, const Json& fields) const;

 private:
  void emit(const std::string& line) const;

  LogFormat format_;
  Sink sink_;
};

}  // namespace tesvo::mcp
