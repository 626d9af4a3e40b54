#pragma once
// A real WebDAV server for tests: Apache 2 with mod_dav and mod_dav_fs, started through
// tests/servers/apache-webdav on a free 127.0.0.1 port, serving a fresh temporary folder with
// Basic authentication. Instances alive at the same time are distinct Apaches (own port, own
// folders), so a test may run many of them side by side. Stopped by stop(), or at the process's
// end.
//
// Starting Apache costs a second or more on a loaded machine, and most tests want one that serves
// an empty folder: an instance that ends without stop() leaves its Apache to the next instance of
// the process started with the same options, which finds it as a fresh one would be (an empty
// served folder and access log, no lock, no connection left). When that cannot be made sure, the
// next instance starts an Apache of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvrane::test {

class ApacheServer {
 public:
  struct Options {
    // "" serves the DAV folder at "/", "/dav" serves it under that path.
    std::string prefix;
    std::string user = "alice@example.org";
    // Empty: a random token.
    std::string token;
    // Folders below the served one (relative, created at start) that answer 403 to every PUT.
    std::vector<std::string> refuse_put = {};
  };

  ApacheServer();
  explicit ApacheServer(Options options);
  ~ApacheServer();
  ApacheServer(const ApacheServer&) = delete;
  ApacheServer& operator=(const ApacheServer&) = delete;

  // Starts Apache (once; later calls return the same address) and returns the WebDAV address:
  // "http://127.0.0.1:PORT", followed by the prefix when there is one. Throws
  // std::runtime_error, with Apache's own complaint, when it does not start.
  const std::string& start();
  // Stops Apache and removes its folders (the served one included), so that its port is closed.
  // Safe to call twice.
  void stop();
  bool running() const { return pid_ > 0; }

  const std::string& base_url() const { return url_; }
  const std::string& user() const { return user_; }
  const std::string& token() const { return token_; }
  std::uint16_t port() const { return port_; }
  // The served folder: what the drive holds, to look at directly.
  const std::filesystem::path& root() const { return root_; }

  // Puts a file or folder directly into the served folder (parents created), owned by Apache's
  // worker user so that the server can change and remove it. `relative` is below root().
  void write_file(const std::string& relative, std::string_view content) const;
  void make_dir(const std::string& relative) const;
  // Hands a path below root() (recursively) to Apache's worker user; a no-op when not root.
  void give_to_server(const std::filesystem::path& path) const;

  // One line of Apache's access log.
  struct LoggedRequest {
    std::uint16_t client_port = 0;
    std::string method;
    int status = 0;
    std::string path;  // decoded by Apache
  };
  // The requests Apache logged so far (Apache logs each once its answer is sent).
  std::vector<LoggedRequest> logged_requests() const;
  // Waits until at least `count` requests are logged (or the time-out passed), then returns them.
  std::vector<LoggedRequest> wait_for_logged(std::size_t count,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The number of distinct TCP connections (client ports) among the logged requests.
  std::size_t connections_seen() const;

 private:
  Options options_;
  int pid_ = -1;
  int stdout_fd_ = -1;
  std::string url_;
  std::string user_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::filesystem::path root_;
  std::filesystem::path access_log_;
  unsigned root_mode_ = 0;
  unsigned root_uid_ = 0;
  unsigned root_gid_ = 0;

  // Takes over a kept Apache started with the same options; false when there is none that is fit.
  bool take_kept();
  // Leaves a running Apache to a later instance (or stops it).
  void keep_or_stop();
};

}  // namespace tolvrane::test
