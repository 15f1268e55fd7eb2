/*
 * Records the server's counters and duration histograms with relaxed atomic adds and renders them
 * as Prometheus text. Callers first map their inputs to fixed slots: a route, status_slot,
 * rpc_slot or a tool pointer. In each table the slot after the known values stands for "other".
 * The count_ methods add into the arrays of Metrics, and render walks the same tables to name each
 * slot. Histogram stores per-bucket counts that snapshot sums at scrape time. CountingBackend
 * counts each command of the backend it wraps by the outcome reported, and process_metrics appends
 * figures read from /proc on every render.
 */
#include "mcp/metrics.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mcp/config.h"
#include "mcp/tools.h"

namespace tesvo::mcp {
namespace {

// Counters are independent tallies read only by render, so no ordering between them is needed.
constexpr auto kRelaxed = std::memory_order_relaxed;

// render names backend outcome o by entry o, so this order is read as the numbering of
// CommandOutcome.
constexpr std::array<std::string_view, 3> kBackendOutcomes = {"ok", "error", "transport_error"};

// Fifteen significant digits keep bucket bounds short ("0.0025", "10") and a start time in
// seconds whole to the microsecond.
std::string number(double value) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", value);
  return buf;
}

// Each metric family gets its HELP and TYPE lines once, before all of its samples.
void help(std::string& out, std::string_view name, std::string_view type, std::string_view text) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += text;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Example: name "x", labels route="mcp", value "3" gives x{route="mcp"} 3; empty labels leave out
// the braces.
void sample(std::string& out, std::string_view name, std::string_view labels,
            const std::string& value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  sample(out, name, labels, std::to_string(value));
}

// Label values here are fixed words and tool names, none of which needs escaping.
std::string label(std::string_view name, std::string_view value) {
  std::string text(name);
  text += "=\"";
  text += value;
  text += '"';
  return text;
}

// Writes one _bucket line per bound plus +Inf, then _sum and _count. The caller's labels come
// before le, with a comma only when there are any: for route="mcp" the first line is
// name_bucket{route="mcp",le="0.001"} n, and with no labels it is name_bucket{le="0.001"} n.
void histogram(std::string& out, std::string_view name, const std::string& labels,
               const Histogram& h) {
  const Histogram::Snapshot snap = h.snapshot();
  const std::string bucket = std::string(name) + "_bucket";
  const std::string prefix = labels.empty() ? std::string() : labels + ",";
  for (std::size_t i = 0; i < kDurationBuckets.size(); ++i) {
    sample(out, bucket, prefix + label("le", number(kDurationBuckets[i])), snap.cumulative[i]);
  }
  sample(out, bucket, prefix + label("le", "+Inf"), snap.cumulative.back());
  sample(out, std::string(name) + "_sum", labels, number(snap.sum_seconds));
  sample(out, std::string(name) + "_count", labels, snap.count);
}

std::string status_label(std::size_t slot) {
  // Slot kStatusCodes.size() and beyond is the catch-all "other".
  return slot < kStatusCodes.size() ? std::to_string(kStatusCodes[slot]) : "other";
}

// The first line of a /proc file that starts with `key`, or empty.
std::string proc_line(const char* path, std::string_view key) {
  // A missing or unreadable file yields no lines and so an empty result; a found line still starts
  // with the key.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return {};
}

}  // namespace

void Histogram::observe(std::chrono::nanoseconds elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // lower_bound finds the first bound not below the value, so a duration equal to a bound counts
  // in that bucket, as le means. For example, 0.003 s lands at index 2 (0.005), and anything above
  // 10 s lands at index 13, the +Inf slot.
  const auto it = std::lower_bound(kDurationBuckets.begin(), kDurationBuckets.end(), seconds);
  buckets_[static_cast<std::size_t>(it - kDurationBuckets.begin())].fetch_add(1, kRelaxed);
  // A negative duration adds nothing to the sum; its count went to the first bucket above.
  sum_ns_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)),
                    kRelaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snap;
  std::uint64_t running = 0;
  // Buckets are kept apart so each observe touches one counter, and they are summed here. The
  // loads are separate, so a scrape during an observe may pair a count and a sum from slightly
  // different moments.
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i].load(kRelaxed);
    snap.cumulative[i] = running;
  }
  // The running total after the +Inf slot covers every observation, so count needs no counter of
  // its own.
  snap.count = running;
  snap.sum_seconds = static_cast<double>(sum_ns_.load(kRelaxed)) / 1e9;
  return snap;
}

std::string_view route_label(HttpRoute route) {
  switch (route) {
    case HttpRoute::kMcp:
      return "mcp";
    case HttpRoute::kHealth:
      return "health";
    case HttpRoute::kPreflight:
      return "preflight";
    case HttpRoute::kOther:
      return "other";
  }
  // Reached only for a value outside the enumerators.
  return "other";
}

std::size_t status_slot(std::uint16_t status) {
  // An unlisted code falls off the end and gets kStatusCodes.size(), the "other" slot: 418 gives
  // 9.
  const auto it = std::find(kStatusCodes.begin(), kStatusCodes.end(), status);
  return static_cast<std::size_t>(it - kStatusCodes.begin());
}

std::size_t rpc_slot(std::string_view method) {
  // An unknown method likewise maps to kRpcMethods.size(), the "other" slot.
  const auto it = std::find(kRpcMethods.begin(), kRpcMethods.end(), method);
  return static_cast<std::size_t>(it - kRpcMethods.begin());
}

std::string_view rpc_label(std::size_t slot) {
  return slot < kRpcMethods.size() ? kRpcMethods[slot] : "other";
}

// Both tool tables take one slot per tool_table entry plus a trailing "other", so tool_table must
// already be usable when Metrics is built.
Metrics::Metrics()
    : tool_calls_(tool_table().size() + 1),
      tool_duration_(new Histogram[tool_table().size() + 1]) {}

void Metrics::count_http(HttpRoute route, std::uint16_t status, std::chrono::nanoseconds elapsed) {
  const auto r = static_cast<std::size_t>(route);
  // The route's value is its row, so it must lie below kHttpRoutes.
  http_requests_[r][status_slot(status)].fetch_add(1, kRelaxed);
  http_duration_[r].observe(elapsed);
}

void Metrics::count_rpc(std::size_t method_slot, bool ok) {
  // A slot past the end is clamped into "other"; column 0 counts ok and column 1 error.
  rpc_requests_[std::min(method_slot, kRpcSlots - 1)][ok ? 0 : 1].fetch_add(1, kRelaxed);
}

void Metrics::count_tool(const Tool* tool, bool ok, std::chrono::nanoseconds elapsed) {
  const std::vector<Tool>& table = tool_table();
  std::size_t slot = table.size();
  // Only a pointer into the table's own storage yields an index; null or any other pointer counts
  // in the "other" slot.
  if (tool != nullptr && tool >= table.data() && tool < table.data() + table.size()) {
    slot = static_cast<std::size_t>(tool - table.data());
  }
  tool_calls_[slot][ok ? 0 : 1].fetch_add(1, kRelaxed);
  // A null tool counts its call but records no duration.
  if (tool != nullptr) tool_duration_[slot].observe(elapsed);
}

void Metrics::count_backend(BackendKind backend, CommandOutcome outcome) {
  backend_requests_[static_cast<std::size_t>(backend)][static_cast<std::size_t>(outcome)].fetch_add(
      1, kRelaxed);
}

std::string Metrics::render() const {
  std::string out;
  // Reserved up front so the string rarely regrows while the exposition is assembled.
  out.reserve(16384);

  help(out, "tesvo_mcp_build_info", "gauge", "Build information; the value is always 1.");
  sample(out, "tesvo_mcp_build_info", label("version", kVersion), 1);

  help(out, "tesvo_mcp_http_requests_total", "counter", "HTTP requests by route and status.");
  for (std::size_t r = 0; r < kHttpRoutes; ++r) {
    const std::string route = label("route", route_label(static_cast<HttpRoute>(r)));
    for (std::size_t s = 0; s < kStatusSlots; ++s) {
      const std::uint64_t n = http_requests_[r][s].load(kRelaxed);
      // Codes never answered stay out of the exposition; the routes' 200s are always there.
      if (n == 0 && s != 0) continue;
      sample(out, "tesvo_mcp_http_requests_total", route + "," + label("code", status_label(s)), n);
    }
  }
  help(out, "tesvo_mcp_http_request_duration_seconds", "histogram",
       "Time from a whole request to its reply.");
  for (std::size_t r = 0; r < kHttpRoutes; ++r) {
    histogram(out, "tesvo_mcp_http_request_duration_seconds",
              label("route", route_label(static_cast<HttpRoute>(r))), http_duration_[r]);
  }

  help(out, "tesvo_mcp_rpc_requests_total", "counter", "JSON-RPC messages by method and outcome.");
  // Every method is listed with both outcomes, zeros included, unlike the HTTP codes above.
  for (std::size_t m = 0; m < kRpcSlots; ++m) {
    const std::string method = label("method", rpc_label(m));
    sample(out, "tesvo_mcp_rpc_requests_total", method + "," + label("outcome", "ok"),
           rpc_requests_[m][0].load(kRelaxed));
    sample(out, "tesvo_mcp_rpc_requests_total", method + "," + label("outcome", "error"),
           rpc_requests_[m][1].load(kRelaxed));
  }

  const std::vector<Tool>& table = tool_table();
  // Slot table.size() is named "other".
  const auto tool_name = [&table](std::size_t slot) -> std::string_view {
    return slot < table.size() ? std::string_view(table[slot].name) : "other";
  };
  help(out, "tesvo_mcp_tool_calls_total", "counter", "Tool calls by tool and outcome.");
  for (std::size_t t = 0; t < tool_calls_.size(); ++t) {
    const std::string tool = label("tool", tool_name(t));
    sample(out, "tesvo_mcp_tool_calls_total", tool + "," + label("outcome", "ok"),
           tool_calls_[t][0].load(kRelaxed));
    sample(out, "tesvo_mcp_tool_calls_total", tool + "," + label("outcome", "tool_error"),
           tool_calls_[t][1].load(kRelaxed));
  }
  help(out, "tesvo_mcp_tool_call_duration_seconds", "histogram",
       "Time a tool call takes, its database commands included.");
  // Durations are shown for the table's tools only; the "other" slot gets no histogram lines.
  for (std::size_t t = 0; t < table.size(); ++t) {
    histogram(out, "tesvo_mcp_tool_call_duration_seconds", label("tool", tool_name(t)),
              tool_duration_[t]);
  }

  help(out, "tesvo_mcp_backend_requests_total", "counter",
       "Database commands by backend and outcome, once per command whatever its retries.");
  for (std::size_t b = 0; b < backend_requests_.size(); ++b) {
    // kWire is BackendKind's first enumerator, so row 0; any other row is shown as rest.
    const std::string backend = label("backend", b == 0 ? "wire" : "rest");
    for (std::size_t o = 0; o < kBackendOutcomes.size(); ++o) {
      sample(out, "tesvo_mcp_backend_requests_total",
             backend + "," + label("outcome", kBackendOutcomes[o]),
             backend_requests_[b][o].load(kRelaxed));
    }
  }

  // Set only by show_server_gauges; without it the three gauges stay out of the exposition though
  // their atomics exist.
  if (server_gauges_) {
    help(out, "tesvo_mcp_connections_open", "gauge", "Client connections open.");
    sample(out, "tesvo_mcp_connections_open", "", std::to_string(connections_open.load(kRelaxed)));
    help(out, "tesvo_mcp_workers_busy", "gauge", "Workers serving a request.");
    sample(out, "tesvo_mcp_workers_busy", "", std::to_string(workers_busy.load(kRelaxed)));
    help(out, "tesvo_mcp_queue_depth", "gauge", "Accepted connections waiting for a worker.");
    sample(out, "tesvo_mcp_queue_depth", "", std::to_string(queue_depth.load(kRelaxed)));
  }

  out += process_metrics();
  return out;
}

Expected<Json> CountingBackend::run_command(const DbCommand& command) {
  CommandOutcome outcome = CommandOutcome::kOk;
  // The outcome here is a local that is dropped; the command is still counted once through
  // run_classified.
  return run_classified(command, outcome);
}

Expected<Json> CountingBackend::run_classified(const DbCommand& command, CommandOutcome& outcome) {
  // What is counted is the outcome the inner backend reports once it returns, retries included,
  // whether or not the result holds an error.
  Expected<Json> result = inner_.run_classified(command, outcome);
  metrics_.count_backend(kind_, outcome);
  return result;
}

std::string process_metrics() {
  std::string out;
  // The page size turns statm's page counts into bytes, and clock ticks turn stat's CPU and start
  // times into seconds.
  const long page = ::sysconf(_SC_PAGESIZE);
  const long ticks = ::sysconf(_SC_CLK_TCK);

  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  // statm begins with total and resident size in pages; only resident size is exported.
  if (statm >> size_pages >> resident_pages) {
    help(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes", "",
           resident_pages * static_cast<std::uint64_t>(page));
  }

  // The non-throwing iterator: a failure only leaves the metric out.
  std::error_code error;
  std::uint64_t fds = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++fds;
  }
  // An error at any point of the listing leaves the metric out rather than showing a partial
  // count.
  if (!error) {
    help(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    sample(out, "process_open_fds", "", fds > 0 ? fds - 1 : 0);  // not the one reading the list
  }

  // The command name in field 2 may hold spaces and parentheses: the fields after it start
  // after the last ')'.
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  // ticks > 0 keeps the divisions below off a failed sysconf.
  if (close != std::string::npos && ticks > 0) {
    // Starting two characters past the last ')' skips it and the space after it, so f[0] is field
    // 3.
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    // From field 3 on: utime is field 14, stime 15, starttime 22.
    if (f.size() > 19) {
      // Field n is f[n - 3]: field 14 is f[11], field 15 is f[12] and field 22 is f[19], which is
      // why at least 20 words are needed.
      const double utime = std::strtod(f[11].c_str(), nullptr);
      const double stime = std::strtod(f[12].c_str(), nullptr);
      const double start_ticks = std::strtod(f[19].c_str(), nullptr);
      help(out, "process_cpu_seconds_total", "counter", "User and system CPU time in seconds.");
      // User and system ticks are added before dividing: 150 + 50 ticks at 100 per second give 2
      // seconds.
      sample(out, "process_cpu_seconds_total", "",
             number((utime + stime) / static_cast<double>(ticks)));
      const std::string btime = proc_line("/proc/stat", "btime ");
      if (!btime.empty()) {
        // The offset 6 skips "btime ", leaving the boot time in seconds since the epoch.
        const double boot = std::strtod(btime.c_str() + 6, nullptr);
        help(out, "process_start_time_seconds", "gauge",
             "Start time of the process since the Unix epoch in seconds.");
        // starttime counts ticks since boot, so 2500 ticks at 100 per second put the start 25
        // seconds after the boot time.
        sample(out, "process_start_time_seconds", "",
               number(boot + start_ticks / static_cast<double>(ticks)));
      }
    }
  }
  return out;
}

}  // namespace tesvo::mcp
