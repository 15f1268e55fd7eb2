// A real nginx for tests, in a temporary folder of its own (configuration, logs, temp paths),
// on loopback ports chosen by binding port 0 first, and stopped by its PID when dropped. Also
// the test certificates, made with the openssl command: a private CA and server certificates
// that are good, for another host name, or expired.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "tests/support/process.h"

namespace tesvo::testing {

// A fresh folder under the system's temporary folder, removed with its contents when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// In `dir`: ca.pem and ca.key (the private CA), and for each of good (localhost and
// 127.0.0.1), otherhost (other.example only) and expired (localhost and 127.0.0.1, valid in
// January 2020 only) a NAME.pem and NAME.key signed by that CA.
Expected<void> make_test_certificates(const std::string& dir);

// `count` distinct loopback ports that were free a moment ago.
std::vector<std::uint16_t> free_ports(std::size_t count);

class Nginx {
 public:
  // Starts nginx with `http_block` as the inside of its http {} section (server blocks and
  // settings); logs in the format "$server_port $connection $connection_requests
  // $request_method $uri $status" go to access.log in `dir`. Waits until every port in
  // `ports` accepts connections.
  static Expected<std::unique_ptr<Nginx>> start(const std::string& dir,
                                                const std::string& http_block,
                                                const std::vector<std::uint16_t>& ports);
  // The same on `count` free ports, with the block written for them by `block_for`; when
  // another process takes a port between the choice and nginx's bind, new ports are tried.
  static Expected<std::unique_ptr<Nginx>> start_on_free_ports(
      const std::string& dir, std::size_t count,
      const std::function<std::string(const std::vector<std::uint16_t>&)>& block_for,
      std::vector<std::uint16_t>& ports);
  ~Nginx();

  struct LogLine {
    std::uint16_t port = 0;
    std::uint64_t connection = 0;
    std::string method;
    std::string uri;
    int status = 0;
  };
  // The access log so far, waiting (bounded) until it holds at least `at_least` lines: nginx
  // writes a line after the reply has left.
  std::vector<LogLine> access_log(
      std::size_t at_least = 0, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  Nginx(std::string dir, ChildProcess child) : dir_(std::move(dir)), child_(std::move(child)) {}
  std::string dir_;
  ChildProcess child_;
};

// Where the nginx program is, or nullopt when it is not installed.
std::optional<std::string> nginx_program();

}  // namespace tesvo::testing
