#include "tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "scripted_server.h"

namespace tolvrane::test {

namespace {

// Deleters for the unique_ptrs below, so keys and certificates are released on every path,
// including when `fail` throws halfway through.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest queued OpenSSL error, truncated to the 256-byte buffer, and always throws.
[[noreturn]] void fail(const std::string& what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error("tls front: " + what + ": " + text);
}

// The context names both issuer and subject, so that "hash" and "keyid:always" can be computed
// from their keys. With no config database, each value must be complete in itself. The extension
// is freed here because the certificate keeps its own copy.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail(std::string("extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// What a server certificate says beyond its key: the name it is for and its validity (seconds
// from now).
struct Leaf {
  // Defaults for a valid leaf. Starting an hour in the past makes it valid at once.
  const char* common_name = "127.0.0.1";
  const char* alt_name = "IP:127.0.0.1";
  long not_before = -3600;
  long not_after = 86400;
};

// A certificate for `common_name` with `key`, signed by `issuer_key` (the issuer's own certificate,
// or none for the self-signed authority); `leaf`: a server's certificate, with that name and
// validity (signed by itself when `issuer` is none).
Cert make_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial,
                      const Leaf* leaf = nullptr) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  // Zero-based, so 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), leaf != nullptr ? leaf->not_before : -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), leaf != nullptr ? leaf->not_after : 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the certificate signs itself and is named as its own issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (leaf == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Looks up the signer's subject key identifier. For the authority it was added at
    // construction; for a self-signed leaf it was added to this same certificate two lines up,
    // which is why that extension comes first.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, leaf->alt_name);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) fail("X509_sign");
  return cert;
}

// Loops over partial sends and retries only on EINTR. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a signal. Returns false on any error or on a zero-byte send.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TlsFront::TlsFront(std::uint16_t backend_port, const std::filesystem::path& work, ServerCertificate kind)
    : backend_port_(backend_port) {
  ensure_loopback_without_proxy();
  // A write to a connection the client has closed must fail, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);

  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) fail("EVP_EC_gen");
  Cert ca = make_certificate("Tolvrane test authority", ca_key.get(), nullptr, ca_key.get(), 1);
  Leaf leaf;
  // Expired runs from two days ago to one day ago. Valid and SelfSigned keep the Leaf defaults.
  if (kind == ServerCertificate::Expired) {
    leaf.not_before = -2 * 86400;
    leaf.not_after = -86400;
  } else if (kind == ServerCertificate::OtherHost) {
    leaf.common_name = "drive.example.org";
    leaf.alt_name = "DNS:drive.example.org";
  }
  // A self-signed one is its own issuer: the authority the client trusts never signed it.
  const bool own_issuer = kind == ServerCertificate::SelfSigned;
  Cert server = make_certificate(leaf.common_name, server_key.get(), own_issuer ? nullptr : ca.get(),
                                 own_issuer ? server_key.get() : ca_key.get(), 2, &leaf);

  std::filesystem::create_directories(work);
  ca_file_ = work / "test-authority.pem";
  std::FILE* out = std::fopen(ca_file_.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("tls front: cannot write " + ca_file_.string());
  // The file is closed before the result is checked, so it is closed on the failure path too.
  const bool written = PEM_write_X509(out, ca.get()) == 1;
  std::fclose(out);
  if (!written) fail("PEM_write_X509");

  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) fail("SSL_CTX_new");
  // The context holds its own references, so the local Key and Cert can free theirs when the
  // constructor ends.
  if (SSL_CTX_use_certificate(ctx_, server.get()) != 1 || SSL_CTX_use_PrivateKey(ctx_, server_key.get()) != 1) {
    fail("server certificate");
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("tls front: socket failed");
  // Port 0 in the zeroed address lets the kernel pick a free port; getsockname reads it back
  // below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("tls front: bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so the thread never sees a half-built front.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsFront::~TlsFront() {
  // Relays call SSL_new on `ctx_`, so every relay must be joined before the context is freed.
  stop();
  SSL_CTX_free(ctx_);
}

std::string TlsFront::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsFront::stop() {
  // `exchange` makes a second call, such as the destructor after an explicit stop, return at once.
  if (stopping_.exchange(true)) return;
  // Once the acceptor is joined, `workers_` can no longer grow, so the swap below takes every
  // relay.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // shutdown, not close: it wakes the relay's poll or read so the relay ends its loop, and the
    // relay still closes the descriptor itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The joins happen outside the lock because each relay's `forget` takes `mutex_`.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void TlsFront::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop see `stopping_`. Timeouts and poll errors just loop.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { relay(fd); });
  }
}

void TlsFront::relay(int client) {
  SSL* ssl = SSL_new(ctx_);
  int backend = -1;
  auto forget = [this](int fd) {
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  };
  if (ssl != nullptr && SSL_set_fd(ssl, client) == 1 && SSL_accept(ssl) == 1) {
    // Counts completed handshakes only. A client that refuses the certificate aborts the
    // handshake, and the count stays the same.
    ++handshakes_;
    backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(backend_port_);
    // If the connect fails, the copy loop is skipped, and the client gets a TLS shutdown and a
    // close.
    bool open = backend >= 0 && ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (open) {
      std::lock_guard lock(mutex_);
      open_fds_.push_back(backend);
    }
    char buffer[65536];
    while (open && !stopping_) {
      // Bytes OpenSSL has already decrypted and buffered do not make the socket readable, so poll
      // is skipped while any are pending; otherwise they could wait forever.
      if (SSL_pending(ssl) == 0) {
        pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
        const int n = ::poll(p, 2, 50);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        // Any event on the backend, including a hang-up, leads to a recv that returns 0 or -1 and
        // ends the relay.
        if (p[1].revents != 0) {
          const ssize_t got = ::recv(backend, buffer, sizeof buffer, 0);
          if (got <= 0) break;  // the plain server ended the connection: so does the front
          if (SSL_write(ssl, buffer, static_cast<int>(got)) <= 0) break;
        }
        if (p[0].revents == 0) continue;
      }
      // SSL_read may consume socket bytes without completing a record; that gives WANT_READ and
      // the loop polls again. Any other failure or a close from the client ends the relay.
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got > 0) {
        open = send_all(backend, buffer, static_cast<std::size_t>(got));
      } else if (SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ) {
        break;
      }
    }
    SSL_shutdown(ssl);
  }
  if (ssl != nullptr) SSL_free(ssl);
  // Each descriptor is removed from `open_fds_` before it is closed, so `stop()` never shuts down
  // a number the kernel has already reused for another socket.
  forget(client);
  ::close(client);
  if (backend >= 0) {
    forget(backend);
    ::close(backend);
  }
}

}  // namespace tolvrane::test
