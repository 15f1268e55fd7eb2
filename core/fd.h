// Descriptors as values, the EINTR/short-I/O loops, OS error texts, and a buffered reader that
// parsers use so they can run over a socket, a string or fuzz input alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/expected.h"

namespace tesvo {

// "<description> (os error N)".
std::string os_error_text(int err);

// Owns one descriptor; closes it on every path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

  // A second descriptor of the same open file, close-on-exec.
  Expected<Fd> duplicate() const;

 private:
  int fd_ = -1;
};

// Writes every byte, repeating on EINTR and short writes; sockets are written without SIGPIPE.
// A write that accepts zero bytes fails with "failed to write whole buffer". Without `socket`,
// send() is tried first and write() taken when the descriptor is not a socket; a caller that
// writes the same descriptor many times says which it is once (is_socket) and saves that try.
Expected<void> write_all(int fd, std::string_view data);
Expected<void> write_all(int fd, std::string_view data, bool socket);
bool is_socket(int fd);
// Reads up to `n` bytes, repeating on EINTR; 0 means end of stream.
Expected<std::size_t> read_some(int fd, char* buf, std::size_t n);

// Where a BufferedReader gets its bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes; 0 at end of stream.
  virtual Expected<std::size_t> read(char* buf, std::size_t n) = 0;
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Expected<std::size_t> read(char* buf, std::size_t n) override { return read_some(fd_, buf, n); }

 private:
  int fd_;
};

// Serves a fixed byte string, in pieces of at most `piece` bytes (to exercise refills).
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data, std::size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece == 0 ? 1 : piece) {}
  Expected<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t piece_;
};

class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, std::size_t capacity = 8192);

  // Makes at least one byte available unless the stream has ended; returns what is buffered
  // (empty at end of stream).
  Expected<std::string_view> fill();
  std::string_view buffered() const { return {buf_.get() + start_, end_ - start_}; }
  void consume(std::size_t n) { start_ += n; }

  // Appends bytes up to and including the next line feed to `line`, taking at most `limit`
  // bytes. Returns false (with what was taken appended) when the limit is reached first;
  // `eof` is set when the stream ended before a line feed.
  struct LineResult {
    bool complete = false;  // a line feed was taken
    bool eof = false;       // the stream ended first
    bool over_limit = false;
  };
  Expected<LineResult> read_line(std::string& line, std::size_t limit);

  // Reads exactly `n` bytes (appending to `out`), growing `out` only as bytes arrive; fails with
  // "failed to fill whole buffer" when the stream ends first.
  Expected<void> read_exact(std::string& out, std::size_t n);
  // Appends everything until end of stream, failing when more than `limit` bytes would be held.
  Expected<void> read_to_end(std::string& out, std::size_t limit);

 private:
  ByteSource& source_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace tesvo
