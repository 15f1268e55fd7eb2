/*
 * Runs an HttpServer bound to a loopback port the kernel picks, with its run loop on a separate
 * thread. mu_ and finished_cv_ guard two flags: started_, set just before run(), and finished_,
 * set after it returns. The constructor waits on the first flag, wait_finished on the second.
 * LogLines collects lines from the server's log callback under its own mutex.
 */
#include "tests/support/running_server.h"

#include <cstdlib>
#include <iostream>

namespace tesvo::testing {

RunningServer::RunningServer(http::Handler handler, std::size_t workers,
                             http::ServerOptions options) {
  auto server =
      http::HttpServer::start("127.0.0.1:0", workers, std::move(handler), std::move(options));
  if (!server) {
    std::cerr << "test server: cannot start: " << server.error() << "\n";
    std::abort();
  }
  server_ = std::move(*server);
  port_ = server_->port();
  // The thread uses this, which stays valid because the destructor joins the thread before the
  // members go away.
  acceptor_ = std::thread([this] {
    {
      std::scoped_lock lock(mu_);
      started_ = true;
    }
    finished_cv_.notify_all();
    server_->run();
    {
      std::scoped_lock lock(mu_);
      finished_ = true;
    }
    finished_cv_.notify_all();
  });
  // Running before the test goes on: a test that starves the process of descriptors must not
  // catch this thread still starting.
  std::unique_lock lock(mu_);
  finished_cv_.wait(lock, [this] { return started_; });
}

bool RunningServer::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return finished_cv_.wait_for(lock, timeout, [this] { return finished_; });
}

RunningServer::~RunningServer() {
  // stop comes first; otherwise join would wait on a run() that might never return.
  server_->stop();
  acceptor_.join();
}

std::function<void(std::string_view)> LogLines::sink() {
  return [this](std::string_view line) {
    {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    }
    // Notifying after the lock is released keeps woken waiters from blocking at once on mu_.
    added_.notify_all();
  };
}

std::vector<std::string> LogLines::lines() const {
  std::scoped_lock lock(mu_);
  return lines_;
}

bool LogLines::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return added_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

}  // namespace tesvo::testing
