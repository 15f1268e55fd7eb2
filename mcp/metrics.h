// The server's own counters, histograms and gauges, and their Prometheus text exposition.
// Every label takes its value from a fixed set (tool names come from the tool table), so no
// caller can grow the number of series; counting is a relaxed atomic add on the hot path, with
// no lock, and a scrape reads whatever the counters hold at that moment.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/backend.h"

namespace tesvo::mcp {

struct Tool;

// Upper bounds in seconds; the +Inf bucket is implied.
inline constexpr std::array<double, 13> kDurationBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};

class Histogram {
 public:
  void observe(std::chrono::nanoseconds elapsed);
  // Cumulative counts per bucket (the last one is +Inf), the count and the sum in seconds.
  struct Snapshot {
    std::array<std::uint64_t, kDurationBuckets.size() + 1> cumulative{};
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

enum class HttpRoute : std::uint8_t { kMcp, kHealth, kPreflight, kOther };
inline constexpr std::size_t kHttpRoutes = 4;
std::string_view route_label(HttpRoute route);

// The status codes this server answers with; anything else counts as "other".
inline constexpr std::array<std::uint16_t, 9> kStatusCodes = {200, 202, 204, 400, 403,
                                                              404, 405, 500, 503};
inline constexpr std::size_t kStatusSlots = kStatusCodes.size() + 1;
std::size_t status_slot(std::uint16_t status);

// The JSON-RPC methods the server knows; every other method, and a message without one, is
// "other".
inline constexpr std::array<std::string_view, 7> kRpcMethods = {
    "initialize",  "ping", "tools/list", "tools/call", "resources/list", "resources/templates/list",
    "prompts/list"};
inline constexpr std::size_t kRpcSlots = kRpcMethods.size() + 1;
std::size_t rpc_slot(std::string_view method);
std::string_view rpc_label(std::size_t slot);

enum class BackendKind : std::uint8_t { kWire, kRest };

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void count_http(HttpRoute route, std::uint16_t status, std::chrono::nanoseconds elapsed);
  void count_rpc(std::size_t method_slot, bool ok);
  // `tool` null: a name that is not in the catalogue (counted as "other", a tool error).
  void count_tool(const Tool* tool, bool ok, std::chrono::nanoseconds elapsed);
  void count_backend(BackendKind backend, CommandOutcome outcome);

  // Kept up to date by the HTTP server; shown in HTTP mode only.
  std::atomic<std::int64_t> connections_open{0};
  std::atomic<std::int64_t> workers_busy{0};
  std::atomic<std::int64_t> queue_depth{0};
  void show_server_gauges() { server_gauges_ = true; }

  // The whole exposition in the text format, version 0.0.4, process metrics included.
  std::string render() const;

 private:
  using Counter = std::atomic<std::uint64_t>;

  std::array<std::array<Counter, kStatusSlots>, kHttpRoutes> http_requests_{};
  std::array<Histogram, kHttpRoutes> http_duration_{};
  std::array<std::array<Counter, 2>, kRpcSlots> rpc_requests_{};
  // One slot per tool of the table, then "other".
  std::vector<std::array<Counter, 2>> tool_calls_;
  std::unique_ptr<Histogram[]> tool_duration_;
  std::array<std::array<Counter, 3>, 2> backend_requests_{};
  bool server_gauges_ = false;
};

// Counts each command once, whatever retries happen inside the backend it wraps.
class CountingBackend final : public Backend {
 public:
  CountingBackend(Backend& inner, BackendKind kind, Metrics& metrics)
      : inner_(inner), kind_(kind), metrics_(metrics) {}
  Expected<Json> run_command(const DbCommand& command) override;
  Expected<Json> run_classified(const DbCommand& command, CommandOutcome& outcome) override;

 private:
  Backend& inner_;
  BackendKind kind_;
  Metrics& metrics_;
};

// What one HTTP request carried, for its access line: the JSON-RPC methods and the tools it
// called, each as its bounded label.
struct RequestTrace {
  std::vector<std::string_view> methods;
  std::vector<std::string_view> tools;
};

// Where the handler reports what it did; both members are optional.
struct Observation {
  Metrics* metrics = nullptr;
  RequestTrace* trace = nullptr;
};

// The process metrics read from /proc, in the exposition format.
std::string process_metrics();

}  // namespace tesvo::mcp
