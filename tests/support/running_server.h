// An HttpServer on a loopback port with its accepting loop on a thread of its own, stopped and
// joined when it goes out of scope.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.h"

namespace tesvo::testing {

class RunningServer {
 public:
  // Aborts the test program when the server cannot start on 127.0.0.1:0.
  explicit RunningServer(http::Handler handler, std::size_t workers = 2,
                         http::ServerOptions options = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return port_; }

  void drain() { server_->drain(); }
  // Waits until run() has returned (after a drain); false after `timeout`.
  bool wait_finished(std::chrono::milliseconds timeout);

 private:
  std::unique_ptr<http::HttpServer> server_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable finished_cv_;
  bool started_ = false;
  bool finished_ = false;
  std::thread acceptor_;
};

// Collects the server's diagnostic lines; hand `sink()` to ServerOptions::log.
class LogLines {
 public:
  std::function<void(std::string_view)> sink();
  std::vector<std::string> lines() const;
  // Waits until `count` lines were logged; false after `timeout`.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  mutable std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace tesvo::testing
