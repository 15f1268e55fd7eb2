// TLS for the upstream client: one verifying client context per process, and connections that
// read and write through it. Certificates are always verified; there is no way to turn that off.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/fd.h"

struct ssl_ctx_st;
struct ssl_st;

namespace tesvo::http {

class TlsContext {
 public:
  // TLS 1.2 or newer, peers verified against the PEM bundle `ca_file` when given (instead of the
  // system's trust store), else against the system's store. Fails with the reason when the
  // bundle cannot be read or holds no certificate.
  static Expected<std::shared_ptr<const TlsContext>> create(
      const std::optional<std::string>& ca_file);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* native() const { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// A TLS session over a connected socket. Its reads and writes never raise SIGPIPE and report
// the system's error texts like the plain socket helpers.
class TlsStream {
 public:
  // Handshakes as a client of `host` (sent as SNI unless it is an address literal, and checked
  // against the certificate). On failure nothing has been sent beyond the handshake and the text
  // says what failed ("certificate verify failed: hostname mismatch", ...).
  static Expected<std::unique_ptr<TlsStream>> connect(const TlsContext& context, int fd,
                                                      const std::string& host);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Expected<void> write_all(std::string_view data);
  // Up to `n` bytes; 0 at the end of the stream (a close without close_notify included).
  Expected<std::size_t> read(char* buf, std::size_t n);
  // Bytes received (decrypted or not) that no read has taken yet.
  bool has_pending() const;
  // The errno of the last failed socket call (0: none), for callers that tell a closed peer
  // from a timeout.
  int last_error() const;

  // The socket side of a session (its descriptor and last errno); defined with the I/O hooks.
  struct Io;

 private:
  TlsStream(ssl_st* ssl, std::unique_ptr<Io> io);
  ssl_st* ssl_;
  std::unique_ptr<Io> io_;
};

}  // namespace tesvo::http
