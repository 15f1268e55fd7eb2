// Round-trip latency of one message over stdio, as a host sees it: write a request line to the
// server's standard input, read its reply line. BM_StdioPaired alternates, within each
// iteration, a ping and a tools/list to build/tesvo-mcp and a ping to an echo process (this
// program re-run with --echo: it reads a line and writes the ping reply, the floor for any stdio
// server), so all three see the same load; it reports each one's median and their ratios. Every
// process runs on one CPU, as a host and its server often share one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/fd.h"

namespace {

constexpr std::string_view kPingReply = "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n";
constexpr std::string_view kPing = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
constexpr std::string_view kToolsList =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n";

// The floor: the least a process can do to answer a line.
int echo_main() {
  std::string buffer(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n <= 0) return 0;
    // One reply per line feed read.
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[static_cast<std::size_t>(i)] != '\n') continue;
      if (!tesvo::write_all(STDOUT_FILENO, kPingReply)) return 0;
    }
  }
}

class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    const tesvo::Fd child_in(in[0]);
    to_ = tesvo::Fd(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const tesvo::Fd child_out(out[1]);
    from_ = tesvo::Fd(out[0]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      std::vector<char*> envp;
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Peer() {
    to_.reset();
    from_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends one line and reads until the reply's line feed; the elapsed time in nanoseconds, or -1.
  double round_trip(std::string_view line) {
    const auto start = std::chrono::steady_clock::now();
    if (!tesvo::write_all(to_.get(), line)) return -1;
    for (;;) {
      const ssize_t n = ::read(from_.get(), buffer_, sizeof buffer_);
      if (n <= 0) return -1;
      if (buffer_[n - 1] == '\n') break;
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
        .count();
  }

 private:
  pid_t pid_ = -1;
  tesvo::Fd to_;
  tesvo::Fd from_;
  char buffer_[1 << 16];
};

std::string self_path() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return path;
}

double median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_StdioPaired(benchmark::State& state) {
  Peer server({TESVO_MCP_BINARY}, {"TESVO_ADDR=127.0.0.1:9"});
  Peer echo({self_path(), "--echo"}, {});
  std::vector<double> ping;
  std::vector<double> list;
  std::vector<double> floor;
  for (auto _ : state) {
    const double a = server.round_trip(kPing);
    const double b = server.round_trip(kToolsList);
    const double c = echo.round_trip(kPing);
    if (a < 0 || b < 0 || c < 0) {
      state.SkipWithError("a peer stopped answering");
      return;
    }
    ping.push_back(a);
    list.push_back(b);
    floor.push_back(c);
  }
  const double p = median(ping);
  const double l = median(list);
  const double f = median(floor);
  state.counters["ping_p50_us"] = p / 1000;
  state.counters["tools_list_p50_us"] = l / 1000;
  state.counters["echo_p50_us"] = f / 1000;
  state.counters["tools_list_per_ping"] = l / p;
  state.counters["ping_per_echo"] = p / f;
}
BENCHMARK(BM_StdioPaired)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) return echo_main();
  // One CPU for this process and every child it starts.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
