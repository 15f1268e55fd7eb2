/*
 * Implements the descriptor owner, the EINTR-aware whole-write and single-read loops, and the
 * buffered reader over any ByteSource. BufferedReader keeps one heap buffer whose unread bytes lie
 * between start_ and end_. It refills only when that window is empty, and each reading method goes
 * fill, append, consume, so bytes one call leaves unread are served to the next. OS failures
 * become text through os_error_text, with errno copied first.
 */
#include "core/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tesvo {

std::string os_error_text(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

void Fd::reset(int fd) {
  // Closing the old descriptor first means a default or moved-from Fd, which holds -1, closes
  // nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Expected<Fd> Fd::duplicate() const {
  // The floor 0 asks for the lowest free descriptor, and close-on-exec is set in the same call.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    const int err = errno;
    return fail(os_error_text(err));
  }
  return Fd(copy);
}

// Passes socket as true: send() is tried first, and a non-socket fails once with ENOTSOCK before
// the loop switches to write() for the rest.
Expected<void> write_all(int fd, std::string_view data) { return write_all(fd, data, true); }

bool is_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

Expected<void> write_all(int fd, std::string_view data, bool socket) {
  bool use_send = socket;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = use_send ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                         : ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == ENOTSOCK && use_send) {
        use_send = false;
        continue;
      }
      return fail(os_error_text(err));
    }
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<std::size_t> read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int err = errno;
    if (err == EINTR) continue;
    return fail(os_error_text(err));
  }
}

Expected<std::size_t> StringSource::read(char* buf, std::size_t n) {
  // Takes the least of the caller's room, the piece size and what remains; once everything is
  // served the count is 0, which readers take as end of stream.
  const std::size_t take = std::min({n, piece_, data_.size() - pos_});
  std::memcpy(buf, data_.data() + pos_, take);
  pos_ += take;
  return take;
}

BufferedReader::BufferedReader(ByteSource& source, std::size_t capacity)
    : source_(source), buf_(new char[capacity]), capacity_(capacity) {}

Expected<std::string_view> BufferedReader::fill() {
  // Unread bytes are returned without a read, so fill never discards buffered data; a refill first
  // rewinds both ends to 0 so the whole capacity is used.
  if (start_ < end_) return buffered();
  start_ = end_ = 0;
  auto got = source_.read(buf_.get(), capacity_);
  if (!got) return Unexpected(std::move(got.error()));
  end_ = *got;
  return buffered();
}

Expected<BufferedReader::LineResult> BufferedReader::read_line(std::string& line,
                                                               std::size_t limit) {
  LineResult result;
  std::size_t taken = 0;
  for (;;) {
    auto avail = fill();
    if (!avail) return Unexpected(std::move(avail.error()));
    if (avail->empty()) {
      result.eof = true;
      return result;
    }
    // With limit 10 and 4 bytes taken, room is 6: a line feed at index 5 fits (nl + 1 = 6), one at
    // index 6 does not, so 6 bytes are appended and over_limit is returned.
    const std::size_t room = limit - taken;
    const std::size_t nl = avail->find('\n');
    if (nl != std::string_view::npos && nl + 1 <= room) {
      line.append(avail->data(), nl + 1);
      consume(nl + 1);
      result.complete = true;
      return result;
    }
    const std::size_t take = std::min(avail->size(), room);
    line.append(avail->data(), take);
    consume(take);
    taken += take;
    if (taken >= limit) {
      result.over_limit = true;
      return result;
    }
  }
}

Expected<void> BufferedReader::read_exact(std::string& out, std::size_t n) {
  while (n > 0) {
    auto avail = fill();
    if (!avail) return Unexpected(std::move(avail.error()));
    if (avail->empty()) return fail("failed to fill whole buffer");
    const std::size_t take = std::min(avail->size(), n);
    out.append(avail->data(), take);
    consume(take);
    n -= take;
  }
  return {};
}

Expected<void> BufferedReader::read_to_end(std::string& out, std::size_t limit) {
  for (;;) {
    auto avail = fill();
    if (!avail) return Unexpected(std::move(avail.error()));
    if (avail->empty()) return {};
    // Checked before appending, so out never holds more than limit bytes; a body of exactly limit
    // bytes succeeds.
    if (out.size() + avail->size() > limit) return fail("response body too large");
    out.append(*avail);
    consume(avail->size());
  }
}

}  // namespace tesvo
