/*
 * Formats and writes the server's log lines. Logger fixes the format at construction. In text mode
 * write sends just the message text plus a line feed. In JSON mode it hands level, text and fields
 * to json_log_line, which builds one object per line with timestamp, level and message first and
 * the UTF-8-repaired fields after. All output goes through emit, which passes the finished line to
 * the test sink without its line feed, or else to standard error in one write_all call.
 */
#include "mcp/log.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/fd.h"
#include "core/text.h"

namespace tesvo::mcp {
namespace {

// The JSON library refuses to write strings that are not UTF-8; a log line must never fail.
Json safe_text(std::string_view text) {
  // Valid text is copied as it is; anything else is rebuilt by utf8_lossy, so dumping the result
  // cannot fail on encoding.
  return is_valid_utf8(text) ? Json(std::string(text)) : Json(utf8_lossy(text));
}

// Rebuilds `fields` with every key and every top-level string value made valid UTF-8; values of
// other types, nested objects included, are copied unchanged.
Json safe_fields(const Json& fields) {
  Json out = Json::object();
  for (const auto& [key, value] : fields.items()) {
    out[utf8_lossy(key)] =
        value.is_string() ? safe_text(value.get_ref<const std::string&>()) : value;
  }
  return out;
}

// Turns the trace's labels into a JSON array of strings in their recorded order, duplicates kept.
Json labels(const std::vector<std::string_view>& names) {
  Json list = Json::array();
  for (std::string_view name : names) list.push_back(std::string(name));
  return list;
}

}  // namespace

std::string rfc3339_millis(std::chrono::system_clock::time_point when) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  // Whole seconds go to gmtime_r and the remainder becomes the fraction: 1500 ms gives second 1
  // and ".500Z".
  const auto seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char buf[40];
  // strftime returns the length it wrote, so `text` holds exactly the formatted date and time
  // without the terminator.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string text(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(millis % 1000));
  text += frac;
  return text;
}

std::string json_log_line(std::chrono::system_clock::time_point when, std::string_view level,
                          std::string_view msg, const Json& fields) {
  // The three fixed members are written by hand, in this order, so every line starts with ts,
  // level and msg; level is still dumped through Json so it gets JSON escaping.
  std::string line = "{\"ts\":\"" + rfc3339_millis(when) + "\",\"level\":";
  dump_json_to(Json(std::string(level)), line);
  line += ",\"msg\":";
  dump_json_to(safe_text(msg), line);
  const Json safe = safe_fields(fields);
  for (const auto& [key, value] : safe.items()) {
    // A field named like a fixed member is dropped, so no line carries a key twice.
    if (key == "ts" || key == "level" || key == "msg") continue;
    line += ',';
    dump_json_to(Json(key), line);
    line += ':';
    dump_json_to(value, line);
  }
  // emit relies on this final line feed when it strips the last character for a sink.
  line += "}\n";
  return line;
}

std::string redact_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // rfind takes the last '@', so a password that itself holds '@' is replaced whole.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "redacted";
  out += url.substr(start + at);
  return out;
}

void Logger::emit(const std::string& line) const {
  if (sink_) {
    // The caller must pass a non-empty line ending in a line feed; the sink gets it without that
    // last character.
    sink_(std::string_view(line).substr(0, line.size() - 1));
    return;
  }
  (void)write_all(STDERR_FILENO, line);
}

// In text mode level and fields are dropped; in JSON mode the line is stamped with the current
// time.
void Logger::write(std::string_view level, std::string_view text, const Json& fields) const {
  if (json()) {
    emit(json_log_line(std::chrono::system_clock::now(), level, text, fields));
    return;
  }
  std::string line(text);
  line += '\n';
  emit(line);
}

void Logger::startup(const ServerConfig& config) const {
  if (!json()) {
    const std::string line =
        config.mode == Mode::kHttp ? http_startup_line(config) : stdio_startup_line(config);
    emit(line);
    return;
  }
  Json fields = Json::object();
  fields["version"] = std::string(kVersion);
  fields["writes"] = config.writes;
  std::string text;
  if (config.mode == Mode::kHttp) {
    // The redacted copy feeds both the message text and the upstream field, so the user
    // information appears in neither.
    ServerConfig shown = config;
    shown.upstream = redact_url(config.upstream);
    text = http_startup_line(shown);
    fields["mode"] = "http";
    fields["bind"] = config.bind;
    fields["upstream"] = shown.upstream;
    if (config.db) fields["project"] = *config.db;
  } else {
    text = stdio_startup_line(config);
    fields["mode"] = "stdio";
    fields["addr"] = config.addr;
    fields["auth"] = config.user ? "scram" : "none";
    if (config.db) fields["db"] = *config.db;
  }
  // The start-up line's own line feed is removed so the JSON msg does not end in it; json_log_line
  // ends the line instead.
  text.pop_back();  // the line feed
  write("info", text, fields);
}

void Logger::start_failure(const ServerConfig& config, std::string_view failure) const {
  write("error", "tesvo-mcp: cannot serve on " + config.bind + ": " + std::string(failure),
        Json{{"bind", config.bind}, {"error", std::string(failure)}});
}

void Logger::server_line(std::string_view line) const {
  if (!json()) {
    write("info", line, Json::object());
    return;
  }
  // "[http] what: detail" becomes msg "what" with the detail as its own field.
  std::string_view text = line;
  Json fields = Json::object();
  // Example: "[http] accept error: reset" gives component http, msg "accept error" and detail
  // "reset", at level error. Only the first ": " splits, so the detail may hold more colons.
  if (text.rfind("[http] ", 0) == 0) {
    text.remove_prefix(7);
    fields["component"] = "http";
  }
  const std::size_t colon = text.find(": ");
  if (colon != std::string_view::npos) {
    fields["detail"] = safe_text(text.substr(colon + 2));
    text = text.substr(0, colon);
  }
  // Only the message part is searched, after the detail is split off; error or panicked wins over
  // rejected, which gives warn.
  const bool failure = text.find("error") != std::string_view::npos ||
                       text.find("panicked") != std::string_view::npos;
  const bool refused = text.find("rejected") != std::string_view::npos;
  write(failure ? "error" : refused ? "warn" : "info", text, fields);
}

void Logger::admin_listening(std::string_view address) const {
  write("info", "tesvo-mcp: admin on " + std::string(address),
        Json{{"admin", std::string(address)}});
}

void Logger::access(const http::Request& request, const http::Response& response,
                    std::chrono::nanoseconds elapsed, const RequestTrace& trace) const {
  // Text mode writes no access lines at all.
  if (!json()) return;
  // Only what describes the exchange: never a header, the query string or a body.
  Json fields = Json::object();
  fields["method"] = safe_text(request.method);
  fields["path"] = safe_text(request.path);
  fields["status"] = response.status;
  // Microseconds are the finest a reader needs.
  fields["duration_ms"] =
      std::round(std::chrono::duration<double, std::milli>(elapsed).count() * 1000) / 1000;
  // The duration above keeps three decimals of milliseconds: 1234567 ns is 1.234567 ms, times 1000
  // rounds to 1235, over 1000 gives 1.235.
  fields["bytes_in"] = request.body.size();
  // A head-only reply counts zero bytes out, whatever body the response holds.
  fields["bytes_out"] = response.head_only ? 0 : response.body.size();
  fields["rpc"] = labels(trace.methods);
  fields["tools"] = labels(trace.tools);
  fields["peer"] = request.peer;
  write("info", "request", fields);
}

}  // namespace tesvo::mcp
