#pragma once
// TLS in front of a plain server of the tests (the scripted server, most often): it listens on
// 127.0.0.1, completes each connection's handshake with a server certificate for 127.0.0.1 issued
// by a certificate authority made for this front alone (or with one a client must refuse), and
// relays the bytes both ways to the plain server's port. The authority's certificate is written
// to a file the client is told to trust; nothing else trusts it. Stopped by the destructor.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvrane::test {

// The certificate the front shows: a good one, or one that a client must refuse.
enum class ServerCertificate {
  Valid,       // for 127.0.0.1, issued by the authority, valid now
  Expired,     // the same, but its validity ended yesterday
  SelfSigned,  // for 127.0.0.1, signed by its own key (the authority never saw it)
  OtherHost,   // issued by the authority, valid now, for drive.example.org only
};

class TlsFront {
 public:
  // `work`: a folder of the test where the authority's certificate is written.
  TlsFront(std::uint16_t backend_port, const std::filesystem::path& work,
           ServerCertificate certificate = ServerCertificate::Valid);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // "https://127.0.0.1:PORT"
  std::string url() const;
  std::uint16_t port() const { return port_; }
  // The authority's certificate (PEM), to be given to the client as its only trusted one.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::size_t handshakes() const { return handshakes_.load(); }

  void stop();

 private:
  void accept_loop();
  void relay(int client);

  std::uint16_t backend_port_ = 0;
  std::filesystem::path ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> handshakes_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tolvrane::test
