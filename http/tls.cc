#include "http/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace tesvo::http {

// The descriptor a session reads and writes, and the errno of its last failed call: OpenSSL's
// own calls may change errno before the caller looks at it.
struct TlsStream::Io {
  int fd = -1;
  int err = 0;
};

namespace {

// The newest queued OpenSSL reason, or `fallback` when the queue is empty; the queue is emptied.
std::string openssl_reason(const char* fallback) {
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return fallback;
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : fallback;
}

int io_write(BIO* bio, const char* data, int len) {
  auto* io = static_cast<TlsStream::Io*>(BIO_get_data(bio));
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error of this call, not the end of the process.
    const ssize_t n = ::send(io->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    io->err = errno;
    return -1;
  }
}

int io_read(BIO* bio, char* data, int len) {
  auto* io = static_cast<TlsStream::Io*>(BIO_get_data(bio));
  for (;;) {
    const ssize_t n = ::recv(io->fd, data, static_cast<std::size_t>(len), 0);
    if (n >= 0) return static_cast<int>(n);
    // The receive timeout (EAGAIN on a blocking socket) is a failure, not a retry.
    if (errno == EINTR) continue;
    io->err = errno;
    return -1;
  }
}

long io_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int io_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* const kMethod = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tesvo socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, io_write);
    BIO_meth_set_read(m, io_read);
    BIO_meth_set_ctrl(m, io_ctrl);
    BIO_meth_set_create(m, io_create);
    return m;
  }();
  return kMethod;
}

bool is_address_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Why a handshake failed, in the words a user can act on.
std::string handshake_failure(SSL* ssl, int ret, const TlsStream::Io& io) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  const int kind = SSL_get_error(ssl, ret);
  if (kind == SSL_ERROR_SYSCALL && io.err != 0) {
    ERR_clear_error();
    return "TLS handshake failed: " + os_error_text(io.err);
  }
  return "TLS handshake failed: " + openssl_reason("connection closed by the peer");
}

}  // namespace

Expected<std::shared_ptr<const TlsContext>> TlsContext::create(
    const std::optional<std::string>& ca_file) {
  ERR_clear_error();
  if (ca_file) {
    // Opened first for the system's own words on a missing or unreadable file.
    std::FILE* probe = std::fopen(ca_file->c_str(), "rb");
    if (probe == nullptr) return fail(os_error_text(errno));
    std::fclose(probe);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail(openssl_reason("cannot create a TLS context"));
  std::shared_ptr<const TlsContext> context(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Bodies are framed by length or chunks; a close without close_notify then only ends a body
  // read until the close, which plain http allows as well.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A record's header and body in one read instead of two.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (ca_file) {
    if (SSL_CTX_load_verify_locations(ctx, ca_file->c_str(), nullptr) != 1) {
      return fail("no PEM certificate could be read from it (" + openssl_reason("no certificate") +
                  ")");
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail(openssl_reason("cannot load the system trust store"));
  }
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

TlsStream::TlsStream(ssl_st* ssl, std::unique_ptr<Io> io) : ssl_(ssl), io_(std::move(io)) {}

TlsStream::~TlsStream() { SSL_free(ssl_); }

Expected<std::unique_ptr<TlsStream>> TlsStream::connect(const TlsContext& context, int fd,
                                                        const std::string& host) {
  ERR_clear_error();
  const BIO_METHOD* method = socket_method();
  SSL* ssl = method != nullptr ? SSL_new(context.native()) : nullptr;
  if (ssl == nullptr) return fail("TLS handshake failed: " + openssl_reason("out of memory"));
  auto io = std::make_unique<Io>();
  io->fd = fd;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl);
    return fail("TLS handshake failed: " + openssl_reason("out of memory"));
  }
  BIO_set_data(bio, io.get());
  SSL_set_bio(ssl, bio, bio);
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl, std::move(io)));

  // Server names go out as SNI and are matched against the certificate's names; an address is
  // matched against its IP entries instead (SNI carries names only).
  if (is_address_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return fail("TLS handshake failed: " + openssl_reason("bad address"));
    }
  } else if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
             SSL_set1_host(ssl, host.c_str()) != 1) {
    return fail("TLS handshake failed: " + openssl_reason("bad host name"));
  }
  const int ret = SSL_connect(ssl);
  if (ret != 1) return fail(handshake_failure(ssl, ret, *stream->io_));
  return stream;
}

Expected<void> TlsStream::write_all(std::string_view data) {
  while (!data.empty()) {
    ERR_clear_error();
    io_->err = 0;
    const int piece = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    const int n = SSL_write(ssl_, data.data(), piece);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int kind = SSL_get_error(ssl_, n);
    if (kind == SSL_ERROR_SYSCALL && io_->err != 0) {
      ERR_clear_error();
      return fail(os_error_text(io_->err));
    }
    return fail(openssl_reason("failed to write whole buffer"));
  }
  return {};
}

Expected<std::size_t> TlsStream::read(char* buf, std::size_t n) {
  ERR_clear_error();
  io_->err = 0;
  const int want = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  const int got = SSL_read(ssl_, buf, want);
  if (got > 0) return static_cast<std::size_t>(got);
  const int kind = SSL_get_error(ssl_, got);
  if (kind == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
  if (kind == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    if (io_->err == 0) return std::size_t{0};
    return fail(os_error_text(io_->err));
  }
  return fail(openssl_reason("TLS read failed"));
}

bool TlsStream::has_pending() const { return SSL_has_pending(ssl_) == 1; }

int TlsStream::last_error() const { return io_->err; }

}  // namespace tesvo::http
