#include "apache_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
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

bool same_options(const ApacheServer::Options& a, const ApacheServer::Options& b) {
  return a.prefix == b.prefix && a.user == b.user && a.token == b.token && a.refuse_put == b.refuse_put;
}

// Whether some TCP socket of this machine is a connection on `port` at our end (a request being
// served, or a connection Apache has not closed yet): listening sockets and closed connections
// waiting out their time do not count. Apache logs a request before it closes its connection, so
// without any, every request it was sent is in its access log and nothing it does changes files.
bool connection_open_on(std::uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
      if (state != "0A" && state != "06" && state != "07") return true;  // LISTEN, TIME_WAIT, CLOSE
    }
  }
  return false;
}

// Empties `root` (never past its own file system: a volume mounted inside stays). False when it
// could not.
bool empty_folder(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  struct stat top{};
  if (::lstat(root.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) return false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_dev != top.st_dev) return false;
  }
  if (ec) return false;
  for (auto& entry : fs::directory_iterator(root, ec)) {
    fs::remove_all(entry.path(), ec);
    if (ec) return false;
  }
  return !ec && fs::is_empty(root, ec) && !ec;
}

// An Apache that an instance ended with, kept for the next instance with the same options.
struct KeptApache {
  ApacheServer::Options options;
  int pid = -1;
  int stdout_fd = -1;
  std::string url, user, token;
  std::uint16_t port = 0;
  std::filesystem::path root, access_log;
  // The served folder's mode and owner at start, given back to it for the next test.
  mode_t root_mode = 0;
  uid_t root_uid = 0;
  gid_t root_gid = 0;
};

void stop_launcher(int pid, int fd);

class KeptApaches {
 public:
  ~KeptApaches() {
    // In a child made by fork the Apaches are the parent's.
    if (::getpid() != owner_) return;
    for (auto& k : kept_) stop_launcher(k.pid, k.stdout_fd);
  }
  std::mutex mutex;
  std::vector<KeptApache> kept_;
  // A few at most: the most a test runs side by side.
  static constexpr std::size_t kMost = 4;

 private:
  pid_t owner_ = ::getpid();
};

KeptApaches& kept_apaches() {
  static KeptApaches kept;
  return kept;
}

void stop_launcher(int pid, int fd) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, std::chrono::seconds(15))) {
      ::kill(-pid, SIGKILL);
      wait_exit(pid, std::chrono::seconds(5));
    }
  }
  if (fd >= 0) ::close(fd);
}

// Makes a kept Apache what a freshly started one is: no connection left, an empty served folder
// with its first mode and owner (and the folders that refuse PUTs), an empty access log and no
// lock. False when it could not: that Apache is then stopped.
bool make_fresh(const KeptApache& k) {
  int status = 0;
  if (::waitpid(k.pid, &status, WNOHANG) != 0) return false;  // the launcher has ended
  // A connection of the last test still being closed goes within moments.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (connection_open_on(k.port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::geteuid() == 0 && ::lchown(k.root.c_str(), k.root_uid, k.root_gid) != 0) return false;
  if (::chmod(k.root.c_str(), k.root_mode & 07777) != 0) return false;
  if (!empty_folder(k.root)) return false;
  std::error_code ec;
  const auto locks = k.access_log.parent_path().parent_path() / "locks";
  for (auto& entry : std::filesystem::directory_iterator(locks, ec)) std::filesystem::remove_all(entry.path(), ec);
  if (ec) return false;
  return ::truncate(k.access_log.c_str(), 0) == 0;
}

}  // namespace

ApacheServer::ApacheServer() : ApacheServer(Options{}) {}

ApacheServer::ApacheServer(Options options) : options_(std::move(options)) {}

ApacheServer::~ApacheServer() { keep_or_stop(); }

void ApacheServer::keep_or_stop() {
  if (!running()) return;
  if (root_mode_ != 0) {  // the served folder's first mode and owner are known
    auto& kept = kept_apaches();
    std::lock_guard lock(kept.mutex);
    if (kept.kept_.size() < KeptApaches::kMost) {
      kept.kept_.push_back(KeptApache{options_, pid_, stdout_fd_, url_, user_, token_, port_, root_, access_log_,
                                      root_mode_, root_uid_, root_gid_});
      pid_ = -1;
      stdout_fd_ = -1;
      return;
    }
  }
  stop();
}

bool ApacheServer::take_kept() {
  auto& kept = kept_apaches();
  while (true) {
    KeptApache k;
    {
      std::lock_guard lock(kept.mutex);
      auto it = std::find_if(kept.kept_.begin(), kept.kept_.end(),
                             [&](const KeptApache& c) { return same_options(c.options, options_); });
      if (it == kept.kept_.end()) return false;
      k = std::move(*it);
      kept.kept_.erase(it);
    }
    if (!make_fresh(k)) {
      stop_launcher(k.pid, k.stdout_fd);
      continue;
    }
    pid_ = k.pid;
    stdout_fd_ = k.stdout_fd;
    url_ = k.url;
    user_ = k.user;
    token_ = k.token;
    port_ = k.port;
    root_ = k.root;
    access_log_ = k.access_log;
    root_mode_ = k.root_mode;
    root_uid_ = k.root_uid;
    root_gid_ = k.root_gid;
    for (const auto& folder : options_.refuse_put) make_dir(folder);
    return true;
  }
}

const std::string& ApacheServer::start() {
  if (running()) return url_;
  ensure_loopback_without_proxy();
  if (take_kept()) return url_;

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
  struct stat st{};
  if (::lstat(root_.c_str(), &st) == 0) {
    root_mode_ = st.st_mode;
    root_uid_ = st.st_uid;
    root_gid_ = st.st_gid;
  }
  return url_;
}

void ApacheServer::stop() {
  stop_launcher(pid_, stdout_fd_);
  pid_ = -1;
  stdout_fd_ = -1;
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
