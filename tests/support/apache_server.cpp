#include "apache_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "paths.h"
#include "scripted_server.h"

namespace tolvrane::test {

namespace {

// Reads the launcher's lines until READY, its end, or the time-out.
std::vector<std::string> read_until_ready(int fd, std::chrono::seconds timeout, bool& ready) {
  std::vector<std::string> lines;
  std::string pending;
  ready = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "READY") {
        ready = true;
        break;
      }
      lines.push_back(line);
    }
  }
  return lines;
}

bool wait_exit(int pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

ApacheServer::ApacheServer() : ApacheServer(Options{}) {}

ApacheServer::ApacheServer(Options options) : options_(std::move(options)) {}

ApacheServer::~ApacheServer() { stop(); }

const std::string& ApacheServer::start() {
  if (running()) return url_;
  ensure_loopback_without_proxy();

  std::string script = (source_dir() / "tests" / "servers" / "apache-webdav").string();
  std::vector<std::string> args = {"bash", script, "--user", options_.user};
  for (const auto& folder : options_.refuse_put) args.insert(args.end(), {"--refuse-put", folder});
  if (!options_.prefix.empty()) {
    args.insert(args.end(), {"--prefix", options_.prefix});
  }
  if (!options_.token.empty()) {
    args.insert(args.end(), {"--token", options_.token});
  }

  // Everything the child needs is built before fork: between fork and exec it may not allocate
  // (another thread could hold the allocator's lock).
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Own process group, so that a forced stop reaches Apache too; and the launcher (which stops
    // Apache on SIGTERM) goes when the test process goes, however it ends.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    ::execvp("bash", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  pid_ = pid;
  stdout_fd_ = out[0];

  bool ready = false;
  auto lines = read_until_ready(stdout_fd_, std::chrono::seconds(180), ready);
  if (!ready) {
    stop();
    std::string all;
    for (auto& l : lines) all += l + "\n";
    throw std::runtime_error("Apache WebDAV server did not start (see its messages above)\n" + all);
  }
  for (auto& line : lines) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "URL") url_ = value;
    if (key == "ROOT") root_ = value;
    if (key == "USER") user_ = value;
    if (key == "TOKEN") token_ = value;
    if (key == "PORT") port_ = static_cast<std::uint16_t>(std::stoi(value));
    if (key == "LOG") access_log_ = value;
  }
  return url_;
}

void ApacheServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, std::chrono::seconds(15))) {
      ::kill(-pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(5));
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    ::close(stdout_fd_);
    stdout_fd_ = -1;
  }
}

void ApacheServer::give_to_server(const std::filesystem::path& path) const {
  if (::geteuid() != 0) return;
  passwd* pw = ::getpwnam("www-data");
  if (pw == nullptr) return;
  auto own = [&](const std::filesystem::path& p) {
    if (::lchown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw std::runtime_error("chown " + p.string() + ": " + std::strerror(errno));
    }
  };
  own(path);
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
    for (auto& e : std::filesystem::recursive_directory_iterator(path)) own(e.path());
  }
}

void ApacheServer::make_dir(const std::string& relative) const {
  // Every folder created on the way belongs to the server.
  std::filesystem::path walk = root_;
  for (auto& piece : std::filesystem::path(relative).relative_path()) {
    walk /= piece;
    if (!std::filesystem::exists(walk)) {
      std::filesystem::create_directory(walk);
      give_to_server(walk);
    }
  }
}

void ApacheServer::write_file(const std::string& relative, std::string_view content) const {
  auto target = root_ / std::filesystem::path(relative).relative_path();
  if (target.has_parent_path() && target.parent_path() != root_) {
    make_dir(std::filesystem::relative(target.parent_path(), root_).string());
  }
  {
    std::ofstream f(target, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + target.string());
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f) throw std::runtime_error("cannot write " + target.string());
  }
  give_to_server(target);
}

std::vector<ApacheServer::LoggedRequest> ApacheServer::logged_requests() const {
  std::vector<LoggedRequest> out;
  std::ifstream f(access_log_);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    LoggedRequest r;
    std::string port;
    if (!(in >> port >> r.method >> r.status)) continue;
    if (r.method == "-") continue;  // a connection that sent no request
    try {
      r.client_port = static_cast<std::uint16_t>(std::stoi(port));
    } catch (...) {
      continue;
    }
    std::getline(in >> std::ws, r.path);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ApacheServer::LoggedRequest> ApacheServer::wait_for_logged(std::size_t count,
                                                                       std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto got = logged_requests();
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = logged_requests();
  }
  return got;
}

std::size_t ApacheServer::connections_seen() const {
  std::set<std::uint16_t> ports;
  for (auto& r : logged_requests()) ports.insert(r.client_port);
  return ports.size();
}

}  // namespace tolvrane::test
